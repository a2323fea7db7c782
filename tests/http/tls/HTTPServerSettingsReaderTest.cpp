#include "http/tls/HTTPServerSettingsReader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "settings/ConfigurationFiles.h"
#include "support/TestSupport.h"

namespace {

std::string Text(const FileLocation& location) { return std::string(AsStringView(location.ToText())); }

class HTTPServerSettingsReaderTest : public ::testing::Test {
 protected:
  HTTPServerSettingsReaderTest() {
    ::setenv("VLT_ROOT", root_.Path().c_str(), 1);
    ResetConfigFilesForTesting();
    Settings({});
  }
  ~HTTPServerSettingsReaderTest() override {
    ::unsetenv("VLT_ROOT");
    ResetConfigFilesForTesting();
  }

  // Relay settings of module HTTPServer, by variable.
  void Settings(const std::map<std::string, std::string>& values) {
    std::string text;
    for (const auto& [variable, value] : values) {
      text += "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTRelay_HTTPServer_" + variable + "]\n";
      text += "value = " + value + "\n";
    }
    const std::string path = root_ / "var/opt/VLTRelay/vltrelay.config";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testsupport::WriteFileBytes(path + ".new", text);
    std::filesystem::rename(path + ".new", path);
  }

  HTTPServerConfiguration Loaded() {
    HTTPServerConfiguration configuration;
    HTTPServerSettingsReader(MakeRef("VLTRelay")).Load(configuration);
    return configuration;
  }

  testsupport::ScratchDirectory root_;
};

TEST_F(HTTPServerSettingsReaderTest, WithoutSettingsTheRecordHoldsTheRelayDefaultsUnderTheRoot) {
  const HTTPServerConfiguration c = Loaded();
  EXPECT_TRUE(c.IsEnabled);
  EXPECT_EQ(c.PortNumber, 52311);
  EXPECT_EQ(c.MaxConnections, 2048u);
  EXPECT_EQ(Text(c.LogFilePath), root_.Path() + "/var/log/VLTRelay.log");
  EXPECT_EQ(c.LogFileSizeLimit, 52428800u);
  EXPECT_EQ(c.LogFileRotationLimit, 10u);
  EXPECT_EQ(c.MaxRequestLineLength, 32768u);
  EXPECT_EQ(c.NewRequestTimeOut, 900000000);
  EXPECT_EQ(c.ReadTimeOut, 60000000);
  EXPECT_EQ(c.RequestHeadTimeOut, 30000000);
  EXPECT_EQ(c.BodyGraceTime, 20000000);
  EXPECT_EQ(c.BodyMinimumRate, 500u);
  EXPECT_EQ(c.BodyRateWindow, 60000000);
  EXPECT_EQ(c.MaxConnectionsPerClient, 1024u);
  EXPECT_EQ(c.WriteTimeOut, 300000000);
  EXPECT_EQ(Text(c.ServerRootPath), root_.Path() + "/var/opt/VLTRelay/wwwrootvlt");
  EXPECT_EQ(Text(c.SSLCertificateFilePath), root_.Path() + "/var/opt/VLTRelay/certfile.pem");
  EXPECT_EQ(Text(c.SSLPrivateKeyFilePath), root_.Path() + "/var/opt/VLTRelay/private.key");
  EXPECT_EQ(AsStringView(c.CipherList.Ref()), "HIGH:!ADH:!AECDH:!kDH:!kECDH:!kRSA:!PSK:!SRP:!SHA1");
  EXPECT_FALSE(c.UseSSLFlag);
  EXPECT_FALSE(c.RequireTLS13);
  EXPECT_FALSE(c.AllowSSLMixedMode);
  EXPECT_FALSE(c.HttpLogDirectoryPath.has_value());
  EXPECT_TRUE(c.UseKeepAlive);
  EXPECT_TRUE(c.ServeStaticFiles);
  EXPECT_FALSE(c.UseSecureHeaders);
  EXPECT_TRUE(c.RequestClientCertificates);
  EXPECT_EQ(AsStringView(c.CrossOriginEmbedderPolicy.Ref()), "require-corp");
  EXPECT_EQ(AsStringView(c.CrossOriginOpenerPolicy.Ref()), "same-origin");
  EXPECT_EQ(AsStringView(c.CrossOriginResourcePolicy.Ref()), "same-origin");
  EXPECT_FALSE(c.TLSEllipticCurves.has_value());
  EXPECT_TRUE(c.SSLPreMasterSecretPath.IsEmpty());
  EXPECT_EQ(c.SSLPreMasterSecretOutputFileMaxlen, 52428800u);
  EXPECT_EQ(c.IoBufferPoolPerWorkerMb, 1u);
}

TEST_F(HTTPServerSettingsReaderTest, SettingsReplaceTheirFieldsInTheirUnits) {
  Settings({{"PortNumber", "8080"},
            {"ReadTimeOut", "5"},
            {"DynamicThrottlePercentage", "75"},
            {"UseKeepAlive", "0"},
            {"UseSSLFlag", "2"},
            {"LogFilePath", "/srv/relay.log"},
            {"HttpLogDirectoryPath", "/srv/access"},
            {"TLSEllipticCurves", "X25519"},
            {"SSLPreMasterSecretOutputFileMaxlen", "4294967296"}});
  const HTTPServerConfiguration c = Loaded();
  EXPECT_EQ(c.PortNumber, 8080);
  EXPECT_EQ(c.ReadTimeOut, 5000000);
  EXPECT_DOUBLE_EQ(c.DynamicThrottlePercentage, 0.75);
  EXPECT_FALSE(c.UseKeepAlive);
  EXPECT_TRUE(c.UseSSLFlag);
  EXPECT_EQ(Text(c.LogFilePath), "/srv/relay.log") << "a configured path is taken as it stands";
  ASSERT_TRUE(c.HttpLogDirectoryPath.has_value());
  EXPECT_EQ(Text(*c.HttpLogDirectoryPath), "/srv/access");
  ASSERT_TRUE(c.TLSEllipticCurves.has_value());
  EXPECT_EQ(AsStringView(c.TLSEllipticCurves->Ref()), "X25519");
  EXPECT_EQ(c.SSLPreMasterSecretOutputFileMaxlen, 4294967296u);
}

TEST_F(HTTPServerSettingsReaderTest, MixedModeSettingIsReadAndEmptyOptionalSettingsMeanNone) {
  Settings({{"AllowSSLMixedMode", "1"}, {"HttpLogDirectoryPath", ""}, {"ReadTimeOut", "ten"}});
  HTTPServerConfiguration c;
  c.HttpLogDirectoryPath = FileLocation(MakeRef("/old"));
  HTTPServerSettingsReader(MakeRef("VLTRelay")).Load(c);
  EXPECT_TRUE(c.AllowSSLMixedMode);
  EXPECT_FALSE(c.HttpLogDirectoryPath.has_value());
  EXPECT_EQ(c.ReadTimeOut, 60000000) << "an unreadable number keeps the default";
}

TEST_F(HTTPServerSettingsReaderTest, EverySettingReachesItsField) {
  struct Case {
    const char* variable;
    const char* value;
    std::function<std::string(const HTTPServerConfiguration&)> field;
    const char* expected;
  };
  auto n = [](auto v) { return std::to_string(v); };
  const Case cases[] = {
      {"PortNumber", "65535", [&](auto& c) { return n(c.PortNumber); }, "65535"},
      {"MaxConnections", "10", [&](auto& c) { return n(c.MaxConnections); }, "10"},
      {"MaxConnectionsPerClient", "16", [&](auto& c) { return n(c.MaxConnectionsPerClient); }, "16"},
      {"RequestHeadTimeOut", "4", [&](auto& c) { return n(c.RequestHeadTimeOut); }, "4000000"},
      {"BodyGraceTime", "2", [&](auto& c) { return n(c.BodyGraceTime); }, "2000000"},
      {"BodyMinimumRate", "2000", [&](auto& c) { return n(c.BodyMinimumRate); }, "2000"},
      {"BodyRateWindow", "3", [&](auto& c) { return n(c.BodyRateWindow); }, "3000000"},
      {"HostName", "relay.example", [](auto& c) { return std::string(AsStringView(c.HostName.Ref())); }, "relay.example"},
      {"BindAddressList", "127.0.0.1;::1",
       [](auto& c) { return std::string(AsStringView(c.BindAddressList.Ref())); }, "127.0.0.1;::1"},
      {"LogFileSizeLimit", "1000", [&](auto& c) { return n(c.LogFileSizeLimit); }, "1000"},
      {"LogFileRotationLimit", "3", [&](auto& c) { return n(c.LogFileRotationLimit); }, "3"},
      {"MaxRequestLineLength", "100", [&](auto& c) { return n(c.MaxRequestLineLength); }, "100"},
      {"ReadTimeOut", "5", [&](auto& c) { return n(c.ReadTimeOut); }, "5000000"},
      {"WriteTimeOut", "7", [&](auto& c) { return n(c.WriteTimeOut); }, "7000000"},
      {"ServerRootPath", "/srv/www", [](auto& c) { return Text(c.ServerRootPath); }, "/srv/www"},
      {"ThrottleKBPS", "100", [&](auto& c) { return n(c.ThrottleKBPS); }, "100"},
      {"UseSSLFlag", "1", [&](auto& c) { return n(c.UseSSLFlag); }, "1"},
      {"RequireTLS13", "3", [&](auto& c) { return n(c.RequireTLS13); }, "1"},
      {"SSLCertificateFilePath", "/srv/c.pem", [](auto& c) { return Text(c.SSLCertificateFilePath); }, "/srv/c.pem"},
      {"SSLPrivateKeyFilePath", "/srv/k.pem", [](auto& c) { return Text(c.SSLPrivateKeyFilePath); }, "/srv/k.pem"},
      {"DynamicThrottleEnabled", "1", [&](auto& c) { return n(c.DynamicThrottleEnabled); }, "1"},
      {"DynamicThrottleMaxKBPS", "9", [&](auto& c) { return n(c.DynamicThrottleMaxKBPS); }, "9"},
      {"DynamicThrottleMinKBPS", "8", [&](auto& c) { return n(c.DynamicThrottleMinKBPS); }, "8"},
      {"DynamicThrottlePercentage", "50", [&](auto& c) { return n(c.DynamicThrottlePercentage); }, "0.500000"},
      {"HttpLogExpirationDays", "7", [&](auto& c) { return n(c.HttpLogExpirationDays); }, "7"},
      {"UseKeepAlive", "0", [&](auto& c) { return n(c.UseKeepAlive); }, "0"},
      {"UseSecureHeaders", "1", [&](auto& c) { return n(c.UseSecureHeaders); }, "1"},
      {"DisableMetrics", "1", [&](auto& c) { return n(c.DisableMetrics); }, "1"},
      {"SSLPreMasterSecretPath", "/srv/keys.log", [](auto& c) { return Text(c.SSLPreMasterSecretPath); },
       "/srv/keys.log"},
      {"SSLPreMasterSecretOutputFileMaxlen", "12", [&](auto& c) { return n(c.SSLPreMasterSecretOutputFileMaxlen); },
       "12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    const std::string before = c.field(HTTPServerConfiguration());
    Settings({{c.variable, c.value}});
    EXPECT_EQ(c.field(Loaded()), c.expected);
    Settings({});
    EXPECT_EQ(c.field(Loaded()), before) << "without the setting the default stands";
  }
}

}  // namespace

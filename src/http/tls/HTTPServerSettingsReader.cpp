#include "http/tls/HTTPServerSettingsReader.h"

#include "settings/TypedSettings.h"

namespace {

constexpr std::int32_t RelayScope = 2;
constexpr const char* Module = "HTTPServer";
constexpr std::int64_t Second = 1000000;

}  // namespace

std::uint32_t HTTPServerSettingsReader::Number(const char* variable, std::uint32_t defaultValue) const {
  return ConfigurationNumber(RelayScope, application_.Ref(), MakeRef(Module), MakeRef(variable), defaultValue).Value();
}

std::uint64_t HTTPServerSettingsReader::Number64(const char* variable, std::uint64_t defaultValue) const {
  return ConfigurationNumber64(RelayScope, application_.Ref(), MakeRef(Module), MakeRef(variable), defaultValue)
      .Value();
}

bool HTTPServerSettingsReader::Switch(const char* variable, bool defaultValue) const {
  return Number(variable, defaultValue ? 1 : 0) != 0;
}

std::int64_t HTTPServerSettingsReader::Seconds(const char* variable, std::int64_t defaultMicroseconds) const {
  return static_cast<std::int64_t>(Number(variable, static_cast<std::uint32_t>(defaultMicroseconds / Second))) *
         Second;
}

CopiedUString<UTF8> HTTPServerSettingsReader::Text(const char* variable, UStringRef<UTF8> defaultValue) const {
  return ConfigurationString(RelayScope, application_.Ref(), MakeRef(Module), MakeRef(variable), defaultValue).Value();
}

FileLocation HTTPServerSettingsReader::Location(const char* variable, const FileLocation& defaultValue) const {
  const CopiedUString<UTF8> text = Text(variable, defaultValue.ToText().Ref());
  return FileLocation(text.Ref());
}

std::optional<FileLocation> HTTPServerSettingsReader::OptionalLocation(const char* variable) const {
  const CopiedUString<UTF8> text = Text(variable, UStringRef<UTF8>());
  if (text.IsEmpty()) return std::nullopt;
  return FileLocation(text.Ref());
}

void HTTPServerSettingsReader::Load(HTTPServerConfiguration& c) const {
  c.PortNumber = static_cast<std::uint16_t>(Number("PortNumber", c.PortNumber));
  c.MaxConnections = Number("MaxConnections", c.MaxConnections);
  c.HostName = Text("HostName", c.HostName.Ref());
  c.LogFilePath = Location("LogFilePath", c.LogFilePath);
  c.LogFileSizeLimit = Number("LogFileSizeLimit", c.LogFileSizeLimit);
  c.LogFileRotationLimit = Number("LogFileRotationLimit", c.LogFileRotationLimit);
  c.MaxRequestLineLength = Number("MaxRequestLineLength", c.MaxRequestLineLength);
  c.ReadTimeOut = Seconds("ReadTimeOut", c.ReadTimeOut);
  c.WriteTimeOut = Seconds("WriteTimeOut", c.WriteTimeOut);
  c.ServerRootPath = Location("ServerRootPath", c.ServerRootPath);
  c.ThrottleKBPS = Number("ThrottleKBPS", c.ThrottleKBPS);
  c.UseSSLFlag = Switch("UseSSLFlag", c.UseSSLFlag);
  c.RequireTLS13 = Switch("RequireTLS13", c.RequireTLS13);
  c.SSLCertificateFilePath = Location("SSLCertificateFilePath", c.SSLCertificateFilePath);
  c.SSLPrivateKeyFilePath = Location("SSLPrivateKeyFilePath", c.SSLPrivateKeyFilePath);
  c.DynamicThrottleEnabled = Switch("DynamicThrottleEnabled", c.DynamicThrottleEnabled);
  c.DynamicThrottleMaxKBPS = Number("DynamicThrottleMaxKBPS", c.DynamicThrottleMaxKBPS);
  c.DynamicThrottleMinKBPS = Number("DynamicThrottleMinKBPS", c.DynamicThrottleMinKBPS);
  c.DynamicThrottlePercentage =
      Number("DynamicThrottlePercentage", static_cast<std::uint32_t>(c.DynamicThrottlePercentage * 100)) / 100.0;
  c.HttpLogDirectoryPath = OptionalLocation("HttpLogDirectoryPath");
  c.HttpLogExpirationDays = Number("HttpLogExpirationDays", c.HttpLogExpirationDays);
  c.BindAddressList = Text("BindAddressList", c.BindAddressList.Ref());
  c.UseKeepAlive = Switch("UseKeepAlive", c.UseKeepAlive);
  c.UseSecureHeaders = Switch("UseSecureHeaders", c.UseSecureHeaders);
  c.DisableMetrics = Switch("DisableMetrics", c.DisableMetrics);
  c.SSLPreMasterSecretPath = Location("SSLPreMasterSecretPath", c.SSLPreMasterSecretPath);
  c.SSLPreMasterSecretOutputFileMaxlen =
      Number64("SSLPreMasterSecretOutputFileMaxlen", c.SSLPreMasterSecretOutputFileMaxlen);

  // The settings of the relay's own defaults beyond the server's core list.
  c.IsEnabled = Switch("IsEnabled", c.IsEnabled);
  c.NewRequestTimeOut = Seconds("NewRequestTimeOut", c.NewRequestTimeOut);
  c.AllowSSLMixedMode = Switch("AllowSSLMixedMode", c.AllowSSLMixedMode);
  c.CrossOriginEmbedderPolicy = Text("Cross-Origin-Embedder-Policy", c.CrossOriginEmbedderPolicy.Ref());
  c.CrossOriginOpenerPolicy = Text("Cross-Origin-Opener-Policy", c.CrossOriginOpenerPolicy.Ref());
  c.CrossOriginResourcePolicy = Text("Cross-Origin-Resource-Policy", c.CrossOriginResourcePolicy.Ref());
  const CopiedUString<UTF8> curves = Text("TLSEllipticCurves", UStringRef<UTF8>());
  if (curves.IsEmpty()) {
    c.TLSEllipticCurves.reset();
  } else {
    c.TLSEllipticCurves = curves;
  }
  c.WorkersThreadCount = Number64("WorkersThreadCount", c.WorkersThreadCount);
  c.MaxConnectionsPerClient = Number("MaxConnectionsPerClient", c.MaxConnectionsPerClient);
  c.RequestHeadTimeOut = Seconds("RequestHeadTimeOut", c.RequestHeadTimeOut);
  c.BodyGraceTime = Seconds("BodyGraceTime", c.BodyGraceTime);
  c.BodyMinimumRate = Number("BodyMinimumRate", static_cast<std::uint32_t>(c.BodyMinimumRate));
  c.BodyRateWindow = Seconds("BodyRateWindow", c.BodyRateWindow);
  c.IoBufferPoolPerWorkerMb = Number64("IoBufferPoolPerWorkerMb", c.IoBufferPoolPerWorkerMb);
}

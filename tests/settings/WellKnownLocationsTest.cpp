#include "settings/WellKnownLocations.h"

#include <gtest/gtest.h>

#include <string>

#include "settings/ConfigRoot.h"

namespace {

constexpr const char* ServerOptions = "Software\\Veltro\\Keystone Server\\GlobalOptions";
constexpr const char* ClientOptions = "Software\\Veltro\\KeystoneClient\\GlobalOptions";

class WellKnownLocationsTest : public ConfigRoot {
 protected:
  static std::string Text(const FileLocation& l) { return std::string(AsStringView(l.Text().Ref())); }
  // The message of the MissingRegistrySetting the getter throws, or "".
  template <class Getter>
  static std::string MissingMessage(Getter getter) {
    try {
      getter();
    } catch (const MissingRegistrySetting& e) {
      return std::string(AsStringView(e.Description()));
    }
    return "";
  }
};

TEST_F(WellKnownLocationsTest, ServerFoldersAndTheirFallbacks) {
  Write(RelayConfig, OneEntry(ServerOptions, "StoragePath", "/var/opt/VLTRelay/"));
  EXPECT_EQ(Text(GetServerStoragePath()), "/var/opt/VLTRelay");
  EXPECT_EQ(Text(GetTrustedDownloadCertsDirectory()), "/var/opt/VLTRelay/TrustedDownloadCerts");
  EXPECT_EQ(Text(GetOriginalClientKeyLocation()), "/var/opt/VLTRelay/OriginalClientCerts/__ClientKey.pvk");

  // A changed file shows at the next call.
  Write(RelayConfig, OneEntry(ServerOptions, "StoragePath", "/") +
                         "MirrorServerDirectory = \nTrustedDownloadCertsDirectory = /certs\n" +
                         OneEntry("Software\\Veltro\\Keystone Server", "KeystoneServerFolder", "/opt/server"));
  EXPECT_EQ(Text(GetServerStoragePath()), "/");
  EXPECT_EQ(Text(GetMirrorServerDirectory()), "/Mirror Server");
  EXPECT_EQ(Text(GetTrustedDownloadCertsDirectory()), "/certs");
  EXPECT_EQ(Text(GetServerReferenceFolder()), "/opt/server/Reference");
}

TEST_F(WellKnownLocationsTest, AnEmptyRequiredFolderIsAMissingSettingWhetherPresentOrNot) {
  for (const std::string& file : {std::string(), OneEntry(ServerOptions, "StoragePath", "") +
                                                    OneEntry(ClientOptions, "StoragePath", "")}) {
    Write(RelayConfig, file);
    const std::string storage = "Missing configuration setting Software\\Veltro\\Keystone Server\\GlobalOptions\\StoragePath";
    EXPECT_EQ(MissingMessage(GetServerStoragePath), storage);
    EXPECT_EQ(MissingMessage(GetMirrorServerDirectory), storage);  // through the fallback
    EXPECT_EQ(MissingMessage(GetOriginalClientCertificateLocation), storage);
    EXPECT_EQ(MissingMessage(GetServerFolder),
              "Missing configuration setting Software\\Veltro\\Keystone Server\\KeystoneServerFolder");
    EXPECT_EQ(MissingMessage(GetClientFolder),
              "Missing configuration setting Software\\Veltro\\KeystoneClient\\KeystoneClientFolder");
    EXPECT_EQ(MissingMessage(GetClientKeyStorageFolder),
              "Missing configuration setting Software\\Veltro\\KeystoneClient\\GlobalOptions\\StoragePath");
    // The client's files are then simply not there.
    EXPECT_TRUE(GetClientCertificateLocation().IsEmpty());
    EXPECT_TRUE(GetClientKeyLocation().IsEmpty());
  }
}

TEST_F(WellKnownLocationsTest, TheClientsFilesLieInItsKeyStorageFolder) {
  Write(ClientConfig, OneEntry(ClientOptions, "StoragePath", "/var/opt/VLTClient/"));
  const std::string folder = "/var/opt/VLTClient/KeyStorage/";
  EXPECT_EQ(Text(GetClientKeyStorageFolder()), "/var/opt/VLTClient/KeyStorage");
  EXPECT_EQ(Text(GetClientCertificateLocation()), folder + "__ClientCertificate.crt");
  EXPECT_EQ(Text(GetClientCACertificateLocation()), folder + "__ClientCACertificate.crt");
  EXPECT_EQ(Text(GetClientLegacyCertificateLocation()), folder + "__ClientCertLegacy.crt");
  EXPECT_EQ(Text(GetClientLegacyCACertificateLocation()), folder + "__ClientCACertLegacy.crt");
  EXPECT_EQ(Text(GetClientKeyLocation()), folder + "__ClientKey.pvk");
  EXPECT_EQ(Text(GetClientCustomRootCertificateLocation()), folder + "__ClientCustomRootCertificate.crt");
  EXPECT_EQ(Text(GetClientCustomRootLegacyCertificateLocation()), folder + "__ClientCustomRootCertificateLegacy.crt");
}

}  // namespace

#include "settings/WellKnownLocations.h"

#include "foundation/text/Format.h"
#include "platform/files/FileOperations.h"
#include "settings/TypedSettings.h"

namespace {

struct FolderSetting {
  const char* application;
  const char* module;
  const char* variable;
  // The setting's key path and name below GetSettingsBaseKey, for the message.
  const char* shownAs;
};

constexpr FolderSetting ServerFolder = {"Keystone Server", "", "KeystoneServerFolder",
                                        "\\Keystone Server\\KeystoneServerFolder"};
constexpr FolderSetting ServerStorage = {"Keystone Server", "GlobalOptions", "StoragePath",
                                         "\\Keystone Server\\GlobalOptions\\StoragePath"};
constexpr FolderSetting MirrorDirectory = {"Keystone Server", "GlobalOptions", "MirrorServerDirectory", ""};
constexpr FolderSetting TrustedCerts = {"Keystone Server", "GlobalOptions", "TrustedDownloadCertsDirectory", ""};
constexpr FolderSetting ClientStorage = {"KeystoneClient", "GlobalOptions", "StoragePath",
                                         "\\KeystoneClient\\GlobalOptions\\StoragePath"};
constexpr FolderSetting ClientFolder = {"KeystoneClient", "", "KeystoneClientFolder",
                                        "\\KeystoneClient\\KeystoneClientFolder"};

CopiedUString<UTF8> Read(const FolderSetting& s) {
  ConfigurationString setting(1, s.application, s.module, s.variable, "");
  return setting.Value();
}

FileLocation Required(const FolderSetting& s) {
  const CopiedUString<UTF8> value = Read(s);
  if (value.IsEmpty()) {
    throw MissingRegistrySetting(RenderFormatText(MakeRef("Missing configuration setting {base}{setting}"),
                                                  GetSettingsBaseKey(), MakeRef(s.shownAs))
                                     .Ref());
  }
  return FileLocation(value.Ref());
}

FileLocation OrServerStorageChild(const FolderSetting& s, const char* child) {
  const CopiedUString<UTF8> value = Read(s);
  if (!value.IsEmpty()) return FileLocation(value.Ref());
  return FileLocation::Child(GetServerStoragePath(), MakeRef(child));
}

FileLocation Child(const FileLocation& parent, const char* name) { return FileLocation::Child(parent, MakeRef(name)); }

}  // namespace

UStringRef<UTF8> GetSettingsBaseKey() { return MakeRef("Software\\Veltro"); }

FileLocation GetServerFolder() { return Required(ServerFolder); }
FileLocation GetServerReferenceFolder() { return Child(GetServerFolder(), WellKnownNames::Reference); }
FileLocation GetServerStoragePath() { return Required(ServerStorage); }
FileLocation GetOriginalClientCertsFolder() {
  return Child(GetServerStoragePath(), WellKnownNames::OriginalClientCerts);
}
FileLocation GetOriginalClientCertificateLocation() {
  return Child(GetOriginalClientCertsFolder(), WellKnownNames::ClientCertificate);
}
FileLocation GetOriginalClientCACertificateLocation() {
  return Child(GetOriginalClientCertsFolder(), WellKnownNames::ClientCACertificate);
}
FileLocation GetOriginalClientKeyLocation() { return Child(GetOriginalClientCertsFolder(), WellKnownNames::ClientKey); }
FileLocation GetMirrorServerDirectory() { return OrServerStorageChild(MirrorDirectory, WellKnownNames::MirrorServer); }
FileLocation GetTrustedDownloadCertsDirectory() {
  return OrServerStorageChild(TrustedCerts, WellKnownNames::TrustedDownloadCerts);
}
FileLocation GetRevocationListLocation() {
  const FileLocation folder = Child(GetMirrorServerDirectory(), "RevocationList");
  ForceDirectoryExistenceUnchecked(folder);
  return Child(folder, "RevocationList.pem");
}

FileLocation GetClientStoragePath() { return Required(ClientStorage); }
FileLocation GetClientKeyStorageFolder() { return Child(GetClientStoragePath(), WellKnownNames::KeyStorage); }
FileLocation GetClientFolder() { return Required(ClientFolder); }

FileLocation GetClientStorageFileLocation(UStringRef<UTF8> fileName) {
  try {
    return FileLocation::Child(GetClientKeyStorageFolder(), fileName);
  } catch (const MissingRegistrySetting&) {
    return FileLocation();
  }
}

namespace {
FileLocation ClientFile(const char* name) { return GetClientStorageFileLocation(MakeRef(name)); }
}  // namespace

FileLocation GetClientCertificateLocation() { return ClientFile(WellKnownNames::ClientCertificate); }
FileLocation GetClientCACertificateLocation() { return ClientFile(WellKnownNames::ClientCACertificate); }
FileLocation GetClientLegacyCertificateLocation() { return ClientFile(WellKnownNames::ClientCertLegacy); }
FileLocation GetClientLegacyCACertificateLocation() { return ClientFile(WellKnownNames::ClientCACertLegacy); }
FileLocation GetClientKeyLocation() { return ClientFile(WellKnownNames::ClientKey); }
FileLocation GetClientCustomRootCertificateLocation() { return ClientFile(WellKnownNames::ClientCustomRootCertificate); }
FileLocation GetClientCustomRootLegacyCertificateLocation() {
  return ClientFile(WellKnownNames::ClientCustomRootCertificateLegacy);
}

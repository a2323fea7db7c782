#pragma once
// The folders and files that the product's components on one machine share,
// located from their folder settings:
//
//   Software\Veltro\Keystone Server               KeystoneServerFolder
//   Software\Veltro\Keystone Server\GlobalOptions  StoragePath, MirrorServerDirectory,
//                                                   TrustedDownloadCertsDirectory
//   Software\Veltro\KeystoneClient                KeystoneClientFolder
//   Software\Veltro\KeystoneClient\GlobalOptions   StoragePath
//
// Every call reads its setting afresh, so a changed configuration file shows
// at the next call. An empty setting counts as absent.
//
//   FileLocation cert = GetClientCertificateLocation();   // empty when the client has no storage folder
//   if (!cert.IsEmpty()) ...
//   FileLocation mirror = GetMirrorServerDirectory();      // MissingRegistrySetting without any folder
#include "foundation/errors/Exceptions.h"
#include "foundation/text/UStringRef.h"
#include "platform/locations/FileLocation.h"

// A folder setting that the relay needs is empty or absent. The message is
// "Missing configuration setting " and the setting's key path and name.
class MissingRegistrySetting : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

// The well-known file and folder names joined to the shared folders.
namespace WellKnownNames {
inline constexpr const char* Reference = "Reference";
inline constexpr const char* OriginalClientCerts = "OriginalClientCerts";
inline constexpr const char* MirrorServer = "Mirror Server";
inline constexpr const char* TrustedDownloadCerts = "TrustedDownloadCerts";
inline constexpr const char* KeyStorage = "KeyStorage";
inline constexpr const char* ClientCertificate = "__ClientCertificate.crt";
inline constexpr const char* ClientCACertificate = "__ClientCACertificate.crt";
inline constexpr const char* ClientKey = "__ClientKey.pvk";
inline constexpr const char* ClientCertLegacy = "__ClientCertLegacy.crt";
inline constexpr const char* ClientCACertLegacy = "__ClientCACertLegacy.crt";
inline constexpr const char* ClientCustomRootCertificate = "__ClientCustomRootCertificate.crt";
inline constexpr const char* ClientCustomRootCertificateLegacy = "__ClientCustomRootCertificateLegacy.crt";
}  // namespace WellKnownNames

// "Software\Veltro": the root of the shared settings' key paths.
UStringRef<UTF8> GetSettingsBaseKey();

// The server component's folders. MissingRegistrySetting when the setting
// they rest on is empty.
FileLocation GetServerFolder();
FileLocation GetServerReferenceFolder();
FileLocation GetServerStoragePath();
FileLocation GetOriginalClientCertsFolder();
FileLocation GetOriginalClientCertificateLocation();
FileLocation GetOriginalClientCACertificateLocation();
FileLocation GetOriginalClientKeyLocation();
// The setting, or the server storage folder's "Mirror Server" /
// "TrustedDownloadCerts" when it is empty.
FileLocation GetMirrorServerDirectory();
FileLocation GetTrustedDownloadCertsDirectory();
// The revocation store's file: "RevocationList.pem" in the mirror server
// directory's "RevocationList" folder, which is created (with its parents,
// mode 0777 less the umask) when missing; FileFoundError when a file stands
// in its way.
FileLocation GetRevocationListLocation();

// The client component's folders; MissingRegistrySetting when empty.
FileLocation GetClientStoragePath();
FileLocation GetClientKeyStorageFolder();
FileLocation GetClientFolder();

// A file in the client's key storage folder; the empty location (never
// MissingRegistrySetting) when the client's storage folder is not set.
FileLocation GetClientStorageFileLocation(UStringRef<UTF8> fileName);
FileLocation GetClientCertificateLocation();
FileLocation GetClientCACertificateLocation();
FileLocation GetClientLegacyCertificateLocation();
FileLocation GetClientLegacyCACertificateLocation();
FileLocation GetClientKeyLocation();
FileLocation GetClientCustomRootCertificateLocation();
FileLocation GetClientCustomRootLegacyCertificateLocation();

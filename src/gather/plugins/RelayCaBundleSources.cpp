#include "gather/plugins/RelayCaBundleSources.h"

#include "crypto/pkcs7/SMIMEOutput.h"
#include "crypto/setup/CryptoConstants.h"
#include "crypto/x509/CertificateStacks.h"
#include "gather/GatherOptions.h"
#include "gather/GatherState.h"
#include "platform/files/FileStats.h"
#include "settings/SettingsSections.h"
#include "settings/WellKnownLocations.h"
#include "sites/masthead/Masthead.h"
#include "sites/masthead/MastheadLocation.h"
#include "sites/masthead/MastheadSignaturePolicy.h"
#include "sites/trust/SiteCertificates.h"

namespace {

constexpr const char* kBundleName = "ca-bundle.crt";

FileLocation LocationSetting(const char* name) {
  FileLocation location;
  ReadLocationSetting(MakeRef(name), location, FileLocation());
  return location;
}

FileLocation ClientSiteBundle(const char* siteFolder) {
  return FileLocation::Child(
      FileLocation::Child(FileLocation::Child(GetClientStoragePath(), MakeRef("__VLTData")), MakeRef(siteFolder)),
      MakeRef(kBundleName));
}

}  // namespace

FileLocation RelayCaBundleSources::ExtendedBundleLocation() const {
  return FileLocation::Child(GetServerStoragePath(), MakeRef("ca-bundle-extended.crt"));
}

FileLocation RelayCaBundleSources::DefaultBundleLocation() const {
  for (const char* url : {TestSupportSiteURL, SupportSiteURL}) {
    const FileLocation site = gatherState_.GetCommittedLocationIfKnown(MakeRef(url));
    if (!site.IsEmpty() && Exists(site)) return FileLocation::Child(site, MakeRef(kBundleName));
  }
  const FileLocation test = ClientSiteBundle("VLT Support Test");
  if (Exists(test)) return test;
  return ClientSiteBundle("VLT Support");
}

FileLocation RelayCaBundleSources::AppCertificatesDirectory() const { return GetTrustedDownloadCertsDirectory(); }

FileLocation RelayCaBundleSources::CustomCertificatesDirectory() const {
  return LocationSetting("_VLTRelay_Download_CaCertDirectory");
}

FileLocation RelayCaBundleSources::CustomCertificateFile() const {
  return LocationSetting("_VLTRelay_Download_CaCertPath");
}

bool RelayCaBundleSources::IgnoreDefaultCertificates() const {
  bool ignore = false;
  ReadClientSettingBool(MakeRef("_VLTRelay_Download_IgnoreDefaultCaCerts"), ignore, false);
  return ignore;
}

std::string RelayCaBundleSources::ProductCertificatesPEM() const {
  const FileLocation mastheadPath = GetActionMastheadPath();
  if (mastheadPath.IsEmpty() || !Exists(mastheadPath)) return std::string();
  Masthead masthead;
  masthead.LoadFromFile(mastheadPath, AcceptActionSite | AcceptActionSiteAlso);
  X509StackPtr certificates = NewX509Stack();
  for (std::size_t i = 0; i < masthead.Signatures.AcceptedChainCount(); ++i) {
    stack_st_X509* chain = masthead.Signatures.AcceptedChain(i);
    // A chain shorter than root, registrar and site certificate gives what
    // it has.
    for (X509* certificate :
         {ChainRoot(chain), ChainCertificateBelowRoot(chain), ChainCertificateTwoBelowRoot(chain)}) {
      if (certificate != nullptr) X509Stack::Push(certificates.get(), certificate);
    }
  }
  return CertificatesToPEMText(certificates.get(), 0, -1);
}

bool RelayCaBundleSources::CheckInternet() const { return options_.GetCheckInternetFlag(); }

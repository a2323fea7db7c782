#include "registration/RegistrationDeployment.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include "http/client/HTTPRequester.h"
#include "platform/files/FileStats.h"
#include "settings/WellKnownLocations.h"
#include "sites/masthead/CurrentMasthead.h"

namespace {

class MastheadDeployment : public RegistrationDeployment {
 public:
  CopiedUString<UTF8> SiteURL() override { return CurrentMasthead::Instance().GetSiteURL(); }
  std::uint32_t SerialNumber() override { return CurrentMasthead::Instance().GetSerialNumber(); }
  VersionNumber MinimumSupportedRelayLevel() override {
    const MastheadParameters parameters = CurrentMasthead::Instance().GetParameters();
    return VersionNumber(MakeRef(parameters.MinimumSupportedRelayLevel));
  }
  bool UsesCustomCA() override { return CurrentMasthead::Instance().UsesCustomCA(); }
  bool OwnCertificateUsesCustomCA() override {
    const FileLocation file = GetClientStorageFileLocation(MakeRef("__ClientCertificate.crt"));
    if (!Exists(file)) return false;
    const auto path = file.ToPathString();
    std::FILE* f = std::fopen(path.CStr(), "rb");
    if (f == nullptr) return false;
    X509* certificate = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (certificate == nullptr) return false;
    const bool custom = IsCustomClientCAInUse(certificate);
    X509_free(certificate);
    return custom;
  }
  std::string HostName() override { return GetLocalHostName().second; }
};

}  // namespace

std::unique_ptr<RegistrationDeployment> MakeMastheadDeployment() { return std::make_unique<MastheadDeployment>(); }

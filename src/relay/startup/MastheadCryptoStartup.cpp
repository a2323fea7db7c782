// The action masthead's part in start-up: the deployment's site certificate
// as a trusted certificate, the masthead's first load, the digest lists
// and TLS cipher list it imposes, and the TLS 1.3 demand of the HTTPS server.
#include "crypto/digests/AllowedHashAlgorithms.h"
#include "crypto/setup/CryptoConstants.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "relay/startup/StartupSteps.h"
#include "sites/masthead/MastheadLocation.h"
#include "foundation/errors/LogSeam.h"
#include "sites/trust/CertificateProviders.h"
#include "sites/masthead/CurrentMasthead.h"

void RegisterCertificateProvider() {
  try {
    // The registry keeps the provider to the end of the process.
    CertificateProviderRegistry::Instance().Register(
        std::make_unique<FileDeploymentCertificateProvider>(GetActionMastheadPath()));
  } catch (...) {
    if (IsLogCategoryEnabled("critical")) {
      LogMessage("critical") << MakeRef("Failed to register certificate provider: ") << CurrentExceptionMessage().Ref();
    }
  }
}

void ApplyMastheadCryptoSettings(HTTPServerConfiguration& configuration) {
  CurrentMasthead& current = CurrentMasthead::Instance();
  current.Refresh();
  UpdateAllowedHashAlgorithmsFromMasthead(current);
  // Written every start, so the lists in force are always in the log.
  LogAllowedHashAlgorithms();
  UpdateTLSCipherListFromMasthead(current);
  // The update logs only a change; the default list is logged here instead.
  if (ConstDataEquals(AsStringView(GetCipherListText()), DefaultTLSCipherList)) LogTLSCipherList();
  configuration.CipherList = GetCipherListText();
  // The masthead can raise the floor to TLS 1.3, never lower it: an
  // administrator's RequireTLS13 stays in force whatever the masthead says.
  if (current.RequiresTLS13()) configuration.RequireTLS13 = true;
}

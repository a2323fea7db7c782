// The action masthead's part in start-up: its first load, the digest lists
// and TLS cipher list it imposes, and the TLS 1.3 demand of the HTTPS server.
#include "crypto/AllowedHashAlgorithms.h"
#include "crypto/CryptoConstants.h"
#include "platform/HTTPServerConfiguration.h"
#include "relay/StartupSteps.h"
#include "sites/CurrentMasthead.h"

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
  configuration.RequireTLS13 = current.RequiresTLS13();
}

#pragma once
// What the relay tells its parent about a key exchange or a client
// certificate update it forwards, or asks for on its own behalf.
//
//   CertificateExchangeRequest request =
//       CertificateExchangeRequest::ForClientCertificateRelay(computerID, configuration.HostName.Ref());
#include <cstdint>

#include "foundation/text/UString.h"

struct CertificateExchangeRequest {
  enum Kind : std::int32_t {
    KeyExchange = 1,
    CertificateUpdate = 2,
    ClientCertificateRelay = 3,
    TokenUpdate = 4,
    BulkExchange = 5,
  };

  // The relay's own request for the certificate old clients can verify:
  // refresh capable, not custom-CA capable.
  static CertificateExchangeRequest ForClientCertificateRelay(std::uint64_t computerID, UStringRef<UTF8> dnsName);

  CopiedUString<UTF8> computerID;  // decimal
  CopiedUString<UTF8> dnsName;     // may be empty
  bool certificateRefreshCapable = false;
  bool customCACapable = false;
  std::int32_t kind = KeyExchange;
  bool fromLoopback = false;
  CopiedUString<UTF8> bearerToken;
};

#pragma once
// CertificateRequestOptions: what a client's certificate request (a key
// exchange or a certificate update) asks of the parent, gathered from the
// request's query parameters before the request is forwarded.
//
//   CertificateRequestOptions options = ReadKeyExchangeOptions(url, peer.IsLoopback());
//   if (options.kind == CertificateRequestKind::BulkExchange) ...
//
// A truth-valued parameter is false when absent or when its value is "",
// "0" or "false" (exact case), true otherwise ("False" and "2" are true).
#include <cstdint>

#include "foundation/text/UString.h"

class CGIParameterMgr;
class URLInfo;

namespace CertificateRequestKind {
inline constexpr std::int32_t KeyExchange = 1;
inline constexpr std::int32_t CertificateUpdate = 2;
inline constexpr std::int32_t RelayCertificateUpdate = 3;
inline constexpr std::int32_t TokenUpdate = 4;
inline constexpr std::int32_t BulkExchange = 5;
}  // namespace CertificateRequestKind

struct CertificateRequestOptions {
  CopiedUString<UTF8> computerID;
  CopiedUString<UTF8> computerDNS;
  bool certificateRefreshCapable = false;
  bool customCACapable = false;
  std::int32_t kind = 0;
  bool fromLoopback = false;
  CopiedUString<UTF8> token;
};

bool ReadCertificateRefreshCapable(const CGIParameterMgr& parameters);
bool ReadCertificateRefreshCapable(const URLInfo& url);
bool ReadCustomCACapable(const CGIParameterMgr& parameters);
bool ReadCustomCACapable(const URLInfo& url);
// Empty when absent.
CopiedUString<UTF8> ReadComputerDNS(const CGIParameterMgr& parameters);
CopiedUString<UTF8> ReadComputerDNS(const URLInfo& url);

// Kind 5 for a bulk exchange, else 1.
CertificateRequestOptions ReadKeyExchangeOptions(const URLInfo& url, bool fromLoopback);
// "computer-id" is required (URLParameterNotFound). Kind 5 for a bulk
// exchange, else 3 for a relay's own certificate, else 2.
CertificateRequestOptions ReadCertificateUpdateOptions(const CGIParameterMgr& parameters, bool relayCertificate,
                                                       bool fromLoopback);
// "computer-id" is required; kind 4 whatever "BulkExchange" says.
CertificateRequestOptions ReadTokenUpdateOptions(const CGIParameterMgr& parameters, UStringRef<UTF8> token,
                                                 bool fromLoopback);
// The relay's own request: refresh capable, no custom CA, kind 3.
CertificateRequestOptions MakeRelayCertificateOptions(std::uint64_t computerID, UStringRef<UTF8> dnsName);

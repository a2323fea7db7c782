#include "forwarding/upstream/CertificateRequestOptions.h"

#include <string>

#include "formats/url/URLInfo.h"
#include "http/server/CGIParameterMgr.h"

namespace {

constexpr const char* ComputerIDParameter = "computer-id";
constexpr const char* ComputerDNSParameter = "computer-dns";
constexpr const char* RefreshParameter = "CertificateRefreshCapable";
constexpr const char* CustomCAParameter = "CustomCACapable";
constexpr const char* BulkParameter = "BulkExchange";

bool ReadTruth(const CGIParameterMgr& parameters, const char* name) {
  return parameters.GetFlagOr(MakeRef(name), false);
}

void ReadCommon(const CGIParameterMgr& parameters, bool fromLoopback, CertificateRequestOptions& options) {
  options.certificateRefreshCapable = ReadCertificateRefreshCapable(parameters);
  options.customCACapable = ReadCustomCACapable(parameters);
  options.fromLoopback = fromLoopback;
}

}  // namespace

bool ReadCertificateRefreshCapable(const CGIParameterMgr& parameters) { return ReadTruth(parameters, RefreshParameter); }
bool ReadCertificateRefreshCapable(const URLInfo& url) { return ReadCertificateRefreshCapable(CGIParameterMgr(url)); }
bool ReadCustomCACapable(const CGIParameterMgr& parameters) { return ReadTruth(parameters, CustomCAParameter); }
bool ReadCustomCACapable(const URLInfo& url) { return ReadCustomCACapable(CGIParameterMgr(url)); }

CopiedUString<UTF8> ReadComputerDNS(const CGIParameterMgr& parameters) {
  return CopiedUString<UTF8>(parameters.GetValueIfPresent(MakeRef(ComputerDNSParameter)));
}
CopiedUString<UTF8> ReadComputerDNS(const URLInfo& url) { return ReadComputerDNS(CGIParameterMgr(url)); }

CertificateRequestOptions ReadKeyExchangeOptions(const URLInfo& url, bool fromLoopback) {
  const CGIParameterMgr parameters(url);
  CertificateRequestOptions options;
  options.kind = ReadTruth(parameters, BulkParameter) ? CertificateRequestKind::BulkExchange
                                                      : CertificateRequestKind::KeyExchange;
  ReadCommon(parameters, fromLoopback, options);
  return options;
}

CertificateRequestOptions ReadCertificateUpdateOptions(const CGIParameterMgr& parameters, bool relayCertificate,
                                                       bool fromLoopback) {
  CertificateRequestOptions options;
  options.computerID = CopiedUString<UTF8>(parameters.GetValue(MakeRef(ComputerIDParameter)));
  options.computerDNS = ReadComputerDNS(parameters);
  if (ReadTruth(parameters, BulkParameter)) {
    options.kind = CertificateRequestKind::BulkExchange;
  } else {
    options.kind =
        relayCertificate ? CertificateRequestKind::RelayCertificateUpdate : CertificateRequestKind::CertificateUpdate;
  }
  ReadCommon(parameters, fromLoopback, options);
  return options;
}

CertificateRequestOptions ReadTokenUpdateOptions(const CGIParameterMgr& parameters, UStringRef<UTF8> token,
                                                 bool fromLoopback) {
  CertificateRequestOptions options;
  options.computerID = CopiedUString<UTF8>(parameters.GetValue(MakeRef(ComputerIDParameter)));
  options.computerDNS = ReadComputerDNS(parameters);
  options.kind = CertificateRequestKind::TokenUpdate;
  ReadCommon(parameters, fromLoopback, options);
  options.token = CopiedUString<UTF8>(token);
  return options;
}

CertificateRequestOptions MakeRelayCertificateOptions(std::uint64_t computerID, UStringRef<UTF8> dnsName) {
  CertificateRequestOptions options;
  options.computerID = CopiedUString<UTF8>(MakeRef(std::to_string(computerID)));
  options.computerDNS = CopiedUString<UTF8>(dnsName);
  options.certificateRefreshCapable = true;
  options.customCACapable = false;
  options.kind = CertificateRequestKind::RelayCertificateUpdate;
  options.fromLoopback = false;
  return options;
}

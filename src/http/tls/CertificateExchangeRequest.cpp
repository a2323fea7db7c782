#include "http/tls/CertificateExchangeRequest.h"

#include <string>

CertificateExchangeRequest CertificateExchangeRequest::ForClientCertificateRelay(std::uint64_t computerID,
                                                                                 UStringRef<UTF8> dnsName) {
  CertificateExchangeRequest request;
  request.computerID = CopiedUString<UTF8>(MakeRef(std::to_string(computerID)));
  request.dnsName = CopiedUString<UTF8>(dnsName);
  request.certificateRefreshCapable = true;
  request.customCACapable = false;
  request.kind = ClientCertificateRelay;
  return request;
}

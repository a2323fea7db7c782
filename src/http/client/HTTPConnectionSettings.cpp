#include "http/client/HTTPConnectionSettings.h"

void ClientTLSMaterial::Release() noexcept {
  store.reset();
  chainCertificate.reset();
  caCertificate.reset();
  certificate.reset();
  key.reset();
}

#include "crypto/digests/OneShotDigests.h"

#include <openssl/crypto.h>

#include "foundation/streams/Codecs.h"

std::string DigestOfBytes(const EVP_MD* algorithm, std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (algorithm == nullptr || EVP_Digest(bytes.data(), bytes.size(), digest, &length, algorithm, nullptr) != 1) {
    throw OneShotDigestFailed();
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string HexDigestOfBytes(const EVP_MD* algorithm, std::string_view bytes) {
  return HexEncode(ByteRange(std::string_view(DigestOfBytes(algorithm, bytes))));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

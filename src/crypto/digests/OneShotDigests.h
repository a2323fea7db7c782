#pragma once
// Digests of a whole byte string held in memory, and the comparison of two
// secrets that leaks no more than their lengths: the short forms for tokens,
// passwords and names, where a digest stream would be ceremony.
//
//   std::string raw = DigestOfBytes(EVP_sha256(), "abc");       // 32 bytes
//   std::string hex = HexDigestOfBytes(EVP_sha1(), "abc");      // "a9993e36..."
//   if (ConstantTimeEqual(offered, expected)) ...
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "crypto/setup/OpenSSLError.h"

// The library refused to digest the bytes: a fault of its set-up (an algorithm
// not available in the active provider), never of the input.
VLT_DECLARE_EXCEPTION(OneShotDigestFailed, OpenSSLError);

// The digest bytes of the algorithm over the bytes; OneShotDigestFailed when
// the library refuses.
[[nodiscard]] std::string DigestOfBytes(const EVP_MD* algorithm, std::string_view bytes);

// The same digest in lower-case hexadecimal digits.
[[nodiscard]] std::string HexDigestOfBytes(const EVP_MD* algorithm, std::string_view bytes);

// Whether the two byte strings are equal. A difference in length answers at
// once; equal lengths are compared in time that does not depend on where the
// bytes differ, so a guessed secret learns nothing from the answer's delay.
[[nodiscard]] bool ConstantTimeEqual(std::string_view a, std::string_view b);

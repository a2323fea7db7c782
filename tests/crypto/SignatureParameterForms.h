#pragma once
// RSA-signed DER objects (a certificate, a revocation list) whose outer
// signature algorithm (the copy after the signed body, which the library
// encodes again from what it decoded instead of keeping the bytes it read)
// has empty parameters of another tag in place of its NULL, and the forms the
// certificate stack and revocation store tests feed their readers. Only plain
// bytes go in and out, so both test folders can use it without one reaching
// into the other.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

// The DER of a signed object, SEQUENCE { signed body SEQUENCE,
// SEQUENCE { OBJECT IDENTIFIER (9 bytes), NULL }, BIT STRING } with both
// SEQUENCE lengths in two bytes, with the NULL's tag replaced by `tag`.
// `what` names the object in the error thrown when it has another layout.
inline std::vector<std::uint8_t> WithOuterSignatureParametersTag(std::vector<std::uint8_t> der, std::uint8_t tag,
                                                                 const std::string& what) {
  if (der.size() < 8 || der.size() > 0xFFFF || der[1] != 0x82 || der[5] != 0x82)
    throw std::runtime_error(what + " of an unexpected layout");
  const std::size_t algorithm = 8 + ((std::size_t{der[6]} << 8) | der[7]);
  // SEQUENCE { OBJECT IDENTIFIER (9 bytes), NULL }
  if (der.size() < algorithm + 15 || der[algorithm] != 0x30 || der[algorithm + 1] != 0x0D ||
      der[algorithm + 2] != 0x06 || der[algorithm + 3] != 0x09 || der[algorithm + 13] != 0x05 ||
      der[algorithm + 14] != 0x00)
    throw std::runtime_error(what + " signature algorithm of an unexpected form");
  der[algorithm + 13] = tag;
  return der;
}

// The stack value ([1] IMPLICIT SET OF, length in two bytes) holding just
// `element`: the encoded form of a certificate stack and of the revocation
// store file alike.
inline std::vector<std::uint8_t> StackOfOneElement(const std::vector<std::uint8_t>& element) {
  if (element.size() > 0xFFFF) throw std::runtime_error("stack element too long for a two-byte length");
  std::vector<std::uint8_t> stack = {0xA1, 0x82, static_cast<std::uint8_t>(element.size() >> 8),
                                     static_cast<std::uint8_t>(element.size() & 0xFF)};
  stack.insert(stack.end(), element.begin(), element.end());
  return stack;
}

// A form of the outer signature parameters and whether a reader takes an
// object carrying it: only when what the library writes of it reads back.
struct SignatureParametersForm {
  const char* parameters;
  std::uint8_t tag;
  bool taken;
};

inline constexpr SignatureParametersForm kSignatureParametersForms[] = {
    {"NULL, as issued", 0x05, true},
    {"a constructed OCTET STRING, written back primitive", 0x24, true},
    {"a constructed end-of-contents, written back as an end-of-contents marker", 0x20, false},
};

}  // namespace testsupport

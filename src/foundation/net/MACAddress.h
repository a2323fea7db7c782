#pragma once
// Hardware addresses written as hexadecimal bytes joined by '-'.
//
// An address is held as an unsigned 64-bit value whose low 48 bits are the six
// bytes, the first byte of the text in the most significant of them:
//
//   MACAddress::ToText(0x0011223344ab).Text()              // "00-11-22-33-44-ab"
//   MACAddress::Parse(MakeRef("00-11-22-33-44-AB"), false)  // 0x0011223344ab
//
// With long forms, the 20-byte hardware addresses of some network types are
// read too; only their last 8 bytes remain in the value.
#include <cstdint>

#include "foundation/streams/ConstData.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/UStringRef.h"

// Wrong length, a missing separator, or a byte above 255.
VLT_DECLARE_EXCEPTION(NotAMACAddress, DebuggableException);

namespace MACAddress {

inline constexpr std::uint64_t TextLength = 17;

// The six low bytes, most significant first, as two lower-case hexadecimal
// digits each, joined by '-'.
ConstData<TextLength> ToText(std::uint64_t address);

// Parts of one or more hexadecimal digits in either case, each at most 0xFF.
// Without long forms the text holds 6 parts and is shorter than 18
// characters; with them, texts of up to 17 characters hold 6 parts and longer
// ones (up to 59) 20. A part that is empty or not hexadecimal raises the
// numeral exceptions (NotANumeral, NumeralTooLarge); everything else that is
// wrong raises NotAMACAddress.
std::uint64_t Parse(UStringRef<UTF8> text, bool allowLongForms);

}  // namespace MACAddress

#include "crypto/x509/X509VerifyErrors.h"

#include <array>
#include <utility>

namespace {

using Thrower = void (*)(std::int32_t);

template <std::int32_t N>
[[noreturn]] void ThrowMember(std::int32_t) {
  throw X509VerifyError<N>();
}

[[noreturn]] void ThrowGeneric(std::int32_t code) { throw X509VerifyGenericError(code); }

// Result codes 0 to 79 of the library's verification context; the codes that
// callers tell apart have their own class, every gap (24, 33 to 49, 51 to 78)
// falls back to the generic class.
constexpr std::int32_t kTableSize = 80;

template <std::int32_t... Codes>
constexpr std::array<Thrower, kTableSize> MakeTable(std::integer_sequence<std::int32_t, Codes...>) {
  std::array<Thrower, kTableSize> table{};
  for (auto& entry : table) entry = &ThrowGeneric;
  ((table[Codes] = &ThrowMember<Codes>), ...);
  return table;
}

constexpr std::array<Thrower, kTableSize> kThrowers =
    MakeTable(std::integer_sequence<std::int32_t, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                    21, 22, 23, 25, 26, 27, 28, 29, 30, 31, 32, 50, 79>());

}  // namespace

void ThrowX509VerifyError(std::int32_t code) {
  // Compared as unsigned so that negative codes land in the generic class too.
  if (static_cast<std::uint32_t>(code) < static_cast<std::uint32_t>(kTableSize)) kThrowers[code](code);
  ThrowGeneric(code);
}

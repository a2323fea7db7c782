#pragma once
// Checked integer arithmetic: predicates that tell, without performing the
// operation, whether the exact result of an addition, subtraction or
// multiplication fits the result type.
//
// Values that come from outside (parsed text, serialized lengths, durations)
// are combined only after asking; the caller then takes its own failure path
// (a parser returns its "too large" code, a deserializer throws). Every member
// is a pure function that never traps and never lets an intermediate value
// leave its type.
//
// Operands have the same width: 8, 16, 32 or 64 bits (built-in integers) or
// 128 bits (UInt128 and Int128). The result type defaults to the first
// operand's type; name it where the operands are mixed:
//   CanAdd(a, b)                      // a, b both unsigned (or both signed)
//   CanAdd<std::uint8_t>(int8, uint8) // signed plus unsigned, unsigned result
//   CanSubtract(uint32, int32)        // unsigned minus signed, unsigned result
//   CanMultiply(UInt128 a, UInt128 b)
// Combinations outside the table below do not compile.
//
//   CanAdd:       (U,U)->U  (S,S)->S  (S,U)->S  (S,U)->U
//   CanSubtract:  (U,U)->U  (S,S)->S  (S,U)->S  (S,U)->U  (U,S)->U
//   CanMultiply:  (U,U)->U  (S,S)->S
//   IncrementOverflows(a): the opposite question; true when a + 1 does NOT fit.
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "foundation/numbers/Int128.h"

namespace checked_internal {

template <class T>
concept BuiltinInteger = std::integral<T> && !std::same_as<std::remove_cv_t<T>, bool>;
template <class T>
concept Wide = std::same_as<T, Int128> || std::same_as<T, UInt128>;

template <class T>
inline constexpr bool IsSigned = std::same_as<T, Int128> || (BuiltinInteger<T> && std::is_signed_v<T>);

template <class A, class B>
inline constexpr bool SameWidth = (BuiltinInteger<A> && BuiltinInteger<B> && sizeof(A) == sizeof(B)) ||
                                  (Wide<A> && Wide<B>);

template <class R, class A>
using ResultOr = std::conditional_t<std::is_void_v<R>, A, R>;

// For 128 bits every bound is formed in Int128: its magnitude is a full 128
// bits, so the bounds below (at most 2^128 - 1 from zero) are exact.
constexpr Int128 Lift(Int128 v) { return v; }
constexpr Int128 Lift(UInt128 v) { return Int128(v); }
inline constexpr Int128 WideUnsignedMaximum = Int128(UInt128Maximum);

template <class T>
constexpr bool IsNegative(T v) {
  if constexpr (std::same_as<T, Int128>) return v.IsNegative();
  else if constexpr (std::same_as<T, UInt128>) return false;
  else if constexpr (std::is_signed_v<T>) return v < 0;
  else return false;
}

}  // namespace checked_internal

template <class R = void, class A, class B>
[[nodiscard]] constexpr bool CanAdd(A a, B b) {
  using namespace checked_internal;
  using Res = ResultOr<R, A>;
  static_assert(SameWidth<A, B> && SameWidth<A, Res>, "operands and result must have one width");
  constexpr bool sa = IsSigned<A>, sb = IsSigned<B>, sr = IsSigned<Res>;
  static_assert((!sa && !sb && !sr) || (sa && sb && sr) || (sa && !sb), "not a CanAdd of the family");
  if constexpr (Wide<A>) {
    if constexpr (!sa && !sb) {
      return b <= UInt128Maximum - a;
    } else if constexpr (sb) {
      return !a.IsNegative() ? b <= Int128Maximum - a : b >= Int128Minimum - a;
    } else if constexpr (sr) {
      return Lift(b) <= Int128Maximum - a;
    } else {
      return a.IsNegative() ? Lift(b) >= -a : Lift(b) <= WideUnsignedMaximum - a;
    }
  } else {
    using S = std::make_signed_t<A>;
    using U = std::make_unsigned_t<A>;
    constexpr S kMax = std::numeric_limits<S>::max();
    constexpr S kMin = std::numeric_limits<S>::min();
    constexpr U kUMax = std::numeric_limits<U>::max();
    if constexpr (!sa && !sb) {
      return b <= static_cast<U>(kUMax - a);
    } else if constexpr (sb) {
      return a >= 0 ? b <= static_cast<S>(kMax - a) : b >= static_cast<S>(kMin - a);
    } else if constexpr (sr) {
      // kMax - a exceeds kMax for negative a, so it is formed as unsigned.
      return b <= static_cast<U>(static_cast<U>(kMax) - static_cast<U>(a));
    } else {
      return a < 0 ? b >= static_cast<U>(U{0} - static_cast<U>(a)) : b <= static_cast<U>(kUMax - static_cast<U>(a));
    }
  }
}

template <class R = void, class A, class B>
[[nodiscard]] constexpr bool CanSubtract(A a, B b) {
  using namespace checked_internal;
  using Res = ResultOr<R, A>;
  static_assert(SameWidth<A, B> && SameWidth<A, Res>, "operands and result must have one width");
  constexpr bool sa = IsSigned<A>, sb = IsSigned<B>, sr = IsSigned<Res>;
  static_assert((!sa && !sb && !sr) || (sa && sb && sr) || (sa && !sb) || (!sa && sb && !sr),
                "not a CanSubtract of the family");
  if constexpr (Wide<A>) {
    if constexpr (!sa && !sb) {
      return a >= b;
    } else if constexpr (sa && sb) {
      return !a.IsNegative() ? b >= a - Int128Maximum : b <= a - Int128Minimum;
    } else if constexpr (sa && sr) {
      return a >= Int128Minimum + Lift(b);
    } else if constexpr (sa) {
      return Lift(b) <= Int128Maximum && a >= Lift(b);
    } else {
      return b.IsNegative() ? Lift(a) <= WideUnsignedMaximum + b : Lift(a) >= b;
    }
  } else {
    using S = std::make_signed_t<A>;
    using U = std::make_unsigned_t<A>;
    constexpr S kMax = std::numeric_limits<S>::max();
    constexpr S kMin = std::numeric_limits<S>::min();
    constexpr U kUMax = std::numeric_limits<U>::max();
    if constexpr (!sa && !sb) {
      return a >= b;
    } else if constexpr (sa && sb) {
      return a >= 0 ? b >= static_cast<S>(a - kMax) : b <= static_cast<S>(a - kMin);
    } else if constexpr (sa && sr) {
      // kMin + b lies between kMin and kMax; formed modulo 2^N, then signed.
      return a >= static_cast<S>(static_cast<U>(static_cast<U>(kMin) + b));
    } else if constexpr (sa) {
      return b <= static_cast<U>(kMax) && a >= static_cast<S>(b);
    } else {
      return b < 0 ? a <= static_cast<U>(kUMax + static_cast<U>(b)) : a >= static_cast<U>(b);
    }
  }
}

template <class R = void, class A, class B>
[[nodiscard]] constexpr bool CanMultiply(A a, B b) {
  using namespace checked_internal;
  using Res = ResultOr<R, A>;
  static_assert(SameWidth<A, B> && SameWidth<A, Res>, "operands and result must have one width");
  constexpr bool sa = IsSigned<A>, sb = IsSigned<B>, sr = IsSigned<Res>;
  static_assert((!sa && !sb && !sr) || (sa && sb && sr), "not a CanMultiply of the family");
  if constexpr (Wide<A>) {
    if constexpr (!sa) {
      return a.IsZero() || b <= UInt128Maximum / a;
    } else {
      const Int128 zero, minusOne(-1);
      if (a == zero) return true;
      if (a == minusOne) return b != Int128Minimum;
      if (a > zero) return b > zero ? b <= Int128Maximum / a : b >= Int128Minimum / a;
      return b > zero ? b <= Int128Minimum / a : b >= Int128Maximum / a;
    }
  } else if constexpr (sizeof(A) <= 2) {
    // The product of two 16-bit values always fits a 64-bit integer.
    using S = std::make_signed_t<A>;
    using U = std::make_unsigned_t<A>;
    if constexpr (sa) {
      const std::int64_t p = std::int64_t{a} * std::int64_t{b};
      return p >= std::numeric_limits<S>::min() && p <= std::numeric_limits<S>::max();
    } else {
      const std::uint64_t p = std::uint64_t{a} * std::uint64_t{b};
      return p <= std::numeric_limits<U>::max();
    }
  } else if constexpr (!sa) {
    // The product in the double width fits exactly when its upper half is zero.
    if constexpr (sizeof(A) == 4) {
      return (std::uint64_t{a} * std::uint64_t{b}) >> 32 == 0;
    } else {
      return (UInt128(a) * UInt128(b)).High() == 0;
    }
  } else {
    constexpr A kMax = std::numeric_limits<A>::max();
    constexpr A kMin = std::numeric_limits<A>::min();
    if (a == 0) return true;
    if (a == -1) return b != kMin;
    if (a > 0) return b > 0 ? b <= kMax / a : b >= kMin / a;
    return b > 0 ? b <= kMin / a : b >= kMax / a;
  }
}

// True when a + 1 does not fit a's type, that is when a is its type's maximum.
template <class A>
[[nodiscard]] constexpr bool IncrementOverflows(A a) {
  if constexpr (std::same_as<A, Int128>) return a == Int128Maximum;
  else if constexpr (std::same_as<A, UInt128>) return a == UInt128Maximum;
  else {
    static_assert(checked_internal::BuiltinInteger<A>);
    return a == std::numeric_limits<A>::max();
  }
}

#include "foundation/numbers/CheckedArithmetic.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace checked_arithmetic_test {

// Every predicate is checked against the compiler's overflow built-ins, which
// compute the exact result and test it against the result type. 8-bit operands
// are checked exhaustively; wider ones on the values where the bounds lie.

namespace {

__extension__ typedef unsigned __int128 NU;
__extension__ typedef __int128 NS;

// The library type of each native type.
template <class T>
struct Lib {
  using Type = T;
  static T From(T v) { return v; }
};
template <>
struct Lib<NU> {
  using Type = UInt128;
  static UInt128 From(NU v) {
    return UInt128::FromWords(static_cast<std::uint64_t>(v >> 64), static_cast<std::uint64_t>(v));
  }
};
template <>
struct Lib<NS> {
  using Type = Int128;
  static Int128 From(NS v) {
    const NU m = v < 0 ? NU{0} - static_cast<NU>(v) : static_cast<NU>(v);
    return Int128::FromSignAndMagnitude(v < 0, Lib<NU>::From(m));
  }
};

std::string Text(NS v) {
  if (v < 0) return "-" + Lib<NU>::From(NU{0} - static_cast<NU>(v)).ToDecimalText();
  return Lib<NU>::From(static_cast<NU>(v)).ToDecimalText();
}

template <class T>
T Max() {
  if constexpr (std::is_same_v<T, NU>) return ~NU{0};
  else if constexpr (std::is_same_v<T, NS>) return static_cast<NS>(~NU{0} >> 1);
  else return std::numeric_limits<T>::max();
}
template <class T>
T Min() {
  if constexpr (std::is_same_v<T, NU>) return 0;
  else if constexpr (std::is_same_v<T, NS>) return -Max<NS>() - 1;
  else return std::numeric_limits<T>::min();
}

NU ISqrt(NU v) {
  NU r = 0;
  for (int bit = 63; bit >= 0; --bit) {
    const NU c = r | (NU{1} << bit);
    if (c * c <= v) r = c;
  }
  return r;
}

// All values of an 8-bit type; otherwise the values around the bounds of the
// additive and multiplicative tests.
template <class T>
std::vector<T> Samples() {
  if constexpr (sizeof(T) == 1) {
    std::vector<T> all;
    for (int v = Min<T>(); v <= Max<T>(); ++v) all.push_back(static_cast<T>(v));
    return all;
  } else {
    std::set<NS> s;
    const NU top = static_cast<NU>(Max<T>());
    const NU root = ISqrt(top);
    for (NU base : {NU{0}, NU{1}, NU{2}, NU{3}, top, top / 2, top / 3, root}) {
      for (int d = -2; d <= 2; ++d) {
        const NU u = base + static_cast<NU>(static_cast<NS>(d));
        s.insert(static_cast<NS>(u));
        s.insert(static_cast<NS>(NU{0} - u));  // negated without signed overflow
      }
    }
    std::vector<T> out;
    for (NS v : s) {
      // Keep what the type holds; the unsigned 128-bit top values arrive
      // here wrapped to negatives and are mapped back.
      if constexpr (std::is_same_v<T, NU>) {
        out.push_back(static_cast<NU>(v));
      } else if constexpr (std::is_same_v<T, NS>) {
        out.push_back(v);
      } else {
        if (v >= static_cast<NS>(Min<T>()) && v <= static_cast<NS>(Max<T>())) out.push_back(static_cast<T>(v));
      }
    }
    if constexpr (std::is_same_v<T, NS>) out.push_back(Min<NS>());
    return out;
  }
}

template <class R, class A, class B>
bool AddFits(A a, B b) {
  R r;
  return !__builtin_add_overflow(a, b, &r);
}
template <class R, class A, class B>
bool SubFits(A a, B b) {
  R r;
  return !__builtin_sub_overflow(a, b, &r);
}
template <class R, class A, class B>
bool MulFits(A a, B b) {
  R r;
  return !__builtin_mul_overflow(a, b, &r);
}

// Collects disagreements so that a wrong bound reports a handful of operand
// pairs rather than thousands of lines.
class Mismatches {
 public:
  void Check(bool got, bool want, const char* what, NS a, NS b) {
    if (got == want) return;
    if (++count_ <= 5) out_ << what << "(" << Text(a) << ", " << Text(b) << ") gave " << got << "\n";
  }
  ~Mismatches() { EXPECT_EQ(count_, 0) << out_.str(); }

 private:
  int count_ = 0;
  std::ostringstream out_;
};

template <class S, class U>
void CheckFamily() {
  using LU = typename Lib<U>::Type;
  const auto ss = Samples<S>();
  const auto us = Samples<U>();
  auto ls = [](S v) { return Lib<S>::From(v); };
  auto lu = [](U v) { return Lib<U>::From(v); };
  Mismatches m;
  for (U a : us) {
    for (U b : us) {
      m.Check(CanAdd(lu(a), lu(b)), AddFits<U>(a, b), "CanAdd U,U", static_cast<NS>(a), static_cast<NS>(b));
      m.Check(CanSubtract(lu(a), lu(b)), SubFits<U>(a, b), "CanSubtract U,U", static_cast<NS>(a),
              static_cast<NS>(b));
      m.Check(CanMultiply(lu(a), lu(b)), MulFits<U>(a, b), "CanMultiply U,U", static_cast<NS>(a),
              static_cast<NS>(b));
    }
    m.Check(IncrementOverflows(lu(a)), !AddFits<U>(a, U{1}), "IncrementOverflows U", static_cast<NS>(a), 1);
  }
  for (S a : ss) {
    for (S b : ss) {
      m.Check(CanAdd(ls(a), ls(b)), AddFits<S>(a, b), "CanAdd S,S", a, b);
      m.Check(CanSubtract(ls(a), ls(b)), SubFits<S>(a, b), "CanSubtract S,S", a, b);
      m.Check(CanMultiply(ls(a), ls(b)), MulFits<S>(a, b), "CanMultiply S,S", a, b);
    }
    m.Check(IncrementOverflows(ls(a)), !AddFits<S>(a, S{1}), "IncrementOverflows S", a, 1);
    for (U b : us) {
      const NS nb = static_cast<NS>(b);
      m.Check(CanAdd(ls(a), lu(b)), AddFits<S>(a, b), "CanAdd S,U->S", a, nb);
      m.Check(CanAdd<LU>(ls(a), lu(b)), AddFits<U>(a, b), "CanAdd S,U->U", a, nb);
      m.Check(CanSubtract(ls(a), lu(b)), SubFits<S>(a, b), "CanSubtract S,U->S", a, nb);
      m.Check(CanSubtract<LU>(ls(a), lu(b)), SubFits<U>(a, b), "CanSubtract S,U->U", a, nb);
      m.Check(CanSubtract(lu(b), ls(a)), SubFits<U>(b, a), "CanSubtract U,S->U", nb, a);
    }
  }
}

}  // namespace

TEST(CheckedArithmetic, EightBitExhaustively) { CheckFamily<std::int8_t, std::uint8_t>(); }
TEST(CheckedArithmetic, SixteenBit) { CheckFamily<std::int16_t, std::uint16_t>(); }
TEST(CheckedArithmetic, ThirtyTwoBit) { CheckFamily<std::int32_t, std::uint32_t>(); }
TEST(CheckedArithmetic, SixtyFourBit) { CheckFamily<std::int64_t, std::uint64_t>(); }
TEST(CheckedArithmetic, HundredTwentyEightBit) { CheckFamily<NS, NU>(); }

TEST(CheckedArithmetic, DocumentedBoundaries) {
  using i8 = std::int8_t;
  using u8 = std::uint8_t;
  EXPECT_TRUE(CanAdd(std::numeric_limits<std::uint64_t>::max(), std::uint64_t{0}));
  EXPECT_FALSE(CanAdd(std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1}));
  EXPECT_FALSE(CanAdd(i8{-128}, i8{-1}));
  EXPECT_TRUE(CanAdd(i8{127}, i8{-128}));
  EXPECT_TRUE(CanAdd(i8{-128}, u8{255}));
  EXPECT_FALSE(CanAdd(i8{1}, u8{127}));
  EXPECT_FALSE(CanAdd<u8>(i8{-1}, u8{0}));
  EXPECT_TRUE(CanAdd<u8>(i8{-1}, u8{1}));
  EXPECT_TRUE(IncrementOverflows(std::uint32_t{4294967295u}));
  EXPECT_FALSE(IncrementOverflows(std::uint32_t{4294967294u}));
  EXPECT_FALSE(CanSubtract(std::int32_t{-2147483647 - 1}, std::int32_t{1}));
  EXPECT_FALSE(CanSubtract(std::int32_t{0}, std::int32_t{-2147483647 - 1}));
  EXPECT_TRUE(CanSubtract(std::int32_t{-1}, std::int32_t{-2147483647 - 1}));
  EXPECT_TRUE(CanSubtract(i8{5}, u8{133}));
  EXPECT_FALSE(CanSubtract(i8{5}, u8{134}));
  EXPECT_TRUE(CanSubtract(u8{200}, i8{-55}));
  EXPECT_FALSE(CanSubtract(u8{200}, i8{-56}));
  const std::int64_t min64 = std::numeric_limits<std::int64_t>::min();
  EXPECT_FALSE(CanMultiply(std::int64_t{-1}, min64));
  EXPECT_TRUE(CanMultiply(min64, std::int64_t{1}));
  EXPECT_TRUE(CanMultiply(std::int64_t{3037000499}, std::int64_t{3037000499}));
  EXPECT_FALSE(CanMultiply(std::int64_t{3037000500}, std::int64_t{3037000500}));
  EXPECT_TRUE(CanMultiply(std::uint32_t{65536}, std::uint32_t{65535}));
  EXPECT_FALSE(CanMultiply(std::uint32_t{65536}, std::uint32_t{65536}));
  EXPECT_TRUE(CanMultiply(std::uint32_t{0}, std::uint32_t{4294967295u}));
  const UInt128 two64 = UInt128::FromWords(1, 0);
  EXPECT_TRUE(CanMultiply(two64, UInt128(std::uint64_t{1} << 63)));
  EXPECT_FALSE(CanMultiply(two64, two64));
}

}  // namespace checked_arithmetic_test

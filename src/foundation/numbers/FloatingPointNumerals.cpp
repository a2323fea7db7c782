#include "foundation/numbers/FloatingPointNumerals.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr double SmallestNormal = 0x1p-1022;

// The 24-character text area every writer builds its result in.
class TextArea {
 public:
  void Put(char c) {
    if (length_ == sizeof area_) throw DataOverflow();
    area_[length_++] = c;
  }
  void Put(const char* text) {
    while (*text) Put(*text++);
  }
  // Decimal digits of v, at least minDigits of them.
  void PutDigits(std::uint64_t v, int minDigits = 1) {
    char digits[20];
    int n = 0;
    while (v != 0 || n < minDigits) {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    while (n > 0) Put(digits[--n]);
  }
  void PutZeros(int count) {
    for (int i = 0; i < count; ++i) Put('0');
  }
  void Append(const FloatingPointText& text) {
    const UStringRef<UTF8> t = text.Text();
    for (const auto* p = t.Begin(); p != t.End(); ++p) Put(static_cast<char>(*p));
  }
  FloatingPointText Result() const {
    FloatingPointText result;
    const auto* b = reinterpret_cast<const std::uint8_t*>(area_);
    result.Assign(b, b + length_);
    return result;
  }

 private:
  char area_[24];
  std::size_t length_ = 0;
};

FloatingPointText SpecialText(double x) {
  TextArea area;
  if (std::isnan(x)) {
    area.Put("NaN");
  } else if (std::isinf(x)) {
    area.Put(x > 0 ? "+infinity" : "-infinity");
  } else {
    area.Put("0.0");
  }
  return area.Result();
}

int FloorLog10(double x) { return static_cast<int>(std::floor(std::log10(x))); }

// Rounds s (non-negative, integral part exact) to the nearest integer; a tie
// goes down. s - fmod(s, 2) is an exact even integer, so the arithmetic below
// is exact for every s below 2^53.
double RoundTieDown(double s) {
  const double t = std::fmod(s, 2.0);
  if (t <= 0.5) return s - t;
  if (t <= 1.5) return s - (t - 1.0);
  return s - (t - 2.0);
}

}  // namespace

double FloatingPointSpacing(double x) {
  const double a = std::fabs(x);
  const double spacing = a - std::nextafter(a, -std::numeric_limits<double>::infinity());
  return spacing > SmallestNormal ? spacing : SmallestNormal;
}

int ResolutionExponent(double x, double r) {
  const double spacing = FloatingPointSpacing(x);
  const double unit = r > spacing ? r : spacing;
  return FloorLog10(unit / 0.95);
}

FloatingPointText StandardNotation(double x, double r) {
  if (x == 0.0 || !std::isfinite(x)) return SpecialText(x);
  TextArea area;
  if (x < 0) {
    area.Put('-');
    x = -x;
  }
  const int p = ResolutionExponent(x, r);
  if (x <= 0.5 * std::pow(10.0, p)) {
    // Zero at this resolution.
    area.Put('0');
    if (p < 0) {
      area.Put('.');
      area.PutZeros(-p < 15 ? -p : 15);
    }
    return area.Result();
  }
  const int g = FloorLog10(x);
  if (g >= 15) throw TooLargeForStandardNotation();
  // At most 15 significant digits and never more than 14 decimal places.
  const int floorPlace = g >= 1 ? g - 14 : -14;
  const int d = p > floorPlace ? p : floorPlace;

  std::uint64_t i = static_cast<std::uint64_t>(x);
  const double f = x - static_cast<double>(i);
  if (d < 0 && f != 0.0) {
    const int k = -d;
    const double scale = std::pow(10.0, k);
    double rounded = RoundTieDown(f * scale);
    if (rounded >= scale) {
      ++i;
      rounded = 0.0;
    }
    area.PutDigits(i);
    area.Put('.');
    area.PutDigits(static_cast<std::uint64_t>(rounded), k);
    return area.Result();
  }
  // No decimal places at this resolution: the fraction rounds the integer
  // part to the nearest unit (a half goes down, as above).
  if (f > 0.5) ++i;
  area.PutDigits(i);
  area.Put(".0");
  return area.Result();
}

FloatingPointText ExponentNotation(double x, double r) {
  if (x == 0.0 || !std::isfinite(x)) return SpecialText(x);
  const double a = std::fabs(x);
  const int resolutionPlace = ResolutionExponent(a, r);
  const int magnitude = FloorLog10(a);
  const int e = resolutionPlace > magnitude ? resolutionPlace : magnitude;
  const double scale = std::pow(10.0, e);
  TextArea area;
  area.Append(StandardNotation(x / scale, r / scale));
  if (e != 0) {
    area.Put('e');
    area.Put(e > 0 ? '+' : '-');
    area.PutDigits(static_cast<std::uint64_t>(e > 0 ? e : -e));
  }
  return area.Result();
}

FloatingPointText FormatFloatingPoint(double x, double r) {
  if (!std::isfinite(x)) return SpecialText(x);
  // Values of 10^15 and more have too many integer digits for standard
  // notation, so they go to exponent notation rather than failing.
  if (std::fabs(x) < 1e15 && ResolutionExponent(x, r) >= -22) return StandardNotation(x, r);
  return ExponentNotation(x, r);
}

FloatingPointText ShortFloatingPointText(double x) {
  const FloatingPointText full = FormatFloatingPoint(x, 1e-15);
  const UStringRef<UTF8> text = full.Text();
  if (text.Contains('e')) return full;
  const std::uint8_t* begin = text.Begin();
  const std::uint8_t* end = text.End();
  const void* dot = std::memchr(begin, '.', static_cast<std::size_t>(end - begin));
  if (dot == nullptr) return full;
  while (end - 1 > static_cast<const std::uint8_t*>(dot) && end[-1] == '0') --end;
  if (end - 1 == static_cast<const std::uint8_t*>(dot)) --end;
  FloatingPointText result;
  result.Assign(begin, end);
  return result;
}

namespace {

using Byte = std::uint8_t;

bool IsDigit(Byte c) { return c >= '0' && c <= '9'; }

bool EqualsIgnoringCase(const Byte* b, const Byte* e, const char* word) {
  const std::size_t n = std::strlen(word);
  if (static_cast<std::size_t>(e - b) != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    Byte c = b[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<Byte>(c + 32);
    if (c != static_cast<Byte>(word[i])) return false;
  }
  return true;
}

const Byte* SkipSpaces(const Byte* b, const Byte* e) {
  while (b < e && *b == ' ') ++b;
  return b;
}

FloatingPointNumeral ParseSpecialWord(const Byte* b, const Byte* e) {
  b = SkipSpaces(b, e);
  while (e > b && e[-1] == ' ') --e;
  bool sign = false;
  bool negative = false;
  if (b < e && (*b == '-' || *b == '+')) {
    sign = true;
    negative = *b == '-';
    b = SkipSpaces(b + 1, e);
  }
  FloatingPointNumeral result;
  if (!sign && EqualsIgnoringCase(b, e, "nan")) {
    result.value = std::numeric_limits<double>::quiet_NaN();
  } else if (EqualsIgnoringCase(b, e, "inf") || EqualsIgnoringCase(b, e, "infinity")) {
    result.value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  } else {
    throw NotAFloatingPoint();
  }
  return result;
}

// The digits of a part, spaces between them skipped; anything else throws.
struct Digits {
  double value = 0.0;
  int count = 0;
  int trailingZeros = 0;
  bool nonZero = false;
};

Digits ReadDigits(const Byte* b, const Byte* e) {
  Digits d;
  for (; b < e; ++b) {
    if (*b == ' ') continue;
    if (!IsDigit(*b)) throw NotAFloatingPoint();
    const int digit = *b - '0';
    d.value = d.value * 10.0 + digit;
    ++d.count;
    d.trailingZeros = digit == 0 ? d.trailingZeros + 1 : 0;
    if (digit != 0) d.nonZero = true;
  }
  return d;
}

bool HasDigit(const Byte* b, const Byte* e) {
  for (; b < e; ++b) {
    if (IsDigit(*b)) return true;
  }
  return false;
}

// Leading spaces, an optional sign, more spaces; returns where the digits
// start and sets negative.
const Byte* ReadSign(const Byte* b, const Byte* e, bool& negative) {
  b = SkipSpaces(b, e);
  negative = false;
  if (b < e && (*b == '-' || *b == '+')) {
    negative = *b == '-';
    ++b;
  }
  return b;
}

}  // namespace

FloatingPointNumeral ParseFloatingPoint(UStringRef<UTF8> text) {
  const Byte* begin = text.Begin();
  const Byte* end = text.IsEmpty() ? begin : text.End();
  for (const Byte* p = begin; p < end; ++p) {
    if (*p == 'n' || *p == 'N') return ParseSpecialWord(begin, end);
  }

  // Mantissa and exponent.
  const Byte* mantissaEnd = begin;
  while (mantissaEnd < end && *mantissaEnd != 'e' && *mantissaEnd != 'E') ++mantissaEnd;
  const bool hasExponent = mantissaEnd < end;
  double exponent = 0.0;
  if (hasExponent) {
    const Byte* b = mantissaEnd + 1;
    if (!HasDigit(b, end)) throw NotAFloatingPoint();
    bool negative;
    b = ReadSign(b, end, negative);
    const Digits digits = ReadDigits(b, end);
    exponent = negative ? -digits.value : digits.value;
  }

  // Integer part and fraction.
  const Byte* dot = begin;
  while (dot < mantissaEnd && *dot != '.') ++dot;
  const bool hasDot = dot < mantissaEnd;
  const Byte* fractionBegin = hasDot ? dot + 1 : mantissaEnd;

  // A part without digits may hold nothing but spaces (and, for the integer
  // part, a sign), so "-.5" is negative and "x.5" is refused.
  bool negative;
  const Byte* integerDigits = ReadSign(begin, dot, negative);
  const Digits integer = ReadDigits(integerDigits, dot);
  const Digits fraction = ReadDigits(fractionBegin, mantissaEnd);
  if (integer.count == 0 && fraction.count == 0) throw NotAFloatingPoint();

  double magnitude = integer.value;
  if (fraction.count > 0) magnitude += fraction.value * std::pow(10.0, -fraction.count);
  if (hasExponent) magnitude *= std::pow(10.0, exponent);

  FloatingPointNumeral result;
  result.value = negative ? -magnitude : magnitude;

  // The unit of the last digit written.
  double unitExponent = exponent;
  if (hasDot || hasExponent) {
    unitExponent -= fraction.count;
  } else {
    const int zeros = fraction.count > 0 ? fraction.trailingZeros : integer.trailingZeros;
    unitExponent += zeros < integer.count - 1 ? zeros : integer.count - 1;
  }
  const double unit = std::pow(10.0, unitExponent);
  const double spacing = FloatingPointSpacing(result.value);
  result.resolution = unit > spacing ? unit : spacing;

  if (!std::isfinite(result.value)) {
    result.status = FloatingPointNumeral::Overflowed;
  } else if ((integer.nonZero || fraction.nonZero) && std::fabs(result.value) < SmallestNormal) {
    result.status = FloatingPointNumeral::Underflowed;
  }
  return result;
}

#include "settings/RateArithmetic.h"

#include <cmath>
#include <limits>

namespace {
// 2^63 and 2^64 are exact doubles; comparisons against them decide whether a
// conversion to an integer is defined.
constexpr double TwoTo63 = 9223372036854775808.0;
constexpr double TwoTo64 = 18446744073709551616.0;
}  // namespace

double DivideAsDouble(double& out, std::uint64_t count, std::int64_t divisor) {
  if (divisor == 0) divisor = 1;
  out = static_cast<double>(count) / static_cast<double>(divisor);
  return out;
}

std::int64_t DivideByRate(std::uint64_t count, double rate) {
  if (rate == 0.0 || std::isnan(rate)) return std::numeric_limits<std::int64_t>::max();
  const double q = static_cast<double>(count) / rate;
  if (q >= TwoTo63) return std::numeric_limits<std::int64_t>::max();
  if (q < -TwoTo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(q);
}

std::uint64_t MultiplyByRate(std::int64_t count, double rate) {
  const double p = static_cast<double>(count) * rate;
  if (std::isnan(p) || p <= 0.0) return 0;
  if (p >= TwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(p);
}

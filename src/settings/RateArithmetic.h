#pragma once
// Conversions between byte counts, durations and rates, for bandwidth
// throttling. Rates are bytes per microsecond held as doubles:
//
//   double rate;
//   DivideAsDouble(rate, 1024, 1000000);      // 1 KiB per second: 0.001024
//   DivideByRate(1000, rate);                 // 976562 microseconds for 1000 bytes
//   MultiplyByRate(1000000, rate);            // 1024 bytes per second
#include <cstdint>

// count / divisor, stored in `out` and returned; a divisor of 0 counts as 1.
double DivideAsDouble(double& out, std::uint64_t count, std::int64_t divisor);

// count / rate truncated toward zero. A rate of zero (either sign) or not a
// number means "no rate at all" and gives the largest signed 64-bit value;
// quotients outside the signed 64-bit range are clamped to it.
std::int64_t DivideByRate(std::uint64_t count, double rate);

// count * rate truncated toward zero; a negative or undefined product gives
// 0 and a product of 2^64 or more the largest unsigned 64-bit value.
std::uint64_t MultiplyByRate(std::int64_t count, double rate);

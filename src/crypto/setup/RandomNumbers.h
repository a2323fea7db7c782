#pragma once
// Cryptographically strong random numbers from the crypto library's default
// generator. Every routine either returns a value or throws RAND_bytesFailed;
// none ever returns a weak value on failure, so salts, tokens, keys and
// identifiers take their randomness from here.
//
//   std::vector<std::uint8_t> salt = RandomBytes(16);
//   std::uint64_t pick = RandomUpTo(count - 1);   // uniform in [0, count - 1]
#include <cstdint>
#include <vector>

#include "crypto/setup/OpenSSLError.h"

// The generator reported failure (or was asked for more than 2^31 - 1 bytes
// at once).
VLT_DECLARE_EXCEPTION(RAND_bytesFailed, OpenSSLError);

// n random bytes; an empty vector for n = 0.
std::vector<std::uint8_t> RandomBytes(std::uint64_t n);
std::uint32_t RandomUInt32();
std::uint64_t RandomUInt64();
// In [0, n), 0 for n = 0. Scaled from 32 random bits, so not exactly uniform
// for large n; use RandomUpTo where uniformity matters.
std::uint32_t RandomBelow(std::uint32_t n);
// Uniform in [0, m]. m must be below the largest 64-bit value.
std::uint64_t RandomUpTo(std::uint64_t m);

#pragma once
// Test seam: the one call that asks the crypto library for random bytes.
// Production code never changes it; tests replace it to simulate a failing
// generator and put the previous source back afterwards.
#include <cstddef>

// Returns 1 on success like RAND_bytes_ex; count never exceeds 2^31 - 1.
using RandomByteSource = int (*)(unsigned char* buffer, std::size_t count);

// Installs a source and returns the previous one; null restores the library's.
RandomByteSource SetRandomByteSource(RandomByteSource source);

// ChecksumReceiver against zlib's crc32 over the same 256 MiB buffer, in one
// process: MB/s of each (best of five runs) and our share of zlib's speed.
// zlib computes the reflected CRC-32 of another polynomial; the work per byte
// is the same kind. The third line feeds ranges shorter than the
// multiplication route takes, so it shows the portable table route.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "crypto/digests/ChecksumReceiver.h"

namespace {

constexpr std::size_t kBytes = 256u << 20;
constexpr int kRuns = 5;

template <class F>
double BestMBPerSecond(F&& f) {
  double best = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::max(best, kBytes / took.count() / 1e6);
  }
  return best;
}

volatile std::uint32_t sink;

}  // namespace

int main() {
  std::vector<std::uint8_t> data(kBytes);
  std::uint32_t state = 2463534242u;
  for (auto& b : data) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<std::uint8_t>(state);
  }

  const double ours = BestMBPerSecond([&] {
    ChecksumReceiver crc;
    crc.ReceiveAll(data.data(), data.data() + data.size());
    sink = crc.Checksum();
  });
  const double zlib = BestMBPerSecond([&] {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes at most 4 GiB per call; 256 MiB fits in one.
    crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    sink = static_cast<std::uint32_t>(crc);
  });
  const double table = BestMBPerSecond([&] {
    ChecksumReceiver crc;
    for (std::size_t at = 0; at < data.size(); at += 120) {
      crc.ReceiveRange(data.data() + at, data.data() + std::min(at + 120, data.size()));
    }
    sink = crc.Checksum();
  });

  std::printf("CRC-32 over %zu MiB, best of %d runs\n", kBytes >> 20, kRuns);
  std::printf("%-40s %10.0f MB/s\n", "ChecksumReceiver (whole buffer)", ours);
  std::printf("%-40s %10.0f MB/s\n", "zlib crc32", zlib);
  std::printf("%-40s %10.2f\n", "ratio ours / zlib", ours / zlib);
  std::printf("%-40s %10.0f MB/s (ratio %.2f)\n", "ChecksumReceiver (120-byte ranges)", table, table / zlib);
  return 0;
}

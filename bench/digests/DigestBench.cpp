// Digest throughput of the relay's file digests on one file: SHA-1, SHA-256
// and SHA-384 each alone (ComputeFileHash), then all three in one pass
// (ComputeFileHashes). Prints one line per run, "<name> <seconds> <hex>...".
//
//   bench_digests FILE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypto/setup/CryptoSetup.h"
#include "crypto/digests/FileDigests.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  ::setenv("VLT_LIBPATH", "/nonexistent/bench-module-directory", 1);
  SetFIPSMode(FIPSMode::Off, false);
  const FileLocation file = FileLocation::FromLocalPath(argv[1]);

  const struct {
    const char* name;
    std::int32_t nid;
  } singles[] = {{"sha1", DigestNID::SHA1}, {"sha256", DigestNID::SHA256}, {"sha384", DigestNID::SHA384}};
  for (const auto& s : singles) {
    const auto start = std::chrono::steady_clock::now();
    const OpenSSLHashValue value = ComputeFileHash(file, DigestForNID(s.nid));
    const double seconds = Seconds(start);
    std::printf("%s %.6f %s\n", s.name, seconds, value.ToNarrowHexString().c_str());
  }

  HashSet all;
  const auto start = std::chrono::steady_clock::now();
  ComputeFileHashes(file, HashAlgorithmSet(DigestNID::SHA1, DigestNID::SHA256, DigestNID::SHA384), all);
  const double seconds = Seconds(start);
  std::printf("three %.6f %s %s %s\n", seconds, all.Find(DigestNID::SHA1)->GetHashValue().ToNarrowHexString().c_str(),
              all.Find(DigestNID::SHA256)->GetHashValue().ToNarrowHexString().c_str(),
              all.Find(DigestNID::SHA384)->GetHashValue().ToNarrowHexString().c_str());
  return 0;
}

#include "crypto/digests/FileDigests.h"

#include "platform/files/FileFeeding.h"

OpenSSLHashValue ComputeFileHash(const FileLocation& file, const EVP_MD* digest, Interruptor* interruptor) {
  OpenSSLHashReceiver receiver(digest);
  if (interruptor != nullptr) {
    InterruptorFeedObserver observer(*interruptor);
    ReadFileInto(file, receiver, 0, &observer);
  } else {
    ReadFileInto(file, receiver);
  }
  return receiver.GetHashValue();
}

OpenSSLHashValue ComputeFileRangeHash(const FileLocation& file, const EVP_MD* digest, std::uint64_t first,
                                      std::uint64_t last) {
  OpenSSLHashReceiver receiver(digest);
  ReadFileRangeInto(file, receiver, first, last);
  return receiver.GetHashValue();
}

void ComputeFileHashes(const FileLocation& file, const HashAlgorithmSet& algorithms, HashSet& hashes) {
  const HashAlgorithmSet copy = algorithms;
  hashes.SetAlgorithms(copy);
  ReadFileInto(file, hashes);
}

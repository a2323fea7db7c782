#pragma once
// Digests of files, read once in chunks of 4096 bytes.
//
//   OpenSSLHashValue sha1 = ComputeFileHash(file, GetSHA1Digest());
//   HashSet all;
//   ComputeFileHashes(file, HashAlgorithmSet(DigestNID::SHA1, DigestNID::SHA256), all);
//   all.Find(DigestNID::SHA256)->GetHashValue();
//
// File errors and the digest's own exceptions reach the caller.
#include <cstdint>

#include "crypto/digests/HashValue.h"
#include "foundation/system/Interruptor.h"
#include "platform/locations/FileLocation.h"

// The digest of the whole file; the interruptor, when given, is asked
// between chunks (StopRequest).
OpenSSLHashValue ComputeFileHash(const FileLocation& file, const EVP_MD* digest, Interruptor* interruptor = nullptr);
// The digest of the bytes from first up to, not including, last.
OpenSSLHashValue ComputeFileRangeHash(const FileLocation& file, const EVP_MD* digest, std::uint64_t first,
                                      std::uint64_t last);
// Sets the HashSet up for the algorithms and feeds it the whole file in one
// pass; afterwards HashSet::Find gives each digest.
void ComputeFileHashes(const FileLocation& file, const HashAlgorithmSet& algorithms, HashSet& hashes);

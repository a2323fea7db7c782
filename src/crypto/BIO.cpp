/*
 * Wraps the crypto library's stream calls so that each failure becomes an exception and each new
 * stream has an owner.
 */
#include "crypto/BIO.h"

#include <openssl/evp.h>

#include <limits>

BIOPtr NewBIO(const BIO_METHOD* method) {
  BIO* bio = BIO_new(method);
  if (bio == nullptr) throw NewBIOFailed();
  return BIOPtr(bio);
}

BIOPtr NewDigestBIO(const EVP_MD* digest) {
  BIO* bio = BIO_new(BIO_f_md());
  if (bio == nullptr) throw NewBIOFailed();
  // Owned before the digest is set, so the throw below still frees the stream.
  BIOPtr owner(bio);
  if (digest == nullptr || BIO_set_md(bio, digest) <= 0) throw NewDigestBIOFailed();
  return owner;
}

// Ownership leaves the BIOPtr here, so from now on the chain's own release must free the stream.
void PushBIO(BIO* chain, BIOPtr stream) { BIO_push(chain, stream.release()); }

void WriteBIO(BIO* bio, const std::uint8_t* begin, const std::uint8_t* end) {
  while (begin < end) {
    // One library call takes at most an int's worth of bytes.
    const std::size_t left = static_cast<std::size_t>(end - begin);
    const int n = left > static_cast<std::size_t>(std::numeric_limits<int>::max())
                      ? std::numeric_limits<int>::max()
                      : static_cast<int>(left);
    // A short write counts as failure too; nothing is retried.
    if (bio == nullptr || BIO_write(bio, begin, n) != n) throw BIOWriteFailed();
    begin += n;
  }
}

void FlushBIO(BIO* bio) {
  if (bio == nullptr || BIO_flush(bio) < 1) throw FlushBIOFailed();
}

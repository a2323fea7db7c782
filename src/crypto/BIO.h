#pragma once
// Owners and calls for the crypto library's I/O streams (BIO). Each failing
// call throws its own OpenSSLError subclass.
#include <openssl/bio.h>

#include <cstdint>
#include <memory>

#include "crypto/OpenSSLError.h"

VLT_DECLARE_EXCEPTION(NewBIOFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(NewDigestBIOFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(BIOWriteFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(FlushBIOFailed, OpenSSLError);

// Releases one stream; nothing for null.
struct FreeBIO {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
// Releases a stream and every stream chained behind it; nothing for null.
struct FreeBIOChain {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BIOPtr = std::unique_ptr<BIO, FreeBIO>;
using BIOChainPtr = std::unique_ptr<BIO, FreeBIOChain>;

// A new stream of the method; NewBIOFailed when the library gives none.
BIOPtr NewBIO(const BIO_METHOD* method);
// A digest stream set to the digest; NewDigestBIOFailed when it refuses it.
BIOPtr NewDigestBIO(const EVP_MD* digest);
// Appends a stream behind the chain's last one; the chain takes it over.
void PushBIO(BIO* chain, BIOPtr stream);
// One library write of the range (nothing for an empty one); BIOWriteFailed.
void WriteBIO(BIO* bio, const std::uint8_t* begin, const std::uint8_t* end);
// FlushBIOFailed when the flush reports failure.
void FlushBIO(BIO* bio);

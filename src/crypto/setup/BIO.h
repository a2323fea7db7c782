#pragma once
// Owners and calls for the crypto library's I/O streams (BIO), and adapters
// that let the library read from a DataReader and write into a
// DataReceiver, so PEM, DER and PKCS#7 data flow straight between the library
// and the system's streams. Each failing call throws its own OpenSSLError
// subclass.
//
//   BIOPtr out = NewDataWriterBIO(receiver);    // library writes -> receiver
//   BIOPtr in = NewDataReaderBIO(reader);       // library reads <- reader
//
// An adapter never begins, ends or closes the stream behind it, and never
// lets the stream's exception into the library: a throwing stream turns into
// the library's failure result, and the library call that used the BIO fails
// with its own error.
#include <cstdint>
#include <memory>

#include "crypto/setup/CryptoOwners.h"
#include "crypto/setup/OpenSSLError.h"
#include "foundation/streams/ByteStreams.h"
#include "platform/locations/FileLocation.h"

VLT_DECLARE_EXCEPTION(NewBIOFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(NewDigestBIOFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(NewWritingBIOFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(NewReadingBIOFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(BIOReadFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(BIOWriteFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(FlushBIOFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(BIO_read_filenameFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(BIO_write_filenameFailed, OpenSSLError);

// Releases one stream; nothing for null.
struct FreeBIO {
  void operator()(BIO* bio) const noexcept;
};
// Releases a stream and every stream chained behind it; nothing for null.
struct FreeBIOChain {
  void operator()(BIO* bio) const noexcept;
};
using BIOPtr = std::unique_ptr<BIO, FreeBIO>;
using BIOChainPtr = std::unique_ptr<BIO, FreeBIOChain>;

// A new stream of the method; NewBIOFailed when the library gives none.
BIOPtr NewBIO(const BIO_METHOD* method);
// A new read-write memory stream.
BIOPtr NewMemoryBIO();
// A read-only stream over the bytes (none for an empty or reversed range);
// the bytes must outlive it.
BIOPtr NewMemoryReadingBIO(ByteRange bytes);
// A digest stream set to the digest; NewDigestBIOFailed when it refuses it.
BIOPtr NewDigestBIO(const EVP_MD* digest);
// A null sink: everything written is dropped.
BIOPtr NewNullBIO();
// A stream whose writes go to the receiver's Receive, each in one call.
BIOPtr NewDataWriterBIO(DataReceiver& receiver);
// A stream whose reads take what one Read of the reader yields.
BIOPtr NewDataReaderBIO(DataReader& reader);
// File streams on a location's path; BIO_read_filenameFailed or
// BIO_write_filenameFailed when the file cannot be opened. Writing creates or
// truncates the file.
BIOPtr OpenFileBIOForReading(const FileLocation& location);
BIOPtr OpenFileBIOForWriting(const FileLocation& location);

// Appends a stream behind the chain's last one; the chain takes it over.
void PushBIO(BIO* chain, BIOPtr stream);
// Detaches the chain's first stream and hands it back alone; the holder keeps
// the rest (null when the first stream was the only one). Nothing for null.
BIOChainPtr PopBIO(BIOChainPtr& holder);
// One library read into the cursor's free space, advancing it; nothing when
// the free space is empty. BIOReadFailed when the read gives 0 or less.
void ReadBIO(BIO* bio, ByteCursor& cursor);
// The range written (nothing for an empty one); BIOWriteFailed.
void WriteBIO(BIO* bio, const std::uint8_t* begin, const std::uint8_t* end);
inline void WriteBIO(BIO* bio, ByteRange bytes) { WriteBIO(bio, bytes.begin, bytes.end); }
// FlushBIOFailed when the flush reports failure.
void FlushBIO(BIO* bio);

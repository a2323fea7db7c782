#pragma once
// Certificate stacks: chains (leaf first, each certificate followed by its
// issuer), candidate signers and trusted sets. A stack holds one reference
// to each of its certificates; every push takes a new one, so the caller
// keeps its own. Also the relay's own ASN.1 form of a stack, X509Stack
// ([1] IMPLICIT SET OF Certificate), and reading and writing PEM files.
//
//   X509StackPtr chain = NewX509Stack();
//   X509Stack::Push(chain.get(), leaf);
//   X509StackPtr all = ReadPEMCertificatesFile(location);
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "crypto/setup/CryptoOwners.h"
#include "crypto/setup/OpenSSLError.h"
#include "foundation/streams/ByteStreams.h"
#include "platform/locations/FileLocation.h"

struct stack_st_X509;

VLT_DECLARE_EXCEPTION(CreateX509StackFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(PushX509Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(PopX509Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(FindIssuerCertificateFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(InvalidIndexForX509Stack, OpenSSLError);
VLT_DECLARE_EXCEPTION(GetCertAsStrongRefAtFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(ReadX509StackFailed, OpenSSLError);

// Releases every certificate's reference, then the stack; nothing for null.
struct FreeX509Stack {
  void operator()(stack_st_X509* stack) const noexcept;
};
using X509StackPtr = std::unique_ptr<stack_st_X509, FreeX509Stack>;

X509StackPtr NewX509Stack();

namespace X509Stack {
// Pushes a new reference at the end; on failure no reference is left behind.
void Push(stack_st_X509* stack, X509* certificate);
// Push of every non-null certificate of `other` (null: nothing).
void PushAll(stack_st_X509* stack, stack_st_X509* other);
// False, without pushing, when an equal certificate (hash and encoding) is
// already there.
bool PushIfAbsent(stack_st_X509* stack, X509* certificate);
}  // namespace X509Stack

X509StackPtr CopyX509Stack(stack_st_X509* stack);
// a then b; duplicates stay.
X509StackPtr ConcatenateX509Stacks(stack_st_X509* a, stack_st_X509* b);
// The distinct certificates of a and b (either may be null), in ascending
// order of the library's certificate comparison.
X509StackPtr UnionX509Stacks(stack_st_X509* a, stack_st_X509* b);
// Removes the last certificate and hands its reference to the caller.
X509Ptr PopX509(X509StackPtr& stack);
// The certificate at the index with a new reference.
X509Ptr GetCertAsStrongRefAt(stack_st_X509* stack, int index);
// The first certificate of the stack that issued `certificate` (borrowed
// from the stack).
X509* FindIssuerCertificate(stack_st_X509* stack, X509* certificate);

// The X509Stack encoding: 0xA1, the length, then the certificates in
// ascending order of their encodings.
std::uint32_t X509StackEncodedSize(stack_st_X509* stack);
// Encodes at `cursor` and advances it; RequirementFailure, with nothing
// written, when the range is shorter than the encoding.
void WriteX509Stack(std::uint8_t*& cursor, std::uint8_t* end, stack_st_X509* stack);
// Decodes one X509Stack value into the stack, which is emptied first and
// stays a valid (empty) stack when the bytes do not decode, or decode to
// certificates whose encoding would not read back. The certificates taken
// are those of the value's own encoding, the bytes WriteX509Stack writes.
void ReadX509Stack(ByteRange bytes, stack_st_X509* stack);
// Every PEM certificate of the stream; PEMReadX509Failed when it has none.
X509StackPtr ReadX509StackPEM(BIO* stream);

// PEM text and files. The readers throw OpenSSLNotInitialized before the
// crypto set-up has finished.
X509Ptr ReadPEMCertificateString(const std::string& text);
X509Ptr ReadPEMCertificateBytes(ByteRange bytes);
X509Ptr ReadPEMCertificateFile(const FileLocation& location);
// Whether ReadPEMCertificateFile would succeed; every failure is false.
bool IsPEMCertificateFile(const FileLocation& location) noexcept;
X509StackPtr ReadPEMCertificatesFile(const FileLocation& location);
// One certificate per file, in the set's order; the first failure propagates.
X509StackPtr ReadPEMCertificateFiles(const std::set<FileLocation>& locations);
void WritePEMCertificateFile(X509* certificate, const FileLocation& location);
// Each certificate's PEM block followed by one line feed.
void WritePEMCertificatesFile(stack_st_X509* stack, const FileLocation& location);

// The ASN.1 item functions of X509Stack.
stack_st_X509* d2i_X509Stack(stack_st_X509** reuse, const unsigned char** in, long length);
int i2d_X509Stack(const stack_st_X509* stack, unsigned char** out);
stack_st_X509* X509Stack_new();
void X509Stack_free(stack_st_X509* stack);
const ASN1_ITEM* X509Stack_it();

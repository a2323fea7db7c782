#include "crypto/x509/CertificateStacks.h"

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <map>
#include <utility>
#include <vector>

#include "crypto/setup/BIO.h"
#include "crypto/x509/Certificates.h"
#include "crypto/x509/ReencodedStacks.h"
#include "crypto/setup/CryptoSetup.h"

// X509Stack ::= [1] IMPLICIT SET OF Certificate. The library writes a SET OF
// in ascending order of the element encodings, as DER requires.
ASN1_ITEM_TEMPLATE(X509Stack) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SET_OF | ASN1_TFLG_IMPTAG | ASN1_TFLG_CONTEXT, 1,
                                                      X509_stack, X509)
ASN1_ITEM_TEMPLATE_END(X509Stack)

stack_st_X509* d2i_X509Stack(stack_st_X509** reuse, const unsigned char** in, long length) {
  return reinterpret_cast<stack_st_X509*>(
      ASN1_item_d2i(reinterpret_cast<ASN1_VALUE**>(reuse), in, length, ASN1_ITEM_rptr(X509Stack)));
}
int i2d_X509Stack(const stack_st_X509* stack, unsigned char** out) {
  return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(stack), out, ASN1_ITEM_rptr(X509Stack));
}
stack_st_X509* X509Stack_new() { return reinterpret_cast<stack_st_X509*>(ASN1_item_new(ASN1_ITEM_rptr(X509Stack))); }
void X509Stack_free(stack_st_X509* stack) {
  ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(stack), ASN1_ITEM_rptr(X509Stack));
}

void FreeX509Stack::operator()(stack_st_X509* stack) const noexcept { sk_X509_pop_free(stack, X509_free); }

X509StackPtr NewX509Stack() {
  X509StackPtr stack(sk_X509_new_null());
  if (!stack) throw CreateX509StackFailed();
  return stack;
}

namespace X509Stack {

void Push(stack_st_X509* stack, X509* certificate) {
  if (certificate == nullptr || X509_up_ref(certificate) != 1) throw PushX509Failed();
  if (sk_X509_push(stack, certificate) <= 0) {
    X509_free(certificate);
    throw PushX509Failed();
  }
}

void PushAll(stack_st_X509* stack, stack_st_X509* other) {
  if (other == nullptr) return;
  for (int i = 0; i < sk_X509_num(other); ++i)
    if (X509* c = sk_X509_value(other, i)) Push(stack, c);
}

bool PushIfAbsent(stack_st_X509* stack, X509* certificate) {
  for (int i = 0; i < sk_X509_num(stack); ++i)
    if (X509_cmp(sk_X509_value(stack, i), certificate) == 0) return false;
  Push(stack, certificate);
  return true;
}

}  // namespace X509Stack

X509StackPtr CopyX509Stack(stack_st_X509* stack) {
  X509StackPtr copy = NewX509Stack();
  X509Stack::PushAll(copy.get(), stack);
  return copy;
}

X509StackPtr ConcatenateX509Stacks(stack_st_X509* a, stack_st_X509* b) {
  X509StackPtr result = CopyX509Stack(a);
  X509Stack::PushAll(result.get(), b);
  return result;
}

X509StackPtr UnionX509Stacks(stack_st_X509* a, stack_st_X509* b) {
  struct Less {
    bool operator()(X509* x, X509* y) const { return X509_cmp(x, y) < 0; }
  };
  std::set<X509*, Less> collected;
  for (stack_st_X509* s : {a, b}) {
    if (s == nullptr) continue;
    for (int i = 0; i < sk_X509_num(s); ++i)
      if (X509* c = sk_X509_value(s, i)) collected.insert(c);
  }
  X509StackPtr result = NewX509Stack();
  for (X509* c : collected) X509Stack::Push(result.get(), c);
  return result;
}

X509Ptr PopX509(X509StackPtr& stack) {
  if (!stack || sk_X509_num(stack.get()) <= 0) throw PopX509Failed();
  return X509Ptr(sk_X509_pop(stack.get()));
}

X509Ptr GetCertAsStrongRefAt(stack_st_X509* stack, int index) {
  if (index < 0 || index >= sk_X509_num(stack)) throw InvalidIndexForX509Stack();
  X509* certificate = sk_X509_value(stack, index);
  if (certificate == nullptr || X509_up_ref(certificate) != 1) throw GetCertAsStrongRefAtFailed();
  return X509Ptr(certificate);
}

X509* FindIssuerCertificate(stack_st_X509* stack, X509* certificate) {
  if (stack == nullptr || certificate == nullptr) throw FindIssuerCertificateFailed();
  for (int i = 0; i < sk_X509_num(stack); ++i) {
    X509* candidate = sk_X509_value(stack, i);
    if (candidate != nullptr && X509_check_issued(candidate, certificate) == X509_V_OK) return candidate;
  }
  throw FindIssuerCertificateFailed();
}

std::uint32_t X509StackEncodedSize(stack_st_X509* stack) {
  int n = i2d_X509Stack(stack, nullptr);
  return n > 0 ? static_cast<std::uint32_t>(n) : 0;
}

void WriteX509Stack(std::uint8_t*& cursor, std::uint8_t* end, stack_st_X509* stack) {
  std::uint32_t size = X509StackEncodedSize(stack);
  // The encoder writes the whole value or nothing; it must never run past
  // the caller's range.
  VLT_REQUIRE(size > 0 && cursor <= end && static_cast<std::uint64_t>(end - cursor) >= size);
  i2d_X509Stack(stack, &cursor);
}

void ReadX509Stack(ByteRange bytes, stack_st_X509* stack) {
  while (sk_X509_num(stack) > 0) X509_free(sk_X509_pop(stack));
  long length = bytes.end > bytes.begin ? static_cast<long>(static_cast<std::int32_t>(bytes.end - bytes.begin)) : 0;
  // Decoded into a stack of its own: the library frees the stack it was
  // decoding into when the bytes turn out bad.
  const unsigned char* p = bytes.begin;
  X509StackPtr decoded(d2i_X509Stack(nullptr, &p, length));
  if (!decoded) throw ReadX509StackFailed();
  // What WriteX509Stack writes of the stack taken must read back.
  decoded = RereadFromOwnEncoding(decoded, i2d_X509Stack, d2i_X509Stack);
  if (!decoded) throw ReadX509StackFailed();
  while (sk_X509_num(decoded.get()) > 0) {
    X509* c = sk_X509_shift(decoded.get());
    if (sk_X509_push(stack, c) <= 0) {
      X509_free(c);
      while (sk_X509_num(stack) > 0) X509_free(sk_X509_pop(stack));
      throw ReadX509StackFailed();
    }
  }
}

X509StackPtr ReadX509StackPEM(BIO* stream) {
  X509StackPtr stack = NewX509Stack();
  X509Ptr first = PEMReadX509(stream);
  X509Stack::Push(stack.get(), first.get());
  while (BIO_eof(stream) == 0) {
    X509Ptr next = PEMReadX509OrNull(stream);
    if (!next) break;
    X509Stack::Push(stack.get(), next.get());
  }
  // The reader that stopped on "no more blocks" leaves that note queued.
  ERR_clear_error();
  return stack;
}

X509Ptr ReadPEMCertificateString(const std::string& text) {
  return ReadPEMCertificateBytes(ByteRange(std::string_view(text)));
}

X509Ptr ReadPEMCertificateBytes(ByteRange bytes) {
  CheckOpenSSLInitialized();
  BIOPtr stream = NewMemoryReadingBIO(bytes);
  return PEMReadX509(stream.get());
}

X509Ptr ReadPEMCertificateFile(const FileLocation& location) {
  CheckOpenSSLInitialized();
  BIOPtr stream = OpenFileBIOForReading(location);
  return PEMReadX509(stream.get());
}

bool IsPEMCertificateFile(const FileLocation& location) noexcept {
  try {
    return ReadPEMCertificateFile(location) != nullptr;
  } catch (...) {
    return false;
  }
}

X509StackPtr ReadPEMCertificatesFile(const FileLocation& location) {
  CheckOpenSSLInitialized();
  BIOPtr stream = OpenFileBIOForReading(location);
  return ReadX509StackPEM(stream.get());
}

X509StackPtr ReadPEMCertificateFiles(const std::set<FileLocation>& locations) {
  X509StackPtr stack = NewX509Stack();
  for (const auto& location : locations) {
    X509Ptr certificate = ReadPEMCertificateFile(location);
    X509Stack::Push(stack.get(), certificate.get());
  }
  return stack;
}

void WritePEMCertificateFile(X509* certificate, const FileLocation& location) {
  BIOPtr stream = OpenFileBIOForWriting(location);
  PEMWriteX509(stream.get(), certificate);
}

void WritePEMCertificatesFile(stack_st_X509* stack, const FileLocation& location) {
  BIOPtr stream = OpenFileBIOForWriting(location);
  for (int i = 0; i < sk_X509_num(stack); ++i) {
    PEMWriteX509(stream.get(), sk_X509_value(stack, i));
    BIO_write(stream.get(), "\n", 1);
  }
}

#pragma once
// Taking a decoded stack of signed objects (certificates, revocation lists)
// only in a form whose encoding reads back.
//
//   decoded = RereadFromOwnEncoding(decoded, i2d_X509Stack, d2i_X509Stack);
//   if (!decoded) throw ReadX509StackFailed();
//
// A signed object's body is written back as it was read, but the rest (its
// outer signature algorithm and the signature) is encoded again from what was
// decoded, and some forms the decoder takes come out as bytes it refuses:
// signature parameters given as a constructed end-of-contents (20 00) are
// written as an end-of-contents marker (00 00). A reader that kept the stack
// it decoded would hand out something whose written form fails to load. It
// takes the stack decoded from that stack's own encoding instead, so what is
// written of it always reads back, and refuses a stack whose encoding does
// not. Bytes the relay wrote are that encoding already and read as before.
#include <openssl/crypto.h>

// The stack decoded from the encoding of `decoded`, or null when that
// encoding cannot be made or does not decode.
template <class StackPtr, class Stack>
StackPtr RereadFromOwnEncoding(const StackPtr& decoded, int (*encode)(const Stack*, unsigned char**),
                               Stack* (*decode)(Stack**, const unsigned char**, long)) {
  unsigned char* der = nullptr;
  const int n = encode(decoded.get(), &der);
  const unsigned char* cursor = der;
  StackPtr reread(n > 0 ? decode(nullptr, &cursor, n) : nullptr);
  OPENSSL_free(der);
  return reread;
}

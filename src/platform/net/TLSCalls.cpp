#include "platform/net/TLSCalls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/net/SocketCalls.h"

namespace {

int ClampedLength(std::uint64_t length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

// The peer ended the connection without a close notify. The library reports
// it as a protocol failure; for the server it is a closed connection like any
// other, not a fault to report.
bool IsUnexpectedEOF() {
  const unsigned long code = ERR_peek_error();
  return code != 0 && ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

template <class FailedCall>
void CheckTLSResult(SSL* ssl, int result) {
  // errno first: the library calls below may change it.
  const int savedErrno = errno;
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return;
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() != 0) {
        if (IsUnexpectedEOF()) break;
        throw FailedCall();
      }
      // An end of file without a queued error and without errno is the peer
      // going away, not a failure whose text would be "Success".
      if (savedErrno == 0) break;
      RaiseSocketError(savedErrno);
    case SSL_ERROR_ZERO_RETURN:
      break;
    default:
      if (IsUnexpectedEOF()) break;
      throw FailedCall();
  }
  ERR_clear_error();
  throw SocketClosedError();
}

constexpr unsigned char kCustomCAUsed[] = {'C', 'u', 's', 't', 'o', 'm', ' ', 'C', 'A', ' ', 'U', 's', 'e', 'd'};
constexpr unsigned char kCustomCANotUsed[] = {'C', 'u', 's', 't', 'o', 'm', ' ', 'C', 'A', ' ',
                                              'N', 'o', 't', ' ', 'U', 's', 'e', 'd'};

bool DataIs(const unsigned char* data, std::size_t length, const unsigned char* text, std::size_t textLength) {
  return length == textLength && std::memcmp(data, text, textLength) == 0;
}

}  // namespace

SSL* SSLNew(SSL_CTX* context) {
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) throw SSL_new_Failed();
  return ssl;
}

void SSLSetFd(SSL* ssl, int fd) {
  if (SSL_set_fd(ssl, fd) == 0) throw SSL_set_fd_Failed();
}

void SSLAccept(SSL* ssl) {
  ERR_clear_error();
  errno = 0;
  const int result = SSL_accept(ssl);
  CheckTLSResult<SSL_accept_Failed>(ssl, result);
}

std::uint64_t SSLRead(SSL* ssl, ByteCursor& range) {
  ERR_clear_error();
  errno = 0;
  const int n = SSL_read(ssl, range.current, ClampedLength(range.Remaining()));
  CheckTLSResult<SSL_read_Failed>(ssl, n);
  if (n <= 0) return 0;
  range.current += n;
  return static_cast<std::uint64_t>(n);
}

std::uint64_t SSLPeek(SSL* ssl, ByteCursor& range) {
  ERR_clear_error();
  errno = 0;
  const int n = SSL_peek(ssl, range.current, ClampedLength(range.Remaining()));
  CheckTLSResult<SSL_peek_Failed>(ssl, n);
  if (n <= 0) return 0;
  range.current += n;
  return static_cast<std::uint64_t>(n);
}

std::uint64_t SSLWrite(SSL* ssl, ByteRange& range) {
  ERR_clear_error();
  errno = 0;
  const int n = SSL_write(ssl, range.begin, ClampedLength(range.Length()));
  CheckTLSResult<SSL_write_Failed>(ssl, n);
  if (n <= 0) return 0;
  range.begin += n;
  return static_cast<std::uint64_t>(n);
}

void SSLFree(SSL* ssl) { SSL_free(ssl); }

void SSLCtxSetCustomCAExtension(SSL_CTX* context) {
  // Ask once per connection; no certificate, or one that fails verification,
  // still completes the handshake.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, SSLVerifyAcceptAll);
  // Without an add callback the server never sends the extension; it only
  // checks the ClientHello (and, under TLS 1.3, the client's Certificate).
  const unsigned int contexts = SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_2_SERVER_HELLO | SSL_EXT_TLS1_3_SERVER_HELLO |
                                SSL_EXT_TLS1_3_ENCRYPTED_EXTENSIONS | SSL_EXT_TLS1_3_CERTIFICATE |
                                SSL_EXT_TLS1_3_NEW_SESSION_TICKET;
  static_assert(contexts == 0x3780, "the marker's message contexts");
  (void)SSL_CTX_add_custom_ext(context, CustomCAExtensionType, contexts, nullptr, nullptr, nullptr,
                               SSLParseCustomCAExtension, nullptr);
}

int SSLVerifyAcceptAll(int /*preverified*/, X509_STORE_CTX* /*store*/) { return 1; }

int SSLParseCustomCAExtension(SSL* /*ssl*/, unsigned int extensionType, unsigned int /*context*/,
                              const unsigned char* data, std::size_t length, X509* /*certificate*/,
                              std::size_t /*chainIndex*/, int* alert, void* /*parseArgument*/) {
  if (extensionType != CustomCAExtensionType) {
    *alert = SSL_AD_ILLEGAL_PARAMETER;
    return -1;
  }
  if (DataIs(data, length, kCustomCAUsed, sizeof kCustomCAUsed) ||
      DataIs(data, length, kCustomCANotUsed, sizeof kCustomCANotUsed)) {
    return 1;
  }
  *alert = SSL_AD_DECODE_ERROR;
  return -1;
}

#pragma once
// The TLS library calls of the socket layer, one exception class per failing
// call, and the client-certificate and custom CA marker options of a TLS
// server context.
//
// Each call (but SSLNew and SSLSetFd) clears the thread's TLS error queue
// first, so the queue read after a failure holds this call's reasons only.
// After a call, the library's verdict decides:
//   - done, or waiting for more data either way: no error; a read or write
//     that moved nothing returns 0 (the descriptors are non-blocking);
//   - the peer ended the connection, with or without a close notify:
//     SocketClosedError;
//   - a system call failed with an empty error queue: the errno's socket
//     exception (SocketCalls.h);
//   - anything else: the failing call's own class, whose text is the queue.
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/OpenSSLError.h"

VLT_DECLARE_EXCEPTION(SSL_new_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SSL_set_fd_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SSL_accept_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SSL_read_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SSL_peek_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SSL_write_Failed, OpenSSLError);

// The TLS extension type by which a client tells whether it uses a custom CA.
inline constexpr unsigned CustomCAExtensionType = 0xFF00;

// A new TLS object for the context, owned by the caller (SSLFree).
SSL* SSLNew(SSL_CTX* context);
void SSLSetFd(SSL* ssl, int fd);
// The server side of the handshake; on a non-blocking descriptor it may end
// later, inside the first reads.
void SSLAccept(SSL* ssl);
// Read (or peek) into [current, end) of the cursor, advancing current.
std::uint64_t SSLRead(SSL* ssl, ByteCursor& range);
std::uint64_t SSLPeek(SSL* ssl, ByteCursor& range);
// Write from the range, advancing its begin.
std::uint64_t SSLWrite(SSL* ssl, ByteRange& range);
// Null does nothing.
void SSLFree(SSL* ssl);

// Makes a server context ask every client for a certificate once per
// connection, accept any certificate or none, and check the custom CA marker
// extension when a client sends it (the server never sends it). Call it after
// the certificate, the key and the other options are set. Raises nothing.
//
// Caveat: a peer certificate on such a connection is not an identity. Ask
// Socket::PeerCertificateVerifyResult before trusting one.
void SSLCtxSetCustomCAExtension(SSL_CTX* context);
// The verify callback of such contexts: 1 (accept) whatever the verdict. The
// library still records the chain's verdict on the connection.
int SSLVerifyAcceptAll(int preverified, X509_STORE_CTX* store);
// The parse callback of the marker extension: accepts exactly "Custom CA Used"
// or "Custom CA Not Used"; anything else ends the handshake with alert 50
// (decode_error), and an unexpected extension type with alert 47.
int SSLParseCustomCAExtension(SSL* ssl, unsigned int extensionType, unsigned int context,
                              const unsigned char* data, std::size_t length, X509* certificate,
                              std::size_t chainIndex, int* alert, void* parseArgument);

#include "NetworkTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace nettest {

void OpenSSLDeleter::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void OpenSSLDeleter::operator()(X509* p) const { X509_free(p); }
void OpenSSLDeleter::operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
void OpenSSLDeleter::operator()(SSL* p) const { SSL_free(p); }

namespace {

void Require(bool ok, const char* what) {
  if (!ok) {
    ERR_clear_error();
    throw std::runtime_error(what);
  }
}

// The client's marker: the data is the extension's content, sent in the ClientHello.
int AddMarker(SSL*, unsigned int, unsigned int, const unsigned char** out, size_t* outlen, X509*, size_t, int*,
              void* addArgument) {
  const auto* marker = static_cast<const std::string*>(addArgument);
  *out = reinterpret_cast<const unsigned char*>(marker->data());
  *outlen = marker->size();
  return 1;
}

}  // namespace

Identity MakeSelfSignedIdentity(const std::string& commonName) {
  Identity identity;
  identity.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Require(identity.key != nullptr, "key generation");
  identity.certificate.reset(X509_new());
  X509* cert = identity.certificate.get();
  Require(cert != nullptr, "X509_new");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, identity.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  Require(X509_sign(cert, identity.key.get(), EVP_sha256()) > 0, "X509_sign");
  return identity;
}

ContextPtr MakeServerContext(const Identity& identity) {
  ContextPtr context(SSL_CTX_new(TLS_server_method()));
  Require(context != nullptr, "SSL_CTX_new");
  Require(SSL_CTX_use_certificate(context.get(), identity.certificate.get()) == 1, "certificate");
  Require(SSL_CTX_use_PrivateKey(context.get(), identity.key.get()) == 1, "key");
  return context;
}

LoopbackClient::LoopbackClient(unsigned short port, bool ipv6) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  Require(fd_ != -1, "socket");
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd_);
    throw std::runtime_error("connect");
  }
}

LoopbackClient::~LoopbackClient() {
  ssl_.reset();
  if (fd_ != -1) ::close(fd_);
}

void LoopbackClient::SendPlain(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    Require(n > 0, "send");
    sent += static_cast<std::size_t>(n);
  }
}

std::string LoopbackClient::ReceivePlain(std::size_t count) {
  std::string out;
  char buffer[4096];
  while (out.size() < count) {
    const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

bool LoopbackClient::Handshake(const TLSOptions& options) {
  context_.reset(SSL_CTX_new(TLS_client_method()));
  Require(context_ != nullptr, "SSL_CTX_new");
  if (options.maxVersion) SSL_CTX_set_max_proto_version(context_.get(), options.maxVersion);
  // The tests' server certificates are self-signed: the client checks nothing.
  SSL_CTX_set_verify(context_.get(), SSL_VERIFY_NONE, nullptr);
  if (options.customCAMarker) {
    marker_ = *options.customCAMarker;
    Require(SSL_CTX_add_custom_ext(context_.get(), 0xFF00, SSL_EXT_CLIENT_HELLO, AddMarker, nullptr, &marker_,
                                   nullptr, nullptr) == 1,
            "SSL_CTX_add_custom_ext");
  }
  if (options.clientIdentity) {
    Require(SSL_CTX_use_certificate(context_.get(), options.clientIdentity->certificate.get()) == 1, "certificate");
    Require(SSL_CTX_use_PrivateKey(context_.get(), options.clientIdentity->key.get()) == 1, "key");
  }
  ssl_.reset(SSL_new(context_.get()));
  Require(ssl_ != nullptr, "SSL_new");
  SSL_set_fd(ssl_.get(), fd_);
  ERR_clear_error();
  if (SSL_connect(ssl_.get()) == 1) return true;
  failureReason_ = ERR_GET_REASON(ERR_peek_error());
  ERR_clear_error();
  return false;
}

void LoopbackClient::SendTLS(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const int n = SSL_write(ssl_.get(), bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    Require(n > 0, "SSL_write");
    sent += static_cast<std::size_t>(n);
  }
}

std::string LoopbackClient::ReceiveTLS(std::size_t count) {
  std::string out;
  char buffer[4096];
  while (out.size() < count) {
    const int n = SSL_read(ssl_.get(), buffer, static_cast<int>(std::min(sizeof buffer, count - out.size())));
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ERR_clear_error();
  return out;
}

void LoopbackClient::CloseNotify() {
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

void LoopbackClient::CloseDescriptor() {
  ssl_.reset();
  ::close(fd_);
  fd_ = -1;
}

void CapturedLog::Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool) {
  Line line{std::string(AsStringView(category)), std::string(AsStringView(message))};
  {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(line);
  }
  if (onLine) onLine(line);
}

std::vector<CapturedLog::Line> CapturedLog::Lines() {
  std::lock_guard<std::mutex> hold(mutex_);
  return lines_;
}

std::vector<std::string> CapturedLog::Messages(const std::string& category) {
  std::vector<std::string> out;
  for (const Line& line : Lines()) {
    if (line.category == category) out.push_back(line.message);
  }
  return out;
}

LogCapture::LogCapture() : log_(std::make_shared<CapturedLog>()), previous_(InstallLogSink(log_)) {}
LogCapture::~LogCapture() { InstallLogSink(previous_); }

}  // namespace nettest

// A client's persistent connection on the real VLTRelay: the registration
// answer says the client may open one, its take-over request over HTTPS is
// answered with the heartbeat interval, and from then on its messages and
// the keep-alives arrive on that connection instead of by UDP; once the
// client has gone, its messages go by UDP again.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <string>
#include <vector>

#include "HTTPExchange.h"
#include "ProcessSupport.h"
#include "RelayProcess.h"
#include "RelayTestSupport.h"
#include "StandInParent.h"
#include "notifications/NotificationTestSupport.h"
#include "sites/archives/ZlibFilters.h"
#include "support/TestSupport.h"

namespace persistent_client_end_to_end_test {

namespace {

using namespace relaytest;
using notifytest::Bytes;

std::uint32_t BigEndianAt(const Bytes& d, std::size_t at) {
  return std::uint32_t{d[at]} << 24 | std::uint32_t{d[at + 1]} << 16 | std::uint32_t{d[at + 2]} << 8 | d[at + 3];
}

// A TLS connection the test keeps open, as a client holding its persistent
// connection does.
class HeldTLSClient {
 public:
  HeldTLSClient(int port, const char* source, const std::string& certificate, const std::string& key)
      : context_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free), ssl_(nullptr, SSL_free) {
    fd_ = ConnectLoopback(port, source);
    if (fd_ < 0) return;
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_use_certificate_file(context_.get(), certificate.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context_.get(), key.c_str(), SSL_FILETYPE_PEM);
    ssl_.reset(SSL_new(context_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    if (SSL_connect(ssl_.get()) != 1) ssl_.reset();
  }
  ~HeldTLSClient() { Close(); }

  // Sends the request and reads the answer's head (the answer has no body).
  HTTPAnswer Ask(const std::string& request) {
    if (!ssl_) return HTTPAnswer();
    SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size()));
    std::string raw;
    while (raw.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (SSL_read(ssl_.get(), &c, 1) != 1) break;
      raw.push_back(c);
    }
    return ParseAnswer(raw);
  }
  // The next datagram written into the connection; empty after 10 s.
  Bytes NextDatagram() {
    Bytes head = Read(5);
    if (head.size() < 5) return {};
    const bool twoArguments = std::string(head.begin(), head.end()) == "VLT11";
    const Bytes rest = Read(twoArguments ? 20 : 16);
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  }
  void Close() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  Bytes Read(std::size_t size) {
    Bytes out;
    while (out.size() < size && ssl_) {
      if (SSL_pending(ssl_.get()) <= 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) break;
      }
      std::uint8_t buffer[64];
      const int n = SSL_read(ssl_.get(), buffer, static_cast<int>(std::min(sizeof buffer, size - out.size())));
      if (n <= 0) {
        if (SSL_get_error(ssl_.get(), n) == SSL_ERROR_WANT_READ) continue;
        ERR_clear_error();
        break;
      }
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }

  int fd_ = -1;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
};

class PersistentClient : public RelayProcessTest {
 protected:
  // The relay holds the client's certificate files, so it speaks HTTPS to
  // its parent: the stand-in parent does too.
  PersistentClient() : pki_(VLT_TEST_PKI_DIR), parent_("", pki_ + "/client.pem", pki_ + "/client.key") {
    clients_ = notifytest::BindClients({"127.0.0.2"});
    InstallClientCertificates();
    WriteMasthead();
    WriteConfig(Setting("VLTRelay", "Log", "Verbose", "1") +
                Setting("Keystone Server", "ClientRegister", "ParentRelayURL",
                        parent_.URL("/cgi-bin/zodudiveve/clientregister.exe")) +
                "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1]\nvalue = " +
                parent_.URL("/") + "\n" +
                Setting("Keystone Server", "ClientRegister", "UDPMessagePort",
                        clients_.empty() ? "0" : std::to_string(clients_[0]->Port())) +
                Setting("Keystone Server", "ClientRegister", "BatchDelay", "0") +
                Setting("VLTRelay", "PersistentConnection", "Enabled", "1") +
                Setting("VLTRelay", "PersistentConnection", "KeepAliveSeconds", "1"));
  }

  void Notify(std::uint32_t command) {
    const std::string json = R"({"forwarded":[{"command":)" + std::to_string(command) + R"(,"arg1":5,"dest":4711}]})";
    const std::string packed = ZlibCompressText(ByteRange(json));
    const HTTPAnswer posted = PostNotify(port_, packed, "Content-Encoding: deflate\r\n");
    ASSERT_EQ(posted.status, 200) << posted.head;
  }
  std::string Metrics() { return Exchange(port_, GetRequest("/metrics"), false).body; }

  std::string pki_;
  PrivateEnvironment environment_{root_};
  standin::StandInParent parent_;
  std::vector<std::unique_ptr<notifytest::Receiver>> clients_;
};

TEST_F(PersistentClient, MessagesTravelOnTheHeldConnectionUntilTheClientLeaves) {
  ASSERT_EQ(clients_.size(), 1u) << "no port for the loopback client";
  Start();
  const HTTPAnswer registered = Exchange(
      port_, GetRequest("/ClientRegister?RequestType=RegisterMe&Body=4711&SequenceNumber=1&ClientVersion=11.0.1",
                        "x-vlt-persistent-connection: 1\r\nx-vlt-persistent-address: 127.0.0.2\r\n"
                        "x-vlt-persistent-subnet: 127.0.0.0/8\r\n"),
      false, "", "", "127.0.0.2");
  ASSERT_EQ(registered.Header("x-veltro-clientregister-status"), "Success") << registered.head << Log();
  EXPECT_EQ(registered.Header("x-vlt-persistent-connection"), "0") << registered.head;
  const Bytes eligible = clients_[0]->Next();
  ASSERT_GE(eligible.size(), 13u);
  EXPECT_EQ(BigEndianAt(eligible, 9), 25u) << "the client is told by UDP too";

  const std::string takeOver = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nx-vlt-persistent-header: 1\r\n"
                               "x-veltro-zorezazo-computerid: 4711\r\n\r\n";
  // Another machine cannot take the client's channel.
  HeldTLSClient intruder(port_, "127.0.0.3", pki_ + "/client.pem", pki_ + "/client.key");
  EXPECT_EQ(intruder.Ask(takeOver).status, 403);

  HeldTLSClient client(port_, "127.0.0.2", pki_ + "/client.pem", pki_ + "/client.key");
  const HTTPAnswer taken = client.Ask(takeOver);
  ASSERT_EQ(taken.status, 200) << taken.head << Log();
  EXPECT_EQ(taken.Header("x-veltro-persistent-hb-frequency"), "1");
  ASSERT_TRUE(EventuallyTrue(
      [&] { return Metrics().find("veltro_relay_active_persistent_connections 1") != std::string::npos; }))
      << Metrics();

  // The message and the keep-alives (command 27 with the interval) arrive
  // on the connection, the message not by UDP.
  Notify(12);
  bool message = false, keepAlive = false;
  while (!(message && keepAlive)) {
    const Bytes d = client.NextDatagram();
    ASSERT_FALSE(d.empty()) << "message " << message << ", keep-alive " << keepAlive << Log();
    if (BigEndianAt(d, 9) == 12) message = true;
    if (BigEndianAt(d, 9) == 27) {
      keepAlive = true;
      EXPECT_EQ(BigEndianAt(d, 13), 1u);
    }
  }
  for (const Bytes& d : notifytest::DrainToMark(*clients_[0])) EXPECT_NE(BigEndianAt(d, 9), 12u) << "also by UDP";

  // The client has gone: the next message goes by UDP.
  client.Close();
  Notify(4);
  Bytes udp;
  do {
    udp = clients_[0]->Next();
    ASSERT_FALSE(udp.empty()) << Log();
  } while (BigEndianAt(udp, 9) != 4);
  EXPECT_TRUE(EventuallyTrue(
      [&] { return Metrics().find("veltro_relay_active_persistent_connections 0") != std::string::npos; }));
  EXPECT_EQ(Stop(), 0);
}

}  // namespace

}  // namespace persistent_client_end_to_end_test

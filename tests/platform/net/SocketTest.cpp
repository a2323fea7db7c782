// Connected sockets over loopback: plain, TLS and mixed mode, the custom CA
// marker extension, peer certificates, closes, the TLS data reader, the poll
// set and the errno mapping.
#include "platform/net/Socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "NetworkTestSupport.h"
#include "platform/net/ListeningSocket.h"
#include "platform/net/SocketCalls.h"
#include "platform/net/TLSCalls.h"

namespace socket_test {

namespace {

using nettest::LoopbackClient;

// Only a guard against a hung test; nothing waits this long when it passes.
constexpr std::int64_t kGuard = 10000000;

class SocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The relay ignores SIGPIPE process-wide; a TLS write to a closed peer
    // would end the test process otherwise.
    std::signal(SIGPIPE, SIG_IGN);
    serverIdentity_ = new nettest::Identity(nettest::MakeSelfSignedIdentity("relay.test"));
  }
  static void TearDownTestSuite() {
    delete serverIdentity_;
    serverIdentity_ = nullptr;
  }

  void SetUp() override {
    configuration_.PortNumber = 0;
    listener_.emplace(IPAddress::Loopback(0), configuration_);
    port_ = listener_->LocalPort();
  }

  nettest::ContextPtr ServerContext(bool customCA) {
    nettest::ContextPtr context = nettest::MakeServerContext(*serverIdentity_);
    if (customCA) SSLCtxSetCustomCAExtension(context.get());
    return context;
  }

  Socket Accept(SSL_CTX* context, bool mixedMode) {
    configuration_.AllowSSLMixedMode = mixedMode;
    EXPECT_TRUE(WaitForReadable(listener_->Descriptor(), kGuard));
    return listener_->Accept(context);
  }

  // Reads until `count` bytes arrived; the handshake runs inside the reads.
  static std::string ReadAtLeast(Socket& socket, std::size_t count) {
    std::string out;
    std::uint8_t buffer[4096];
    while (out.size() < count) {
      if (!socket.HasPendingTLSData() && !WaitForReadable(socket.Descriptor(), kGuard)) {
        ADD_FAILURE() << "no data within the guard time";
        break;
      }
      ByteCursor cursor(buffer, buffer + std::min(sizeof buffer, count - out.size()));
      socket.Read(cursor);
      out.append(reinterpret_cast<char*>(buffer), cursor.Used());
    }
    return out;
  }

  static void SendAll(Socket& socket, const std::string& text) {
    ByteRange range(text);
    while (!range.IsEmpty()) {
      if (socket.Send(range) == 0) {
        ASSERT_TRUE(WaitForWritable(socket.Descriptor(), kGuard));
      }
    }
  }

  static nettest::Identity* serverIdentity_;
  HTTPServerConfiguration configuration_;
  std::optional<ListeningSocket> listener_;
  std::uint16_t port_ = 0;
};

nettest::Identity* SocketTest::serverIdentity_ = nullptr;

const std::string kRequest = "GET / HTTP/1.0\r\n\r\n";

TEST_F(SocketTest, PlainConnectionReadsWritesAndSeesTheClose) {
  LoopbackClient client(port_);
  Socket socket = Accept(nullptr, false);
  EXPECT_EQ(socket.Peer().ToText().View(), "127.0.0.1");
  EXPECT_FALSE(socket.Peer().IsIPv6());

  client.SendPlain("hello");
  std::uint8_t peeked[5];
  ASSERT_TRUE(WaitForReadable(socket.Descriptor(), kGuard));
  ByteCursor peek(peeked, peeked + sizeof peeked);
  EXPECT_EQ(socket.Peek(peek), 5u);
  EXPECT_EQ(ReadAtLeast(socket, 5), "hello");
  SendAll(socket, "world");
  EXPECT_EQ(client.ReceivePlain(5), "world");
  EXPECT_FALSE(socket.IsTLS());

  ByteCursor empty(peeked, peeked);
  EXPECT_EQ(socket.Read(empty), 0u);

  client.CloseDescriptor();
  EXPECT_THROW(ReadAtLeast(socket, 1), SocketClosedError);
}

// Which clients a TLS port serves in plain text, by the mixed-mode flag.
TEST_F(SocketTest, MixedModeDecidesOnTheFirstByte) {
  struct Case {
    const char* name;
    bool withContext;
    bool mixedMode;
    bool clientSpeaksTLS;
    bool served;  // else the handshake fails on the server
  } cases[] = {
      {"plain port, plain client", false, false, false, true},
      {"mixed mode, plain client", true, true, false, true},
      {"mixed mode, TLS client", true, true, true, true},
      {"TLS only, TLS client", true, false, true, true},
      {"TLS only, plain client", true, false, false, false},
  };
  nettest::ContextPtr context = ServerContext(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackClient client(port_);
    Socket socket = Accept(c.withContext ? context.get() : nullptr, c.mixedMode);
    std::string answer;
    std::thread peer([&] {
      if (c.clientSpeaksTLS) {
        if (!client.Handshake({})) return;
        client.SendTLS(kRequest);
        answer = client.ReceiveTLS(2);
      } else {
        client.SendPlain(kRequest);
        answer = client.ReceivePlain(2);
      }
    });
    if (c.served) {
      EXPECT_EQ(ReadAtLeast(socket, kRequest.size()), kRequest);
      EXPECT_EQ(socket.IsTLS(), c.clientSpeaksTLS);
      SendAll(socket, "OK");
    } else {
      EXPECT_THROW(ReadAtLeast(socket, kRequest.size()), OpenSSLError);
    }
    socket.Close();
    peer.join();
    EXPECT_EQ(answer, c.served ? "OK" : "");
  }
}

TEST_F(SocketTest, MixedModeClientThatSendsNothingIsClosed) {
  nettest::ContextPtr context = ServerContext(false);
  LoopbackClient client(port_);
  Socket socket = Accept(context.get(), true);
  client.CloseDescriptor();
  EXPECT_THROW(ReadAtLeast(socket, 1), SocketClosedError);
}

TEST_F(SocketTest, TLSPeerCloseWithOrWithoutCloseNotify) {
  nettest::ContextPtr context = ServerContext(false);
  for (const bool closeNotify : {true, false}) {
    SCOPED_TRACE(closeNotify ? "close notify" : "TCP close only");
    LoopbackClient client(port_);
    Socket socket = Accept(context.get(), false);
    std::thread peer([&] {
      ASSERT_TRUE(client.Handshake({}));
      client.SendTLS("x");
      EXPECT_EQ(client.ReceiveTLS(1), "y");
    });
    EXPECT_EQ(ReadAtLeast(socket, 1), "x");
    // Nothing ready: a TLS read returns no bytes instead of failing.
    std::uint8_t buffer[16];
    ByteCursor cursor(buffer, buffer + sizeof buffer);
    EXPECT_EQ(socket.Read(cursor), 0u);
    SendAll(socket, "y");
    peer.join();
    if (closeNotify) {
      client.CloseNotify();
    } else {
      client.CloseDescriptor();
    }
    // A peer gone without its close notify is a closed connection too, not a
    // socket error whose text would be "Success".
    EXPECT_THROW(ReadAtLeast(socket, 1), SocketClosedError);
  }
}

TEST_F(SocketTest, CustomCAMarkerExtension) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    bool accepted;
  } cases[] = {
      {"used", std::string("Custom CA Used"), true},
      {"not used", std::string("Custom CA Not Used"), true},
      {"no extension", std::nullopt, true},
      {"lower case", std::string("custom ca used"), false},
      {"trailing NUL", std::string("Custom CA Used\0", 15), false},
      {"text before", std::string(" Custom CA Used"), false},
      {"empty", std::string(), false},
  };
  nettest::ContextPtr context = ServerContext(true);
  for (const int version : {0, TLS1_2_VERSION}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (version ? " over TLS 1.2" : " over TLS 1.3"));
      LoopbackClient client(port_);
      Socket socket = Accept(context.get(), false);
      bool handshakeDone = false;
      std::thread peer([&] {
        LoopbackClient::TLSOptions options;
        options.customCAMarker = c.marker;
        options.maxVersion = version;
        handshakeDone = client.Handshake(options);
        if (handshakeDone) client.SendTLS("ping");
      });
      if (c.accepted) {
        EXPECT_EQ(ReadAtLeast(socket, 4), "ping");
      } else {
        // SSL_accept_Failed, or SSL_read_Failed when the handshake ends inside a read.
        EXPECT_THROW(ReadAtLeast(socket, 4), OpenSSLError);
      }
      socket.Close();
      peer.join();
      EXPECT_EQ(handshakeDone, c.accepted);
      if (!c.accepted) {
        EXPECT_EQ(client.FailureReason(), SSL_R_TLSV1_ALERT_DECODE_ERROR);
      }
    }
  }
}

TEST_F(SocketTest, ClientCertificatesAreAcceptedButNotTrusted) {
  nettest::ContextPtr context = ServerContext(true);
  const nettest::Identity clientIdentity = nettest::MakeSelfSignedIdentity("client.test");
  for (const bool presentCertificate : {true, false}) {
    SCOPED_TRACE(presentCertificate ? "self-signed certificate" : "no certificate");
    LoopbackClient client(port_);
    Socket socket = Accept(context.get(), false);
    std::thread peer([&] {
      LoopbackClient::TLSOptions options;
      options.clientIdentity = presentCertificate ? &clientIdentity : nullptr;
      ASSERT_TRUE(client.Handshake(options));
      client.SendTLS("ping");
    });
    EXPECT_EQ(ReadAtLeast(socket, 4), "ping");
    peer.join();
    X509* certificate = socket.GetPeerCertificate();
    if (presentCertificate) {
      ASSERT_NE(certificate, nullptr);
      EXPECT_EQ(X509_cmp(certificate, clientIdentity.certificate.get()), 0);
      EXPECT_NE(socket.GetPeerCertificateChain(), nullptr);
      // The handshake accepted it, but its chain did not verify.
      EXPECT_NE(socket.PeerCertificateVerifyResult(), X509_V_OK);
      X509_free(certificate);
    } else {
      EXPECT_EQ(certificate, nullptr);
      EXPECT_NE(socket.PeerCertificateVerifyResult(), X509_V_OK);
    }
  }
}

TEST_F(SocketTest, MovingAndClosing) {
  LoopbackClient first(port_);
  Socket a = Accept(nullptr, false);
  a.SetRequestCount(3);
  Socket b(std::move(a));
  EXPECT_EQ(a.Descriptor(), -1);
  EXPECT_EQ(a.Peer().ToText().View(), "0.0.0.0");
  EXPECT_EQ(a.RequestCount(), 0u);
  EXPECT_EQ(b.Peer().ToText().View(), "127.0.0.1");
  EXPECT_EQ(b.RequestCount(), 3u);

  // Assigning over a connection closes it.
  LoopbackClient second(port_);
  Socket c = Accept(nullptr, false);
  b = std::move(c);
  EXPECT_EQ(first.ReceivePlain(1), "");
  second.SendPlain("z");
  EXPECT_EQ(ReadAtLeast(b, 1), "z");

  b.Close();
  b.Close();
  a.Close();
  EXPECT_EQ(second.ReceivePlain(1), "");
}

// Hanging up ends the connection for the peer at once but keeps the number
// taken, through moves, until the owner closes.
TEST_F(SocketTest, HangupEndsTheConnectionButKeepsTheDescriptorUntilClose) {
  LoopbackClient client(port_);
  Socket socket = Accept(nullptr, false);
  const int fd = socket.Descriptor();
  EXPECT_FALSE(socket.IsHungUp());
  socket.Hangup();
  EXPECT_TRUE(socket.IsHungUp());
  EXPECT_EQ(socket.Descriptor(), -1) << "closed for every user of the socket";
  EXPECT_EQ(socket.HeldDescriptor(), fd);
  EXPECT_EQ(client.ReceivePlain(1), "") << "the peer sees the end";
  socket.Hangup();
  EXPECT_EQ(socket.HeldDescriptor(), fd);
  Socket moved(std::move(socket));
  EXPECT_EQ(socket.HeldDescriptor(), -1);
  EXPECT_FALSE(socket.IsHungUp());
  EXPECT_EQ(moved.HeldDescriptor(), fd);
  EXPECT_TRUE(moved.IsHungUp()) << "the hand-over moves with the connection";
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "no other socket can get the number yet";
  moved.Close();
  EXPECT_EQ(moved.HeldDescriptor(), -1);
  EXPECT_FALSE(moved.IsHungUp());
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// The owner learns of a hangup on another thread from the socket alone (no
// join, no lock) and may then take the held number and close it.
TEST_F(SocketTest, AHangupOnAnotherThreadIsHandedOverByTheSocket) {
  LoopbackClient client(port_);
  Socket socket = Accept(nullptr, false);
  const int fd = socket.Descriptor();
  std::thread other([&socket] { socket.Hangup(); });
  while (!socket.IsHungUp()) std::this_thread::yield();
  EXPECT_EQ(socket.Descriptor(), -1);
  EXPECT_EQ(socket.HeldDescriptor(), fd);
  // Only now: the number is free once closed, and a thread that is still
  // ending may take it for one of its own (the address sanitizer's runtime
  // opens pipes as a thread ends), which the check below would see.
  other.join();
  socket.Close();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(client.ReceivePlain(1), "");
}

TEST_F(SocketTest, ShutdownFailuresAreOnlyLoggedInDebug) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const int readEnd = pipeEnds[0];
  int fd = readEnd;
  Socket socket(fd, nullptr, IPAddress(), false);
  EXPECT_EQ(fd, -1);
  nettest::LogCapture capture;
  socket.Close();
  const auto debug = capture.Log().Messages("debug");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].rfind("Socket shutdown error: Socket Error: Error 0x58%: ", 0), 0u) << debug[0];
  // The descriptor was closed all the same.
  EXPECT_EQ(::fcntl(readEnd, F_GETFD), -1);
  ::close(pipeEnds[1]);
}

TEST_F(SocketTest, ReaderOverATLSConnection) {
  nettest::ContextPtr context = ServerContext(false);
  LoopbackClient client(port_);
  Socket socket = Accept(context.get(), false);
  std::thread peer([&] {
    ASSERT_TRUE(client.Handshake({}));
    client.SendTLS("ping");
  });
  EXPECT_EQ(ReadAtLeast(socket, 4), "ping");
  peer.join();

  Event stop, exit;
  SocketReader reader(stop, socket.Descriptor(), socket.TLSObject(), &exit);
  EXPECT_FALSE(reader.AtEnd());
  EXPECT_TRUE(reader.HasData());

  // A record that arrives in two pieces: the first read sees the descriptor
  // readable but no whole record, waits out its idle second and returns
  // without bytes; the connection stays usable.
  SSL* clientTLS = client.TLSObject();
  BIO* captured = BIO_new(BIO_s_mem());
  SSL_set0_wbio(clientTLS, captured);
  const std::string text = "split-record";
  ASSERT_EQ(SSL_write(clientTLS, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
  char* recordBytes = nullptr;
  const long recordLength = BIO_get_mem_data(captured, &recordBytes);
  const std::string record(recordBytes, static_cast<std::size_t>(recordLength));
  SSL_set0_wbio(clientTLS, BIO_new_socket(client.Descriptor(), BIO_NOCLOSE));
  client.SendPlain(record.substr(0, 3));

  std::uint8_t buffer[12];
  ByteCursor partial(buffer, buffer + sizeof buffer);
  reader.Read(partial);
  EXPECT_EQ(partial.Used(), 0u);
  client.SendPlain(record.substr(3));
  ByteCursor whole(buffer, buffer + sizeof buffer);
  reader.Read(whole);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), whole.Used()), text);

  // The exit event ends a read once its bytes are in.
  exit.Signal();
  client.SendTLS("abcd");
  std::uint8_t four[4];
  ByteCursor cursor(four, four + 4);
  EXPECT_THROW(reader.Read(cursor), ExitHandlerException);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(four), cursor.Used()), "abcd");
  exit.Reset();

  client.CloseNotify();
  ByteCursor closing(buffer, buffer + sizeof buffer);
  EXPECT_THROW(reader.Read(closing), SocketClosedError);

  stop.Signal();
  EXPECT_THROW(reader.AtEnd(), StopRequest);
}

TEST(SocketPollSet, EntriesMergeAndAnswerPerDescriptor) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  SocketPollSet set;
  EXPECT_TRUE(set.IsEmpty());
  set.AddRead(pair[0]);
  set.AddWrite(pair[0]);
  set.AddRead(-1);
  EXPECT_EQ(set.Count(), 1u);
  EXPECT_EQ(set.Poll(0), 1);
  EXPECT_FALSE(set.IsReadable(pair[0]));
  EXPECT_TRUE(set.IsWritable(pair[0]));
  EXPECT_FALSE(set.IsWritable(pair[1]));
  EXPECT_FALSE(set.IsReadable(-1));

  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  EXPECT_TRUE(WaitForReadable(pair[0], kGuard));
  EXPECT_EQ(set.Poll(kGuard), 1);
  EXPECT_TRUE(set.IsReadable(pair[0]));
  set.Clear();
  EXPECT_TRUE(set.IsEmpty());
  EXPECT_FALSE(set.IsReadable(pair[0]));
  EXPECT_EQ(set.Poll(1500), 0);  // no entries: a short sleep only
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(SocketErrors, ErrnoMapping) {
  auto raised = [](std::int32_t code) -> std::string {
    try {
      RaiseSocketError(code);
    } catch (const SocketBusyError&) {
      return "busy";
    } catch (const SocketFileLimit&) {
      return "file limit";
    } catch (const SocketAddrInUse&) {
      return "in use";
    } catch (const SocketError& e) {
      return "error " + std::to_string(e.Code()) + ": " + std::string(AsStringView(e.Description()));
    }
    return "nothing";
  };
  EXPECT_EQ(raised(EINTR), "busy");
  EXPECT_EQ(raised(EINPROGRESS), "busy");
  EXPECT_EQ(raised(EMFILE), "file limit");
  EXPECT_EQ(raised(EADDRINUSE), "in use");
  EXPECT_EQ(raised(ECONNRESET), "error 104: Socket Error: Error 0x68%: Connection reset by peer");
  EXPECT_NE(dynamic_cast<const NonDumpableException*>(&static_cast<const DebuggableException&>(SocketAddrInUse())),
            nullptr);
  EXPECT_EQ(CheckSocketResult(7), 7);
}

TEST_F(SocketTest, AcceptAtTheDescriptorLimitRaisesSocketFileLimit) {
  LoopbackClient client(port_);
  ASSERT_TRUE(WaitForReadable(listener_->Descriptor(), kGuard));
  // Every descriptor below the lowest free one is in use: a limit there
  // leaves accept() none.
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  // Under UndefinedBehaviorSanitizer the first check of an exception's
  // dynamic type probes memory through a pipe, which the lowered limit would
  // refuse; raising the exception once beforehand leaves that check cached.
  EXPECT_THROW(RaiseSocketError(EMFILE), SocketFileLimit);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_THROW(listener_->Accept(nullptr), SocketFileLimit);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // The connection is still pending and can be taken now.
  Socket socket = listener_->Accept(nullptr);
  EXPECT_NE(socket.Descriptor(), -1);
}

}  // namespace

}  // namespace socket_test

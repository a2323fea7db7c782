#include "http/tunnel/Plumber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "http/tunnel/TunnelTestSupport.h"
#include "support/LoopbackPorts.h"

namespace plumber_test {

namespace {

using namespace tunneltest;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

int ConnectTo(std::uint16_t port) {
  boost::asio::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  return socket.release();
}

std::uint16_t LocalPortOf(int descriptor) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Stands for the inner relay's HTTP server: reads each connection to its
// end in small reads (a slow reader), then sends every byte back and closes.
class SlowEchoServer {
 public:
  SlowEchoServer() : acceptor_(context_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code error;
        tcp::socket socket = acceptor_.accept(error);
        if (error || stopping_) return;
        workers_.emplace_back([descriptor = socket.release()] {
          std::string all;
          char chunk[1024];
          for (;;) {
            const ssize_t n = ::recv(descriptor, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            all.append(chunk, static_cast<std::size_t>(n));
          }
          WriteAll(descriptor, all);
          ::close(descriptor);
        });
      }
    });
  }
  ~SlowEchoServer() {
    stopping_ = true;
    ::close(ConnectTo(Port()));
    thread_.join();
    for (std::thread& worker : workers_) worker.join();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context context_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// A DMZ end and an inner end joined by one loopback connection.
struct Tunnel {
  explicit Tunnel(std::uint16_t innerHTTPPort) {
    const auto [innerSide, dmzSide] = TcpPair();
    dmz = std::make_unique<PlumberServer>("127.0.0.1", 1, 0, Quiet, dmzState);
    dmz->Start(dmzSide);
    inner = std::make_unique<Plumber>(innerSide, innerHTTPPort, Quiet, innerState);
  }
  RecordedState dmzState;
  RecordedState innerState;
  std::unique_ptr<PlumberServer> dmz;
  std::unique_ptr<Plumber> inner;
};

std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// Many streams share the tube at once; the inner relay's server reads
// slowly, so the tunnel's buffer pool runs dry and paces the streams. Every
// byte must come back in order on its own stream.
TEST(Plumber, FiftyConcurrentStreamsOfOneMebibyte) {
  SlowEchoServer echo;
  Tunnel tunnel(echo.Port());
  constexpr int Streams = 50;
  constexpr std::size_t Size = 1 << 20;
  std::vector<std::string> answers(Streams);
  std::vector<std::thread> clients;
  for (int i = 0; i < Streams; ++i)
    clients.emplace_back([&, i] {
      const int descriptor = ConnectTo(tunnel.dmz->ListenPort());
      WriteAll(descriptor, Pattern(Size, static_cast<unsigned>(i)));
      ::shutdown(descriptor, SHUT_WR);
      answers[static_cast<std::size_t>(i)] = ReadExactly(descriptor, Size + 1);
      ::close(descriptor);
    });
  for (std::thread& client : clients) client.join();
  for (int i = 0; i < Streams; ++i) {
    const std::string& answer = answers[static_cast<std::size_t>(i)];
    ASSERT_EQ(answer.size(), Size) << "stream " << i;
    EXPECT_TRUE(answer == Pattern(Size, static_cast<unsigned>(i))) << "stream " << i << " differs";
  }
  EXPECT_TRUE(tunnel.dmz->IsRunningEnd());
  EXPECT_TRUE(tunnel.inner->IsRunning());
}

// Each local client is a stream whose id is its own source port.
TEST(Plumber, StreamIdsAreTheClientsSourcePorts) {
  const auto [peer, dmzSide] = TcpPair();
  RecordedState state;
  PlumberServer dmz("192.0.2.5", 1, 0, Quiet, state);
  dmz.Start(dmzSide);
  const int first = ConnectTo(dmz.ListenPort());
  const int second = ConnectTo(dmz.ListenPort());
  const std::string frames = ReadExactly(peer, 14);
  const std::set<std::string> seen = {frames.substr(0, 7), frames.substr(7)};
  const std::set<std::string> expected = {Frame(LocalPortOf(first), TubeMessageType::CONNECT),
                                          Frame(LocalPortOf(second), TubeMessageType::CONNECT)};
  EXPECT_EQ(seen, expected);
  ::close(first);
  ::close(second);
  ::close(peer);
}

// What a local client sends reaches the tunnel as DATA frames of at most
// 65,536 bytes each, in order, then CLOSE when the client closes; a client
// that sends more than a frame at once is read in larger pieces, which are
// cut into frames on the way out.
TEST(Plumber, ALocalClientsBytesLeaveInFramesOfAtMostOneFrameBody) {
  const auto [peer, dmzSide] = TcpPair();
  RecordedState state;
  PlumberServer dmz("192.0.2.5", 1, 0, Quiet, state);
  dmz.Start(dmzSide);
  const int client = ConnectTo(dmz.ListenPort());
  const std::uint16_t id = LocalPortOf(client);
  const std::string upload = Pattern((1 << 20) + 123, 9);
  std::thread sender([&, client] {
    WriteAll(client, upload);
    ::close(client);
  });
  // A failed check ends the test early: the tunnel is shut so that the
  // sender's writes end, and the sender is joined.
  struct Finally {
    std::thread& sender;
    int peer;
    ~Finally() {
      ::shutdown(peer, SHUT_RDWR);
      sender.join();
      ::close(peer);
    }
  } finally{sender, peer};
  ASSERT_EQ(ReadExactly(peer, 7), Frame(id, TubeMessageType::CONNECT));
  std::string carried;
  std::size_t frames = 0;
  for (;;) {
    const std::string header = ReadExactly(peer, 7);
    ASSERT_EQ(header.size(), 7u);
    const auto frameId = static_cast<std::uint16_t>((std::uint8_t(header[0]) << 8) | std::uint8_t(header[1]));
    const auto size = (std::uint32_t(std::uint8_t(header[3])) << 24) | (std::uint32_t(std::uint8_t(header[4])) << 16) |
                      (std::uint32_t(std::uint8_t(header[5])) << 8) | std::uint32_t(std::uint8_t(header[6]));
    ASSERT_EQ(frameId, id);
    if (header[2] == TubeMessageType::CLOSE) {
      EXPECT_EQ(size, 0u);
      break;
    }
    ASSERT_EQ(header[2], TubeMessageType::DATA);
    ASSERT_GE(size, 1u);
    ASSERT_LE(size, TubeMaxDataBody) << "frame " << frames;
    carried += ReadExactly(peer, size);
    ++frames;
  }
  EXPECT_TRUE(carried == upload) << carried.size() << " bytes carried of " << upload.size();
  EXPECT_GE(frames, upload.size() / TubeMaxDataBody + 1);
}

// A stream the inner relay's HTTP port refuses is stopped at both ends: the
// local client's connection ends.
TEST(Plumber, RefusedLocalPortStopsTheStream) {
  // Held for the whole test and never listened on: connections to it are
  // refused, and no other socket is given it meanwhile.
  const testsupport::ReservedLoopbackPort held;
  const auto closedPort = static_cast<std::uint16_t>(held.Port());
  LogRecorder log;
  Tunnel tunnel(closedPort);
  const int client = ConnectTo(tunnel.dmz->ListenPort());
  WriteAll(client, "GET / HTTP/1.1\r\n\r\n");
  char byte;
  EXPECT_LE(::recv(client, &byte, 1, 0), 0) << "the client's connection is ended";
  ::close(client);
  EXPECT_TRUE(WaitFor([&] { return log.Count("PlumberConnection failed to connect to parent: ") == 1; }));
  EXPECT_TRUE(tunnel.dmz->IsRunningEnd()) << "one failed stream leaves the tunnel up";
}

// The DMZ end publishes whom it serves while it serves; a peer that closes
// the tunnel stops it and clears what it published.
TEST(Plumber, DMZEndFollowsItsTunnel) {
  LogRecorder log;
  const auto [peer, dmzSide] = TcpPair();
  RecordedState state;
  auto dmz = std::make_unique<PlumberServer>("192.0.2.5", 1, 0, Quiet, state);
  EXPECT_FALSE(dmz->IsRunningEnd()) << "not started yet";
  dmz->Start(dmzSide);
  ASSERT_TRUE(WaitFor([&] { return state.ServerUp() && state.ParentRelay() == "192.0.2.5"; }));
  EXPECT_TRUE(dmz->IsRunningEnd());
  ::close(peer);
  ASSERT_TRUE(WaitFor([&] { return !dmz->IsRunningEnd(); }));
  EXPECT_TRUE(WaitFor([&] { return !state.ServerUp() && state.ParentRelay().empty(); }));
  dmz.reset();
  EXPECT_EQ(log.Count("Destroying the PlumberServer while it appears to still be up"), 0u);
  EXPECT_EQ(log.Count("TubeReader: tunnel with 127.0.0.1 was shut down from the other side."), 1u);
}

TEST(Plumber, DestroyingARunningDMZEndStopsIt) {
  LogRecorder log;
  const auto [peer, dmzSide] = TcpPair();
  RecordedState state;
  auto dmz = std::make_unique<PlumberServer>("192.0.2.5", 1, 0, Quiet, state);
  dmz->Start(dmzSide);
  ASSERT_TRUE(WaitFor([&] { return state.ServerUp(); }));
  dmz.reset();
  EXPECT_EQ(log.Count("Destroying the PlumberServer while it appears to still be up"), 1u);
  EXPECT_FALSE(state.ServerUp());
  EXPECT_EQ(ReadExactly(peer, 1), "") << "the tunnel was shut";
  ::close(peer);
}

TEST(Plumber, ATakenLocalPortFailsAtBind) {
  RecordedState state;
  PlumberServer first("192.0.2.5", 1, 0, Quiet, state);
  try {
    PlumberServer second("192.0.2.5", 1, first.ListenPort(), Quiet, state);
    FAIL() << "two ends listen on one port";
  } catch (const boost::system::system_error& error) {
    EXPECT_NE(std::string(error.what()).find("bind"), std::string::npos) << error.what();
  }
}

TEST(Plumber, InnerEndEndsWithItsTunnel) {
  const auto [innerSide, peer] = TcpPair();
  RecordedState state;
  Plumber inner(innerSide, 1, Quiet, state);
  EXPECT_EQ(state.LocalAddress(), "127.0.0.1");
  EXPECT_TRUE(inner.IsRunning());
  ::close(peer);
  EXPECT_TRUE(WaitFor([&] { return !inner.IsRunning(); }));
}

}  // namespace

}  // namespace plumber_test

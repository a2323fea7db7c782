#include "http/tunnel/Tube.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/time.h>

#include "http/tunnel/InnerTunnelStreams.h"
#include "http/tunnel/PlumberConnection.h"
#include "http/tunnel/TunnelTestSupport.h"

namespace tube_test {

namespace {

using namespace tunneltest;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// One tube over a loopback pair: the test plays the peer through a plain
// blocking descriptor, and runs the tube's loop on its own thread. A local
// listener stands for the relay's HTTP port and collects what each stream
// delivers until end of stream.
class TubeHarness {
 public:
  // `collect`: the local listener reads what it gets; without it, accepted
  // sockets are held unread (in held) until the test reads them.
  explicit TubeHarness(bool dmzSide, TubeTiming timing = Quiet, bool collect = true,
                       std::size_t streamLimit = TubeMaxStreams)
      : collect_(collect), listener_(loop_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    // A small window at the local port, so that an unread stream fills up
    // after little data.
    listener_.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    tube_ = std::make_unique<Tube>(loop_, listener_.local_endpoint().port(), dmzSide, timing, state_, streamLimit);
    const auto [mine, peer] = TcpPair();
    peer_ = peer;
    tube_->Assign(mine);
    Accept();
  }
  ~TubeHarness() {
    tube_->Shutdown();
    tube_.reset();
    if (peer_ >= 0) ::close(peer_);
  }

  void Establish() { tube_->OnTunnelEstablished(); }
  // Runs what is ready now, without waiting.
  void Settle() {
    loop_.restart();
    while (loop_.poll() > 0) loop_.restart();
  }
  bool RunUntil(const std::function<bool()>& condition) { return tunneltest::RunUntil(loop_, condition); }
  void PeerSends(const std::string& bytes) { WriteAll(peer_, bytes); }
  void PeerClosesSending() { ::shutdown(peer_, SHUT_WR); }
  // What the peer reads until the tube's end of stream.
  std::string PeerReadsToEnd() {
    std::string all;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(peer_, chunk, sizeof chunk, 0);
      if (n <= 0) return all;
      all.append(chunk, static_cast<std::size_t>(n));
    }
  }

  struct Delivered {
    std::string bytes;
    bool ended = false;
  };
  bool collect_;
  // Before everything that holds sockets of the loop.
  boost::asio::io_context loop_;
  std::vector<std::shared_ptr<Delivered>> delivered;
  std::vector<tcp::socket> held;

  RecordedState state_;
  tcp::acceptor listener_;
  std::unique_ptr<Tube> tube_;
  int peer_ = -1;

 private:
  void Accept() {
    listener_.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
      if (error) return;
      if (!collect_) {
        held.push_back(std::move(socket));
        Accept();
        return;
      }
      auto record = std::make_shared<Delivered>();
      delivered.push_back(record);
      Collect(std::make_shared<tcp::socket>(std::move(socket)), record, std::make_shared<std::array<char, 8192>>());
      Accept();
    });
  }
  static void Collect(std::shared_ptr<tcp::socket> socket, std::shared_ptr<Delivered> record,
                      std::shared_ptr<std::array<char, 8192>> buffer) {
    socket->async_read_some(boost::asio::buffer(*buffer),
                            [socket, record, buffer](const boost::system::error_code& error, std::size_t n) {
                              record->bytes.append(buffer->data(), n);
                              if (error) {
                                record->ended = true;
                                return;
                              }
                              Collect(socket, record, buffer);
                            });
  }
};

// A stream opened, fed and closed by the peer reaches the local port intact
// wherever the bytes are cut on the way: each header and body read picks up
// where the previous piece left it, also when a header came in with the body
// before it, or only part of it did, and inside a body of several buffers.
TEST(Tube, FramesCutAtEveryPointAreReadWhole) {
  std::string large(5000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('A' + i * 7 % 26);
  const std::string frames = Frame(7, TubeMessageType::CONNECT) + Frame(7, TubeMessageType::DATA, "abc") +
                             Frame(7, TubeMessageType::DATA, "defg") + Frame(7, TubeMessageType::DATA, large) +
                             Frame(7, TubeMessageType::DATA, "h") + Frame(7, TubeMessageType::CLOSE);
  // Every point among the small frames and around the large body's ends and
  // its first buffer's end; a sample inside it.
  const std::size_t largeStart = 7 + 10 + 11 + 7;
  for (std::size_t cut = 0; cut <= frames.size(); ++cut) {
    const bool edge = cut < largeStart + 16 || cut + 40 > frames.size() ||
                      (cut >= largeStart + 4090 && cut <= largeStart + 4100) || cut % 331 == 0;
    if (!edge) continue;
    SCOPED_TRACE("cut at " + std::to_string(cut));
    TubeHarness harness(false);
    harness.Establish();
    harness.PeerSends(frames.substr(0, cut));
    harness.Settle();
    harness.PeerSends(frames.substr(cut));
    ASSERT_TRUE(harness.RunUntil([&] { return !harness.delivered.empty() && harness.delivered[0]->ended; }));
    EXPECT_TRUE(harness.delivered[0]->bytes == "abcdefg" + large + "h");
    EXPECT_EQ(harness.delivered.size(), 1u);
    EXPECT_TRUE(harness.tube_->IsOpen());
  }
}

// Received data is written to the local port as soon as the tunnel has no
// more bytes at hand, not held until the stream closes: an HTTP exchange
// waits for its answer with the stream open.
TEST(Tube, DataReachesTheLocalPortWhileTheStreamStaysOpen) {
  TubeHarness harness(false);
  harness.Establish();
  harness.PeerSends(Frame(7, TubeMessageType::CONNECT) + Frame(7, TubeMessageType::DATA, "GET /"));
  ASSERT_TRUE(harness.RunUntil([&] { return !harness.delivered.empty() && harness.delivered[0]->bytes == "GET /"; }));
  harness.PeerSends(Frame(7, TubeMessageType::DATA, " HTTP/1.1"));
  EXPECT_TRUE(harness.RunUntil([&] { return harness.delivered[0]->bytes == "GET / HTTP/1.1"; }));
  EXPECT_FALSE(harness.delivered[0]->ended);
}

// Whatever ends the tunnel on the reading side shuts the whole tube down:
// the peer sees the end of its connection.
TEST(Tube, ReadFailuresShutTheTubeDown) {
  struct Case {
    const char* name;
    std::string bytes;
    bool peerCloses;
    std::string line;
  };
  const Case cases[] = {
      {"type 9", Frame(3, 9), false, "TubeReader: Error while reading from 127.0.0.1: 'Unknown message type'"},
      {"type 5 after a good frame", Frame(1, TubeMessageType::PING) + Frame(3, 5), false,
       "TubeReader: Error while reading from 127.0.0.1: 'Unknown message type'"},
      {"body larger than the pool", Frame(3, TubeMessageType::DATA, "", 4'096'001), false,
       "TubeReader: Error while reading from 127.0.0.1: 'Message too long'"},
      {"control frame with a body", Frame(3, TubeMessageType::CLOSE, "", 1), false,
       "TubeReader: Error while reading from 127.0.0.1: 'Message too long'"},
      {"peer closes", "", true, "TubeReader: tunnel with 127.0.0.1 was shut down from the other side."},
      {"peer closes inside a header", std::string("\0\1", 2), true,
       "TubeReader: tunnel with 127.0.0.1 was shut down from the other side."},
      {"peer closes inside a body", Frame(3, TubeMessageType::DATA, "", 5000) + std::string(4500, 'x'), true,
       "TubeReader: tunnel with 127.0.0.1 was shut down from the other side."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder log;
    TubeHarness harness(true);
    harness.Establish();
    harness.PeerSends(c.bytes);
    if (c.peerCloses) harness.PeerClosesSending();
    ASSERT_TRUE(harness.RunUntil([&] { return !harness.tube_->IsOpen(); }));
    EXPECT_EQ(log.Count(c.line), 1u);
    EXPECT_EQ(log.Count("DMZ Persistent Connection with 127.0.0.1 is shutting down"), 1u);
    EXPECT_EQ(harness.PeerReadsToEnd(), "");
  }
}

// Frames the tube has no use for are read completely and dropped; reading
// goes on with the next frame.
TEST(Tube, FramesForNoStreamAreDropped) {
  LogRecorder log;
  TubeHarness harness(true);
  harness.Establish();
  const std::string body(4097, 'x');
  harness.PeerSends(Frame(9, TubeMessageType::CONNECT) + Frame(9, TubeMessageType::CLOSE) +
                    Frame(9, TubeMessageType::STOP) + Frame(9, TubeMessageType::DATA, body) +
                    Frame(1, TubeMessageType::PING));
  ASSERT_TRUE(harness.RunUntil([&] { return log.Count("A DMZPinger message has been received from 127.0.0.1") == 1; }));
  EXPECT_EQ(harness.tube_->Reader().FreeBufferCount(), TubePoolBuffers - 2) << "4097 bytes take two buffers";
  EXPECT_EQ(harness.tube_->Reader().ConnectionCount(), 0u) << "CONNECT is ignored at the DMZ end";
  harness.PeerSends(Frame(9, TubeMessageType::DATA, "y") + Frame(1, TubeMessageType::PING));
  ASSERT_TRUE(harness.RunUntil([&] { return log.Count("A DMZPinger message has been received from 127.0.0.1") == 2; }));
  EXPECT_EQ(harness.tube_->Reader().FreeBufferCount(), TubePoolBuffers - 1) << "the dropped body's buffers came back";
  EXPECT_TRUE(harness.tube_->IsOpen());
}

// Frames leave the writer whole and in the order queued. They are more than
// the connection buffers take, and the peer reads while they are queued: a
// frame goes straight to the socket from the loop only while the writer's
// thread holds none, else behind them (from where the socket stopped taking
// bytes, when it stopped inside a frame). A DATA body longer than a frame
// leaves as frames of 65,536 bytes and the rest.
TEST(Tube, WriterKeepsFramesWholeAndInOrder) {
  TubeHarness harness(true);
  harness.Establish();
  constexpr int Frames = 400;
  std::vector<std::string> bodies(Frames);
  std::string expected;
  for (int i = 0; i < Frames; ++i) {
    const auto id = static_cast<std::uint16_t>(100 + i);
    if (i % 2 == 0) {
      expected += Frame(id, i % 4 == 0 ? TubeMessageType::CLOSE : TubeMessageType::STOP);
      continue;
    }
    // Up to four frames' worth, with the edges: one frame, one byte more,
    // exactly four frames.
    const std::size_t sizes[] = {1, TubeMaxDataBody, TubeMaxDataBody + 1, TubeMaxDataPerSend};
    std::string& body = bodies[static_cast<std::size_t>(i)];
    body.resize(i < 9 ? sizes[i / 2] : static_cast<std::size_t>(i) * 7919 * 13 % TubeMaxDataPerSend + 1);
    for (std::size_t j = 0; j < body.size(); ++j) body[j] = static_cast<char>('a' + (i + j / 4096) % 26);
    for (std::size_t at = 0; at < body.size(); at += TubeMaxDataBody)
      expected += Frame(id, TubeMessageType::DATA, body.substr(at, TubeMaxDataBody));
  }
  std::string received;
  std::thread peer([&] { received = ReadExactly(harness.peer_, expected.size()); });
  int completions = 0;
  for (int i = 0; i < Frames; ++i) {
    const auto id = static_cast<std::uint16_t>(100 + i);
    if (i % 2 == 0) {
      harness.tube_->SendControl(id, i % 4 == 0 ? TubeMessageType::CLOSE : TubeMessageType::STOP);
    } else {
      harness.tube_->SendData(id, TubeMessageType::DATA, boost::asio::buffer(bodies[static_cast<std::size_t>(i)]),
                              [&completions](const boost::system::error_code& error) {
                                EXPECT_FALSE(error);
                                ++completions;
                              });
    }
  }
  EXPECT_TRUE(harness.RunUntil([&] { return completions == Frames / 2; }));
  // Every frame is written: the peer reads to the end of the tunnel.
  harness.tube_->Shutdown();
  peer.join();
  ASSERT_EQ(received.size(), expected.size());
  for (std::size_t at = 0; at < expected.size(); ++at)
    if (received[at] != expected[at]) FAIL() << "first difference at byte " << at;
}

TEST(Tube, ShutdownHappensOnceAndSilencesTheTube) {
  LogRecorder log;
  TubeHarness harness(true);
  EXPECT_EQ(harness.tube_->RemoteAddress(), "127.0.0.1");
  EXPECT_EQ(harness.state_.LocalAddress(), "127.0.0.1");
  harness.Establish();
  harness.tube_->Shutdown();
  harness.tube_->Shutdown();
  EXPECT_EQ(log.Count("is shutting down"), 1u);
  harness.tube_->SendControl(5, TubeMessageType::CLOSE);
  bool called = false;
  harness.tube_->SendData(5, TubeMessageType::DATA, boost::asio::buffer("x", 1),
                          [&called](const boost::system::error_code&) { called = true; });
  harness.Settle();
  EXPECT_EQ(harness.PeerReadsToEnd(), "") << "nothing is queued after the shutdown";
  EXPECT_FALSE(called);
}

// Each end pings once per period; a peer silent for the keep-alive limit
// ends the tunnel, a pinging one keeps it.
TEST(Tube, PingsAndKeepAlive) {
  {
    SCOPED_TRACE("pings");
    LogRecorder log;
    TubeHarness harness(true, TubeTiming{5ms, std::chrono::hours(1)});
    harness.Establish();
    ASSERT_TRUE(harness.RunUntil([&] { return log.Count("DMZPinger: Ping sent successfully to 127.0.0.1") >= 2; }))
        << "the next ping follows the last one written";
    const std::string ping = Frame(1, TubeMessageType::PING);
    EXPECT_EQ(ReadExactly(harness.peer_, 2 * ping.size()), ping + ping);
  }
  {
    SCOPED_TRACE("silent peer");
    LogRecorder log;
    TubeHarness harness(true, TubeTiming{std::chrono::hours(1), 30ms});
    harness.Establish();
    ASSERT_TRUE(harness.RunUntil([&] { return !harness.tube_->IsOpen(); }));
    const long shuttingDown = log.IndexOf("DMZ Persistent Connection with 127.0.0.1 is shutting down");
    const long expired = log.IndexOf("The connection keep-alive timer has expired");
    ASSERT_GE(shuttingDown, 0);
    EXPECT_GT(expired, shuttingDown);
  }
  {
    SCOPED_TRACE("pinging peer");
    // The peer pings every 40 ms for 15 rounds, three times the 200 ms
    // limit; each ping moves the deadline.
    TubeHarness harness(true, TubeTiming{std::chrono::hours(1), 200ms});
    harness.Establish();
    boost::asio::steady_timer pacer(harness.loop_);
    int rounds = 0;
    std::function<void()> next = [&] {
      pacer.expires_after(40ms);
      pacer.async_wait([&](const boost::system::error_code&) {
        harness.PeerSends(Frame(1, TubeMessageType::PING));
        if (++rounds < 15) next();
      });
    };
    next();
    EXPECT_TRUE(harness.RunUntil([&] { return rounds == 15 || !harness.tube_->IsOpen(); }));
    EXPECT_TRUE(harness.tube_->IsOpen()) << "after " << rounds << " pings";
  }
}

// The reader's pool is the tunnel's flow control: once a slow stream holds
// every buffer, the reader takes no more frames off the tunnel until buffers
// come back; then it handles the waiting header again and every byte arrives.
TEST(Tube, AnExhaustedPoolPausesTheReaderUntilBuffersReturn) {
  LogRecorder log;
  TubeHarness harness(false, Quiet, false);
  harness.Establish();
  // 12.5 MiB: more than the pool and the kernel's socket buffers hold together.
  constexpr int Frames = 200;
  std::string sent;
  std::string frames = Frame(3, TubeMessageType::CONNECT);
  for (int i = 0; i < Frames; ++i) {
    std::string body(65536, '\0');
    // No byte pattern repeats within a pool buffer: a write to the local
    // port resumed at the wrong place after the port's window filled shows.
    for (std::size_t j = 0; j < body.size(); ++j)
      body[j] = static_cast<char>(((static_cast<std::uint32_t>(i) << 16 | j) * 2654435761u) >> 24);
    sent += body;
    frames += Frame(3, TubeMessageType::DATA, body);
  }
  // The peer writes from a thread of its own: the tunnel stops taking its
  // bytes while the pool is empty.
  std::thread peer([&] { harness.PeerSends(frames); });
  ASSERT_TRUE(harness.RunUntil(
      [&] { return log.Count("TubeReader: no buffer available at the moment to read DATA") > 0; }));
  EXPECT_TRUE(harness.tube_->Reader().IsWaitingForBuffers());
  EXPECT_LT(harness.tube_->Reader().FreeBufferCount(), 16u);
  ASSERT_EQ(harness.held.size(), 1u);

  // The local end reads now, on the loop, until it has every byte.
  std::string received;
  std::array<char, 65536> chunk;
  std::function<void()> readMore = [&] {
    harness.held[0].async_read_some(boost::asio::buffer(chunk), [&](const boost::system::error_code& error,
                                                                    std::size_t n) {
      received.append(chunk.data(), n);
      if (!error) readMore();
    });
  };
  readMore();
  ASSERT_TRUE(harness.RunUntil([&] { return received.size() >= sent.size(); }));
  peer.join();
  EXPECT_TRUE(received == sent) << "bytes differ";
  EXPECT_GT(log.Count("Reading from tube (headers): 3, type: DATA, size: 65536 - status: Operation canceled"), 0u)
      << "the waiting header is handled again";
  EXPECT_TRUE(harness.RunUntil([&] { return harness.tube_->Reader().FreeBufferCount() == TubePoolBuffers; }));
}

// However many streams a DMZ end announces, the inner end holds at most its
// bound of them open at once (two descriptors each: its own socket and the
// local port's). A CONNECT past the bound is stopped at once, as a stream
// the local port refused is, and never reaches the local port; the streams
// within the bound carry their bytes, and the slot of a stream that ended
// is taken by the next CONNECT.
TEST(Tube, TheInnerEndHoldsAtMostItsBoundOfStreams) {
  constexpr std::size_t Bound = 8;
  constexpr std::uint16_t Announced = 40;
  constexpr std::uint16_t FirstId = 100;
  LogRecorder log;
  TubeHarness harness(false, Quiet, true, Bound);
  harness.Establish();
  const std::size_t descriptors = OpenDescriptorCount();
  std::string connects;
  std::string refusals;
  for (std::uint16_t id = FirstId; id < FirstId + Announced; ++id) {
    connects += Frame(id, TubeMessageType::CONNECT);
    if (id >= FirstId + Bound) refusals += Frame(id, TubeMessageType::STOP);
  }
  harness.PeerSends(connects + Frame(1, TubeMessageType::PING));
  ASSERT_TRUE(harness.RunUntil([&] { return log.Count("A DMZPinger message has been received from") == 1; }));
  ASSERT_TRUE(harness.RunUntil([&] { return harness.delivered.size() >= Bound; }));
  EXPECT_EQ(harness.tube_->Reader().ConnectionCount(), Bound);
  EXPECT_LE(OpenDescriptorCount(), descriptors + 2 * Bound);
  timeval limit{20, 0};
  ::setsockopt(harness.peer_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string stopped = ReadExactly(harness.peer_, refusals.size());
  EXPECT_TRUE(stopped == refusals) << stopped.size() / 7 << " frames instead of a STOP for each of "
                                   << refusals.size() / 7 << " streams past the bound";

  std::multiset<std::string> sent;
  for (std::uint16_t id = FirstId; id < FirstId + Bound; ++id) {
    sent.insert("to " + std::to_string(id));
    harness.PeerSends(Frame(id, TubeMessageType::DATA, "to " + std::to_string(id)));
  }
  const auto deliveredBytes = [&] {
    std::multiset<std::string> bytes;
    for (const auto& record : harness.delivered) bytes.insert(record->bytes);
    return bytes;
  };
  EXPECT_TRUE(harness.RunUntil([&] { return deliveredBytes() == sent; }));
  EXPECT_EQ(harness.delivered.size(), Bound) << "no stream past the bound reached the local port";

  // One stream ends; the next CONNECT takes its slot.
  harness.PeerSends(Frame(FirstId, TubeMessageType::STOP) + Frame(200, TubeMessageType::CONNECT) +
                    Frame(200, TubeMessageType::DATA, "again"));
  sent.insert("again");
  EXPECT_TRUE(harness.RunUntil([&] { return deliveredBytes() == sent; }));
  EXPECT_EQ(ReadExactly(harness.peer_, 7), Frame(FirstId, TubeMessageType::STOP)) << "only the ended stream stops";
  EXPECT_TRUE(harness.tube_->IsOpen());
}

// A listening socket of the test's own on 127.0.0.1 (blocking), standing
// for the relay's HTTP port where the test decides when it accepts.
struct PlainListener {
  PlainListener() {
    descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(descriptor, 16);
    socklen_t length = sizeof address;
    ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~PlainListener() { ::close(descriptor); }
  int descriptor = -1;
  std::uint16_t port = 0;
};

// An established tube whose local port is a PlainListener; `peer` is the
// DMZ end's socket (blocking).
class TubeOnPlainListener : public ::testing::Test {
 protected:
  TubeOnPlainListener() : tube(loop, listener.port, false, Quiet, state) {
    const auto [mine, far] = TcpPair();
    peer = far;
    tube.Assign(mine);
    tube.OnTunnelEstablished();
  }
  ~TubeOnPlainListener() override {
    tube.Shutdown();
    loop.restart();
    loop.poll();  // the streams end
    ::close(peer);
  }

  PlainListener listener;
  boost::asio::io_context loop;
  RecordedState state;
  Tube tube;
  int peer = -1;
};

// The relay's server judges whose connection a stream is as it accepts it,
// and may accept it before the inner end has seen its connect complete: the
// stream is known as the tunnel's from before it connects.
TEST_F(TubeOnPlainListener, AStreamIsKnownAsTheTunnelsBeforeItsConnectCompletes) {
  WriteAll(peer, Frame(7, TubeMessageType::CONNECT));
  // The loop runs only until the CONNECT is dispatched: the connect is
  // under way, its completion not yet handled.
  ASSERT_TRUE(RunUntil(loop, [&] { return tube.Reader().ConnectionCount() == 1; }));
  const int accepted = ::accept(listener.descriptor, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const std::optional<std::string> dmz = InnerTunnelStreams::FindAccepted(accepted);
  EXPECT_EQ(dmz.value_or("(not known)"), tube.RemoteAddress()) << "the accepted stream is the tunnel's";
  ::close(accepted);
}

// A stream's own socket is one of the process's descriptors like any
// connection's: none of the last eighth of them. A CONNECT that would take
// one is stopped as a refused stream is, and nothing reaches the local port.
TEST_F(TubeOnPlainListener, AStreamIsNotOpenedOnOneOfTheLastDescriptors) {
  timeval limit{20, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The next descriptor is past the ceiling: the soft limit six above it
  // leaves it free, and once the limit is 48 or more its last eighth is six
  // descriptors or more. Six, not one, are left free: the sanitizers check
  // that memory is readable by writing it into a pipe of their own, and
  // report a call through a pointer whose table they cannot read so (the
  // tube's writer thread may make its first call while the limit is low).
  std::vector<int> held;
  int next = ::dup(peer);
  while (next >= 0 && next < 42) {
    held.push_back(next);
    next = ::dup(peer);
  }
  ASSERT_GE(next, 42);
  ::close(next);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(next) + 6;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  WriteAll(peer, Frame(7, TubeMessageType::CONNECT));
  const bool dispatched = RunUntil(loop, [&] { return tube.Reader().ConnectionCount() == 1; });
  const bool ended = RunUntil(loop, [&] { return tube.Reader().ConnectionCount() == 0; });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(dispatched);
  EXPECT_TRUE(ended);
  EXPECT_EQ(ReadExactly(peer, 7), Frame(7, TubeMessageType::STOP));
  pollfd waiting{listener.descriptor, POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "the stream connected to the local port";
  for (const int descriptor : held) ::close(descriptor);
}

// A stream id still in use (a client's source port whose stream is winding
// down) is not announced again: the second client is turned away.
TEST(Tube, ASecondStreamOnAnIdInUseIsRefused) {
  TubeHarness harness(true);
  harness.Establish();
  // Two local clients, accepted by the test itself, given one id.
  boost::asio::ip::tcp::acceptor own(harness.loop_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  std::vector<tcp::socket> locals;
  std::vector<tcp::socket> remotes;
  for (int i = 0; i < 2; ++i) {
    remotes.emplace_back(harness.loop_);
    remotes.back().connect(own.local_endpoint());
    locals.push_back(own.accept());
  }
  auto first = PlumberConnection::Make(std::move(locals[0]), *harness.tube_, 42);
  auto second = PlumberConnection::Make(std::move(locals[1]), *harness.tube_, 42);
  first->Start();
  second->Start();
  EXPECT_EQ(harness.tube_->Reader().ConnectionCount(), 1u);
  EXPECT_EQ(second->CurrentState(), PlumberConnection::Closed);
  EXPECT_EQ(ReadExactly(harness.peer_, 7), Frame(42, TubeMessageType::CONNECT)) << "one CONNECT only";
  char byte;
  boost::system::error_code error;
  remotes[1].read_some(boost::asio::buffer(&byte, 1), error);
  EXPECT_TRUE(error) << "the second client's connection was closed";
  ASSERT_TRUE(harness.RunUntil([&] { return first->CurrentState() == PlumberConnection::Open; }));
}

// What a local end of the test's listener has read so far, and whether its
// stream ended; reads what is there without waiting.
struct LocalEnd {
  std::string bytes;
  bool ended = false;
};
void ReadAvailable(int descriptor, LocalEnd& end) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(descriptor, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      end.bytes.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) end.ended = true;
    return;
  }
}

// Frames as "TYPE id 'body'", one after another, for failure messages.
std::string DescribeFrames(const std::string& bytes) {
  std::string text;
  std::size_t at = 0;
  while (at + TubeFrameHeaderSize <= bytes.size()) {
    const TubeFrameHeader header = DecodeTubeFrameHeader(reinterpret_cast<const std::uint8_t*>(bytes.data() + at));
    at += TubeFrameHeaderSize;
    const std::string body = bytes.substr(at, header.bodySize);
    at += body.size();
    text += std::string(TubeMessageTypeName(header.type)) + " " + std::to_string(header.connectionId) +
            (body.empty() ? "" : " '" + body + "'") + "; ";
  }
  return text + std::to_string(bytes.size() - std::min(at, bytes.size())) + " bytes more";
}

// The DMZ end announces a stream id again when it has given it to a new
// local client (a source port reused on loopback as soon as the old client
// is gone, while the CLOSE that ended the old stream here is still being
// handled; or a DMZ end at will). Whatever the old stream's state, the new
// stream takes the id: its data reaches its own local connection, its entry
// is the id's entry until it ends, and the old stream ends without a frame
// (the DMZ end holds nothing of it any more, and whatever it still sent
// under the id would be taken as the new stream's).
TEST(Tube, AnIdAnnouncedAgainEndsTheOldStreamAndCarriesTheNewOne) {
  enum class Old { Open, ClosingHere, ClosedByThePeer };
  const std::pair<Old, const char*> cases[] = {
      {Old::Open, "the old stream open"},
      {Old::ClosingHere, "the old stream's local end closed and the peer's CLOSE in the same read"},
      {Old::ClosedByThePeer, "the old stream closed by the peer, its local end still answering"},
  };
  constexpr std::uint16_t Id = 42;
  for (const auto& [old, name] : cases) {
    SCOPED_TRACE(name);
    TubeHarness harness(false, Quiet, false);
    harness.Establish();
    std::string fromTube;
    const auto peerHas = [&](std::size_t size) {
      return harness.RunUntil([&] {
        char chunk[4096];
        const ssize_t n = ::recv(harness.peer_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) fromTube.append(chunk, static_cast<std::size_t>(n));
        return fromTube.size() >= size;
      });
    };
    LocalEnd first;
    LocalEnd second;
    harness.PeerSends(Frame(Id, TubeMessageType::CONNECT) + Frame(Id, TubeMessageType::DATA, "first"));
    ASSERT_TRUE(harness.RunUntil([&] {
      if (!harness.held.empty()) ReadAvailable(harness.held[0].native_handle(), first);
      return first.bytes == "first";
    }));

    std::string again = Frame(Id, TubeMessageType::CONNECT) + Frame(Id, TubeMessageType::DATA, "second");
    if (old == Old::ClosingHere) {
      ::shutdown(harness.held[0].native_handle(), SHUT_WR);
      ASSERT_TRUE(peerHas(7));
      EXPECT_EQ(fromTube, Frame(Id, TubeMessageType::CLOSE));
      fromTube.clear();
      again = Frame(Id, TubeMessageType::CLOSE) + again;
    } else if (old == Old::ClosedByThePeer) {
      harness.PeerSends(Frame(Id, TubeMessageType::CLOSE));
      ASSERT_TRUE(harness.RunUntil([&] {
        ReadAvailable(harness.held[0].native_handle(), first);
        return first.ended;
      }));
    }
    harness.PeerSends(again);
    EXPECT_TRUE(harness.RunUntil([&] {
      if (harness.held.size() > 1) ReadAvailable(harness.held[1].native_handle(), second);
      return second.bytes == "second";
    })) << "the new stream got '" << second.bytes << "'";
    ReadAvailable(harness.held[0].native_handle(), first);
    EXPECT_EQ(first.bytes, "first") << "nothing of the new stream reaches the old one's local end";
    EXPECT_EQ(harness.tube_->Reader().ConnectionCount(), 1u);
    ASSERT_EQ(harness.held.size(), 2u);

    // The old local end answers late, then the new one: only the new
    // stream's answer leaves under the id.
    ::send(harness.held[0].native_handle(), "late", 4, MSG_NOSIGNAL);
    harness.held[0].close();
    ::send(harness.held[1].native_handle(), "answer", 6, MSG_NOSIGNAL);
    ::shutdown(harness.held[1].native_handle(), SHUT_WR);
    const std::string answer = Frame(Id, TubeMessageType::DATA, "answer") + Frame(Id, TubeMessageType::CLOSE);
    ASSERT_TRUE(peerHas(answer.size()));
    EXPECT_TRUE(fromTube == answer) << DescribeFrames(fromTube);

    // The peer's CLOSE ends the new stream, which takes its entry with it.
    harness.PeerSends(Frame(Id, TubeMessageType::CLOSE));
    EXPECT_TRUE(harness.RunUntil([&] {
      ReadAvailable(harness.held[1].native_handle(), second);
      return second.ended && harness.tube_->Reader().ConnectionCount() == 0;
    }));
    EXPECT_EQ(second.bytes, "second");
    harness.tube_->Shutdown();
    const std::string more = harness.PeerReadsToEnd();
    EXPECT_EQ(more, "") << "no other frame left the tube: " << DescribeFrames(more);
  }
}

TEST(Tube, AssignRefusesASecondDescriptor) {
  TubeHarness harness(true);
  const auto [a, b] = TcpPair();
  ::close(b);
  try {
    harness.tube_->Assign(a);
    FAIL() << "a second descriptor was taken";
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), boost::asio::error::already_open);
  }
  EXPECT_TRUE(harness.tube_->IsOpen());
}

TEST(Tube, EndpointAddressTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.1", "192.0.2.1"}, {"::ffff:192.0.2.1", "192.0.2.1"}, {"2001:db8::1", "2001:db8::1"}, {"::1", "::1"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(EndpointAddressText(boost::asio::ip::make_address(in)), out) << in;
}

}  // namespace

}  // namespace tube_test

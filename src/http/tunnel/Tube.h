#pragma once
// Tube: the DMZ tunnel's one TCP connection as both ends run it. It holds
// the connection, the peer's address text and four working parts:
// - TubeReader takes frames off the connection on the owner's event loop,
//   keeps the streams (PlumberConnection) by connection id (at the inner
//   end at most TubeMaxStreams of them open at once) and lends them
//   receive buffers from a fixed pool; an exhausted pool stops the reading
//   of the tunnel until buffers come back (the tunnel's flow control). It
//   reads frames for as long as bytes are at hand, each body with the next
//   header, and then lets each stream write what it got in one write;
// - TubeWriter writes whole frames, one at a time and in queue order: what
//   the socket takes at once straight from the event loop, the rest on a
//   thread of its own, so the event loop never waits for a slow peer;
// - DMZPinger sends a PING once per period; KeepAliveTimer shuts the tube
//   down when no PING came from the peer for twice the period.
//
//   boost::asio::io_context loop;
//   Tube tube(loop, httpPort, /*dmzSide=*/false, TubeTiming::FromSettings(dmz));
//   tube.Assign(descriptor);                           // adopts it
//   boost::asio::post(loop, [&] { tube.OnTunnelEstablished(); });
//   loop.run();
//
// Every part of the tube is used on the owner's loop thread only; the
// writer's thread hands its completions and its error reports back to that
// loop. IsOpen is the one member safe to call from any thread. The owner
// shuts the tube down on the loop (or after the loop's thread has ended)
// before it destroys it.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/uio.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

#include "http/tunnel/TubeFrames.h"
#include "http/tunnel/TunnelState.h"
#include "platform/threads/Thread.h"

class PlumberConnection;
class Tube;

// One receive buffer of the reader's pool; on exactly one list at a time
// (the reader's free or received list, or a stream's queue).
struct PoolBuffer : boost::intrusive::list_base_hook<> {
  static constexpr std::size_t Capacity = 4096;
  std::array<std::uint8_t, Capacity> data;
  std::uint64_t length = Capacity;  // valid bytes
};
using PoolBufferList = boost::intrusive::list<PoolBuffer, boost::intrusive::constant_time_size<false>>;

inline constexpr std::size_t TubePoolBuffers = 1000;
// The most received bytes the whole tunnel holds at once.
inline constexpr std::uint64_t TubePoolBytes = TubePoolBuffers * PoolBuffer::Capacity;

// The most streams the inner end of one tunnel holds open at once; a
// CONNECT past it is stopped at once. Each stream costs the inner relay two
// descriptors (the stream's socket and its HTTP server's end), so a DMZ end,
// or strangers through it, could otherwise take every descriptor it has.
// A DMZ relay opens one stream per request it has under way to its parent
// (and keeps no more of them alive afterwards than were under way at once):
// about one per plug-in thread that forwards, and a plug-in runs at most
// 250 threads by default. The bound is four plug-ins' worth of that; start-up
// lowers it where the process's open-file limit does not allow that many
// beside the server's connections (SizeConnections), and TubeStreamBound is
// the bound in force. At the HTTP server the streams count as the DMZ
// relay's connections, whatever their loopback peer says, and are admitted
// within this bound: as a relay below's, whose part (half the connections)
// the bound never passes.
inline constexpr std::size_t TubeMaxStreams = 1024;
// TubeMaxStreams as start-up sized it (PublishedConnectionSizing), or as
// built in before it did.
std::size_t TubeStreamBound();

// One stream's place among those a tube's inner end holds open. The count
// is shared with the streams, which may outlive the reader; the place is
// given back once, by Release or at destruction, from any thread.
class TubeStreamSlot {
 public:
  TubeStreamSlot() = default;
  explicit TubeStreamSlot(std::shared_ptr<std::atomic<std::size_t>> open) : open_(std::move(open)) {
    if (open_) open_->fetch_add(1, std::memory_order_relaxed);
  }
  ~TubeStreamSlot() { Release(); }
  TubeStreamSlot(TubeStreamSlot&& other) noexcept = default;
  TubeStreamSlot& operator=(TubeStreamSlot&& other) noexcept {
    if (this != &other) {
      Release();
      open_ = std::move(other.open_);
    }
    return *this;
  }
  TubeStreamSlot(const TubeStreamSlot&) = delete;
  TubeStreamSlot& operator=(const TubeStreamSlot&) = delete;

  void Release() {
    if (open_) open_->fetch_sub(1, std::memory_order_relaxed);
    open_.reset();
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> open_;
};

using TubeCompletion = std::function<void(const boost::system::error_code&)>;

// The most stream bytes one Tube::SendData takes. A DATA body longer than a
// frame leaves as consecutive DATA frames of TubeMaxDataBody bytes (the last
// one shorter), written together: a busy stream then costs one read and one
// write per four frames instead of per frame, and the frames are those four
// full reads would have made.
inline constexpr std::size_t TubeMaxFramesPerSend = 4;
inline constexpr std::size_t TubeMaxDataPerSend = TubeMaxFramesPerSend * TubeMaxDataBody;

// Steps a gathered write (`count` pieces from `next`) past `bytes` that
// have left: the pieces they cover, empty ones among them, are dropped and
// a piece cut short starts where the bytes stopped.
inline void SkipWritten(iovec*& next, std::size_t& count, std::size_t bytes) {
  while (count > 0 && bytes >= next->iov_len) {
    bytes -= next->iov_len;
    ++next;
    --count;
  }
  if (count > 0) {
    next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + bytes;
    next->iov_len -= bytes;
  }
}

// Frames of one stream and type that leave together: one frame, or for DATA
// the body cut into frames of at most TubeMaxDataBody bytes.
struct TubeFrameRun {
  std::uint16_t connectionId = 0;
  std::uint8_t type = 0;
  boost::asio::const_buffer body;

  std::size_t FrameCount() const {
    return body.size() <= TubeMaxDataBody ? 1 : (body.size() + TubeMaxDataBody - 1) / TubeMaxDataBody;
  }
};

// The address of an endpoint as text; an IPv4-mapped IPv6 address as its
// IPv4 dotted decimal.
std::string EndpointAddressText(const boost::asio::ip::address& address);

class TubeWriter : public Callable<void (*)()> {
 public:
  explicit TubeWriter(Tube& tube);
  ~TubeWriter() override;
  TubeWriter(const TubeWriter&) = delete;
  TubeWriter& operator=(const TubeWriter&) = delete;

  // A descriptor of the tunnel's socket of the writer's own (a duplicate),
  // so that the event loop may close its descriptor while a write runs.
  void AdoptDescriptor(int descriptor);
  void Start();
  // Lets the thread end once the queued frames have been tried.
  void Stop();
  // Queues a run of frames (at most TubeMaxFramesPerSend); the body must
  // stay valid until the completion runs, which it does on the owner's loop
  // with the write's result. Called on the owner's loop only. While the
  // writer's thread has nothing queued, the run is first offered to the
  // socket right here without waiting; only what the socket does not take at
  // once goes to the thread (a hand-off there and back costs more than
  // writing a frame).
  void Queue(const TubeFrameRun& run, TubeCompletion completion);

  void Run() override;

 private:
  // The run from byte `skip` on (the bytes before left earlier), on the
  // thread: waits until the socket has taken all of it.
  void Write(const TubeFrameRun& run, std::size_t skip, TubeCompletion& completion);
  // `written` counts from the run's start, `skip` included. Without `wait`
  // it stops at the first would-block and says so.
  boost::system::error_code Send(const TubeFrameRun& run, std::size_t skip, bool wait, std::size_t& written);
  void Finish(const TubeFrameRun& run, std::size_t written, const boost::system::error_code& error,
              TubeCompletion& completion);
  void OnWriteError(const boost::system::error_code& error);

  Tube& tube_;
  int descriptor_ = -1;
  // Frames handed to the thread and not yet written: raised on the owner's
  // loop, lowered by the thread once a frame is done. Zero means no write is
  // under way, so a frame written on the loop keeps the queue order.
  std::atomic<std::size_t> handedOver_{0};
  boost::asio::io_context loop_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  Thread thread_;
};

class TubeReader {
 public:
  TubeReader(Tube& tube, std::uint16_t localPort, bool dmzSide, std::size_t streamLimit);
  ~TubeReader();
  TubeReader(const TubeReader&) = delete;
  TubeReader& operator=(const TubeReader&) = delete;

  void Start() { Pump(); }
  void Stop();
  // False when the id is taken: the entry there stays.
  bool AddConnection(std::uint16_t id, std::shared_ptr<PlumberConnection> connection);
  // Removes the id's entry only when it is this connection's: a stream
  // never removes another's.
  void RemoveConnection(std::uint16_t id, const PlumberConnection* connection);
  void ReturnBuffers(PoolBufferList& list);

  std::size_t ConnectionCount() const { return connections_.size(); }
  std::size_t FreeBufferCount() const { return freeList_.size(); }
  std::size_t ReceivedBufferCount() const { return received_.size(); }
  bool IsWaitingForBuffers() const { return waitingForBuffers_; }
  std::shared_ptr<const void> Pool() const { return pool_; }

 private:
  // Frames handled in one turn of the loop at most before the loop's other
  // work (the streams' writes, the timers) gets its turn.
  static constexpr int FramesPerTurn = 16;

  // Reads and handles frames for as long as the socket has bytes (up to
  // FramesPerTurn), then hands what the streams received to their sockets
  // in one write each and waits for more.
  void Pump();
  // One read without waiting: the rest of the header, or the rest of the
  // body together with as much of the next header as has come. False when
  // the socket has nothing now or reading has ended.
  bool ReadSome();
  // Acts on the header just read. False when reading stops here (an invalid
  // frame, or a DATA body waiting for buffers).
  bool Dispatch();
  bool HandleData();
  void OnBodyRead();
  // Hands the streams their received data in one write each.
  void Flush();
  void OnReadComplete(const boost::system::error_code& error);

  Tube& tube_;
  std::uint16_t localPort_;
  bool dmzSide_;
  // Inner end: the streams made on CONNECT whose sockets are open, and the
  // most of them at once.
  std::size_t streamLimit_;
  std::shared_ptr<std::atomic<std::size_t>> openStreams_ = std::make_shared<std::atomic<std::size_t>>(0);
  // Shared with the streams: a stream that outlives the reader still holds
  // buffers of the pool on its lists.
  std::shared_ptr<PoolBuffer[]> pool_;
  PoolBufferList freeList_;
  PoolBufferList received_;
  std::array<std::uint8_t, TubeFrameHeaderSize> headerBytes_{};
  // Bytes of the next header already in headerBytes_.
  std::size_t headerHave_ = 0;
  TubeFrameHeader header_;
  // Bytes of the current DATA body read so far; reading a body while
  // inBody_.
  bool inBody_ = false;
  std::uint64_t bodyHave_ = 0;
  std::unordered_map<std::uint16_t, std::shared_ptr<PlumberConnection>> connections_;
  std::vector<iovec> scatter_;
  // Streams given data this turn and not yet told to write it.
  std::vector<std::shared_ptr<PlumberConnection>> touched_;
  // A DATA header waits for free buffers; ReturnBuffers handles it again.
  bool waitingForBuffers_ = false;
  // A wait for the socket or a posted turn is under way.
  bool pumpPending_ = false;
  // Completions that arrive after the reader is gone do nothing.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

class DMZPinger {
 public:
  DMZPinger(Tube& tube, std::chrono::nanoseconds period);
  ~DMZPinger();
  void Schedule();
  void Cancel();

 private:
  void OnTimer(const boost::system::error_code& error);
  void OnPingWritten(const boost::system::error_code& error);

  Tube& tube_;
  boost::asio::steady_timer timer_;
  std::chrono::nanoseconds period_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

class KeepAliveTimer {
 public:
  KeepAliveTimer(Tube& tube, std::chrono::nanoseconds timeout);
  ~KeepAliveTimer();
  void Start();
  void Restart();
  void Cancel();

 private:
  void Wait();
  void OnExpired(const boost::system::error_code& error);

  Tube& tube_;
  boost::asio::steady_timer timer_;
  std::chrono::nanoseconds timeout_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

class Tube {
 public:
  Tube(boost::asio::io_context& loop, std::uint16_t localPort, bool dmzSide, TubeTiming timing,
       TunnelStatePublisher& state = ProcessTunnelState(), std::size_t streamLimit = TubeStreamBound());
  ~Tube();
  Tube(const Tube&) = delete;
  Tube& operator=(const Tube&) = delete;

  // Adopts a connected TCP socket's descriptor (closed by the tube from now
  // on, also when this throws).
  void Assign(int descriptor);
  void OnTunnelEstablished();
  void Shutdown();
  bool IsOpen() const { return open_.load(std::memory_order_acquire); }

  void SendControl(std::uint16_t id, std::uint8_t type);
  void SendData(std::uint16_t id, std::uint8_t type, boost::asio::const_buffer body, TubeCompletion completion);
  void SendPing(TubeCompletion completion);
  bool AddConnection(std::uint16_t id, std::shared_ptr<PlumberConnection> connection) {
    return reader_.AddConnection(id, std::move(connection));
  }
  void RemoveConnection(std::uint16_t id, const PlumberConnection* connection) {
    reader_.RemoveConnection(id, connection);
  }
  void ReturnBuffers(PoolBufferList& list) { reader_.ReturnBuffers(list); }
  void OnPing() { keepAlive_.Restart(); }

  const std::string& RemoteAddress() const { return remoteAddress_; }
  boost::asio::ip::tcp::socket& Socket() { return socket_; }
  boost::asio::io_context& Loop() { return loop_; }
  const TubeReader& Reader() const { return reader_; }
  std::shared_ptr<const void> Pool() const { return reader_.Pool(); }

 private:
  boost::asio::io_context& loop_;
  boost::asio::ip::tcp::socket socket_;
  std::atomic<bool> open_{false};
  std::string remoteAddress_ = "<Unknown remote>";
  TunnelStatePublisher& state_;
  TubeReader reader_;
  TubeWriter writer_;
  DMZPinger pinger_;
  KeepAliveTimer keepAlive_;
};

#pragma once
// PlumberConnection: one TCP stream carried through a tube. It joins a local
// socket at one end of the tunnel to a connection id: bytes read from the
// socket leave as DATA frames, DATA received for the id is written to the
// socket, CLOSE and STOP end the stream.
// - At the DMZ end the socket is a client accepted on the local tunnel port
//   and the stream announces itself with CONNECT (Start).
// - At the inner end the tube's reader makes the stream on CONNECT and it
//   connects to the relay's own HTTP port on 127.0.0.1 (Connect).
// Each stream has at most one read and one run of DATA frames (up to four
// frames from one read) outstanding; received data stays in the reader's
// pool buffers until it has been written, so a slow local peer slows the
// tunnel instead of growing memory.
//
// Everything of a stream runs on the tube's loop thread: the tube's writer
// hands frame completions back there.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <sys/uio.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/tunnel/InnerTunnelStreams.h"
#include "http/tunnel/Tube.h"

class PlumberConnection : public std::enable_shared_from_this<PlumberConnection> {
 public:
  enum State : std::uint32_t { New = 0, Open = 1, PeerClosed = 2, LocalClosed = 3, Closed = 4 };

  // DMZ end: an accepted client socket.
  static std::shared_ptr<PlumberConnection> Make(boost::asio::ip::tcp::socket socket, Tube& tube, std::uint16_t id);
  // Inner end: an unopened socket on the loop.
  static std::shared_ptr<PlumberConnection> Make(boost::asio::io_context& loop, Tube& tube, std::uint16_t id);
  ~PlumberConnection();

  void Start();
  // Inner end: the stream's place among the tube's open streams, held until
  // its socket closes.
  void TakeSlot(TubeStreamSlot slot) { slot_ = std::move(slot); }
  void Connect(std::uint16_t port);
  // Takes received data onto the queue; WriteQueued starts writing it (the
  // reader hands a stream all its frames of one turn before that).
  void QueueData(PoolBufferList& list);
  void WriteQueued();
  void RequestClose();
  void Stop();
  // Ends the stream at once and without a frame, its entry removed before
  // this returns: the other end has given the id to a new stream, so it
  // holds nothing of this one, and a frame this stream sent under the id
  // would be taken as the new stream's.
  void Abandon();

  State CurrentState() const { return state_; }
  std::uint16_t Id() const { return id_; }

  PlumberConnection(boost::asio::ip::tcp::socket socket, Tube& tube, std::uint16_t id);

 private:
  void OnConnect(const boost::system::error_code& error);
  void OnStarted(const boost::system::error_code& error);
  void OnWriteToDMZ(const boost::system::error_code& error);
  void ReadLocal();
  void OnReadFromDMZ(const boost::system::error_code& error, std::size_t read);
  void KickWrite();
  void WriteToSocket();
  // Writes what is left of the run in flight without waiting; waits for
  // room in the socket only when it takes no more.
  void ContinueWrite();
  void OnWriteToSocket(const boost::system::error_code& error, std::size_t written);
  void Close();
  void HandlePeerClose();
  void DoStop();
  // Closes the socket, gives back what the stream held and removes its
  // entry; tells the other end with STOP when `sendStop`.
  void End(bool sendStop);
  // Closes the local socket and gives up what this stream held for it.
  void CloseSocket();

  Tube* tube_;
  std::shared_ptr<const void> pool_;  // keeps the buffers on the lists valid
  std::uint16_t id_;
  boost::asio::ip::tcp::socket socket_;
  // The body of the stream's DATA frames: one frame's worth at first, grown
  // to TubeMaxDataPerSend once a read fills it (a stream that moves bulk), so
  // that the many short exchanges keep a small buffer each.
  std::vector<std::uint8_t> readBuffer_ = std::vector<std::uint8_t>(TubeMaxDataBody);
  bool readFilled_ = false;
  PoolBufferList inFlight_;
  PoolBufferList queued_;
  // The run in flight as one gathered write, and how much of it has left.
  std::vector<iovec> gather_;
  std::size_t gatherNext_ = 0;
  std::size_t written_ = 0;
  State state_ = New;
  bool closeRequested_ = false;
  // Inner end: tells this relay's HTTP server the stream is the tunnel's
  // for as long as it is open.
  InnerTunnelStreams::Mark streamMark_;
  TubeStreamSlot slot_;
};

#include "http/tunnel/PlumberConnection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "foundation/errors/LogSeam.h"
#include "platform/net/OpenFileLimit.h"

std::shared_ptr<PlumberConnection> PlumberConnection::Make(boost::asio::ip::tcp::socket socket, Tube& tube,
                                                           std::uint16_t id) {
  return std::make_shared<PlumberConnection>(std::move(socket), tube, id);
}

std::shared_ptr<PlumberConnection> PlumberConnection::Make(boost::asio::io_context& loop, Tube& tube,
                                                           std::uint16_t id) {
  return std::make_shared<PlumberConnection>(boost::asio::ip::tcp::socket(loop), tube, id);
}

PlumberConnection::PlumberConnection(boost::asio::ip::tcp::socket socket, Tube& tube, std::uint16_t id)
    : tube_(&tube), pool_(tube.Pool()), id_(id), socket_(std::move(socket)) {}

PlumberConnection::~PlumberConnection() {
  if (IsLogCategoryEnabled("debug")) LogMessage("debug") << "~PlumberConnection " << id_;
  if (socket_.is_open()) {
    LogMessage("critical") << "Destroying a connection that is still open: " << id_;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
}

void PlumberConnection::Start() {
  if (!tube_->AddConnection(id_, shared_from_this())) {
    // A stream with this id (the client's source port) is still winding
    // down; announcing a second one would mix their bytes at both ends. The
    // new client is turned away and may connect again.
    if (IsLogCategoryEnabled("debug"))
      LogMessage("debug") << "PlumberConnection: connection id " << id_ << " is still in use, client refused";
    boost::system::error_code ignored;
    socket_.close(ignored);
    state_ = Closed;
    return;
  }
  if (!tube_->IsOpen()) return;
  tube_->SendData(id_, TubeMessageType::CONNECT, {},
                  [self = shared_from_this()](const boost::system::error_code& error) { self->OnStarted(error); });
}

void PlumberConnection::Connect(std::uint16_t port) {
  // The reader has ended any stream that held the id.
  tube_->AddConnection(id_, shared_from_this());
  using boost::asio::ip::tcp;
  const tcp::endpoint server(boost::asio::ip::address_v4::loopback(), port);
  boost::system::error_code error;
  socket_.open(tcp::v4(), error);
  // The stream's socket is one of the relay's descriptors like any
  // connection's: none of the last ones, which the rest of the process
  // needs (the server's end of the stream among them).
  if (!error && socket_.native_handle() >= ConnectionDescriptorCeiling()) error = boost::asio::error::no_descriptors;
  // Bound first, so that its ends are known, and marked before it connects:
  // the server may accept the stream before this end sees it connected, and
  // judges whose connection it is as it accepts it.
  if (!error) socket_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), error);
  if (!error) {
    streamMark_ = InnerTunnelStreams::AddBeforeConnect(socket_.native_handle(), server.data(), tube_->RemoteAddress());
    // Unmarked, the server would take the stream for this machine's.
    if (!streamMark_.IsHeld()) error = boost::asio::error::fault;
  }
  if (error) {
    // Ended from the loop, as a refused connect is, not inside the reader's
    // dispatch of the CONNECT.
    boost::asio::post(socket_.get_executor(), [self = shared_from_this(), error] { self->OnConnect(error); });
    return;
  }
  socket_.async_connect(server,
                        [self = shared_from_this()](const boost::system::error_code& failed) { self->OnConnect(failed); });
}

void PlumberConnection::OnConnect(const boost::system::error_code& error) {
  // Ended while it connected (its id announced again, or the tube shut
  // down): a connect that had already succeeded does not open it again.
  if (state_ == Closed) return;
  if (!error) {
    OnStarted(error);
    return;
  }
  if (IsLogCategoryEnabled("debug"))
    LogMessage("debug") << "PlumberConnection failed to connect to parent: " << error.message();
  DoStop();
}

void PlumberConnection::OnStarted(const boost::system::error_code& error) {
  if (error) return;
  if (IsLogCategoryEnabled("debug")) LogMessage("debug") << "Started Connection: " << id_;
  state_ = Open;
  // Data that arrived before the stream was open goes out first.
  if (!queued_.empty() || closeRequested_) WriteToSocket();
  OnWriteToDMZ({});
}

void PlumberConnection::OnWriteToDMZ(const boost::system::error_code& error) {
  if (!socket_.is_open()) return;
  if (error) {
    if (IsLogCategoryEnabled("debug"))
      LogMessage("debug") << "PlumberConnection: error while writing to the DMZ connection: " << error.message();
    return;
  }
  if (readFilled_ && readBuffer_.size() < TubeMaxDataPerSend) readBuffer_.resize(TubeMaxDataPerSend);
  ReadLocal();
}

void PlumberConnection::ReadLocal() {
  // A busy local peer has sent more while the frames were written: that is
  // read right here, not a turn of the loop later; only an empty socket is
  // waited for.
  boost::system::error_code error;
  if (!socket_.non_blocking()) socket_.non_blocking(true, error);
  const std::size_t read = error ? 0 : socket_.read_some(boost::asio::buffer(readBuffer_), error);
  if (error != boost::asio::error::would_block) {
    OnReadFromDMZ(error, read);
    return;
  }
  socket_.async_wait(boost::asio::socket_base::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& waitError) {
                       if (waitError) {
                         self->OnReadFromDMZ(waitError, 0);
                         return;
                       }
                       if (self->socket_.is_open()) self->ReadLocal();
                     });
}

void PlumberConnection::OnReadFromDMZ(const boost::system::error_code& error, std::size_t read) {
  if (!socket_.is_open()) return;
  if (IsLogCategoryEnabled("debug"))
    LogMessage("debug") << "Read from the socket: " << id_ << ", size: " << read << " - status: " << error.message();
  if (error == boost::asio::error::eof) {
    Close();
    return;
  }
  if (error) {
    if (IsLogCategoryEnabled("debug"))
      LogMessage("debug") << "PlumberConnection: error while reading from the DMZ connection: " << error.message();
    DoStop();
    return;
  }
  // The frames' body is the read buffer itself; the next read waits for the
  // frames' completion.
  readFilled_ = read == readBuffer_.size();
  tube_->SendData(id_, TubeMessageType::DATA, boost::asio::buffer(readBuffer_.data(), read),
                  [self = shared_from_this()](const boost::system::error_code& written) { self->OnWriteToDMZ(written); });
}

void PlumberConnection::QueueData(PoolBufferList& list) { queued_.splice(queued_.end(), list); }

void PlumberConnection::WriteQueued() {
  if (state_ != New) KickWrite();
}

void PlumberConnection::RequestClose() {
  closeRequested_ = true;
  if (state_ != New) KickWrite();
}

void PlumberConnection::KickWrite() {
  if (inFlight_.empty()) WriteToSocket();
}

void PlumberConnection::WriteToSocket() {
  if (!socket_.is_open()) return;
  if (!queued_.empty()) {
    inFlight_.splice(inFlight_.end(), queued_);
    gather_.clear();
    for (PoolBuffer& buffer : inFlight_) gather_.push_back({buffer.data.data(), static_cast<std::size_t>(buffer.length)});
    gatherNext_ = 0;
    written_ = 0;
    ContinueWrite();
  } else if (closeRequested_) {
    boost::asio::post(socket_.get_executor(), [self = shared_from_this()] { self->HandlePeerClose(); });
  }
}

void PlumberConnection::ContinueWrite() {
  // Straight from here while the socket takes bytes: a write handed to the
  // loop would take at most 64 KiB per call and a turn of the loop each, and
  // a busy stream gets many frames' worth per turn of the reader.
  const auto self = shared_from_this();  // the completion may stop the stream
  boost::system::error_code error;
  while (gatherNext_ < gather_.size()) {
    msghdr message{};
    message.msg_iov = gather_.data() + gatherNext_;
    message.msg_iovlen = std::min<std::size_t>(gather_.size() - gatherNext_, IOV_MAX);
    const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        socket_.async_wait(boost::asio::socket_base::wait_write, [self](const boost::system::error_code& waitError) {
          if (waitError) {
            self->OnWriteToSocket(waitError, self->written_);
            return;
          }
          if (self->socket_.is_open()) self->ContinueWrite();
        });
        return;
      }
      error.assign(errno, boost::system::system_category());
      break;
    }
    written_ += static_cast<std::size_t>(sent);
    iovec* next = gather_.data() + gatherNext_;
    std::size_t left = gather_.size() - gatherNext_;
    SkipWritten(next, left, static_cast<std::size_t>(sent));
    gatherNext_ = static_cast<std::size_t>(next - gather_.data());
  }
  OnWriteToSocket(error, written_);
}

void PlumberConnection::OnWriteToSocket(const boost::system::error_code& error, std::size_t written) {
  tube_->ReturnBuffers(inFlight_);
  if (!socket_.is_open()) return;
  if (!error && written > 0 && IsLogCategoryEnabled("debug"))
    LogMessage("debug") << "Wrote to the socket: " << id_ << ", size: " << written << " - status: "
                        << error.message();
  if (error) {
    if (error != boost::asio::error::eof && IsLogCategoryEnabled("debug"))
      LogMessage("debug") << "PlumberConnection: error while writing to the socket: " << error.message();
    DoStop();
    return;
  }
  if (!queued_.empty() || closeRequested_) WriteToSocket();
}

void PlumberConnection::Close() {
  if (state_ == Open) {
    tube_->SendControl(id_, TubeMessageType::CLOSE);
    state_ = LocalClosed;
  } else if (state_ == PeerClosed) {
    tube_->SendControl(id_, TubeMessageType::CLOSE);
    CloseSocket();
    tube_->RemoveConnection(id_, this);
    state_ = Closed;
  }
  if (IsLogCategoryEnabled("debug")) LogMessage("debug") << "Closed Connection: " << id_;
}

void PlumberConnection::HandlePeerClose() {
  boost::system::error_code ignored;
  if (state_ == Open) {
    // The id stays this stream's while it still reads and sends under it:
    // the other end may not give it to another stream before this one's
    // CLOSE, and a CONNECT for it meanwhile finds this stream to end.
    socket_.shutdown(boost::asio::socket_base::shutdown_send, ignored);
    state_ = PeerClosed;
  } else if (state_ == LocalClosed) {
    CloseSocket();
    tube_->RemoveConnection(id_, this);
    state_ = Closed;
  }
}

void PlumberConnection::Stop() {
  boost::asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->DoStop(); });
}

void PlumberConnection::DoStop() { End(state_ != LocalClosed); }

void PlumberConnection::Abandon() {
  const auto self = shared_from_this();  // the entry may hold the last reference
  End(false);
}

void PlumberConnection::End(bool sendStop) {
  if (state_ == Closed) return;
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::socket_base::shutdown_both, ignored);
  CloseSocket();
  if (sendStop) tube_->SendControl(id_, TubeMessageType::STOP);
  tube_->ReturnBuffers(queued_);
  tube_->RemoveConnection(id_, this);
  state_ = Closed;
  if (IsLogCategoryEnabled("debug")) LogMessage("debug") << "Stopped Connection: " << id_;
}

void PlumberConnection::CloseSocket() {
  boost::system::error_code ignored;
  socket_.close(ignored);
  // Its ends may be another connection's from now on.
  streamMark_ = InnerTunnelStreams::Mark();
  slot_.Release();
}

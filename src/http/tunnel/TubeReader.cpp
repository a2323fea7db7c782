#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/post.hpp>

#include "foundation/errors/LogSeam.h"
#include "http/tunnel/PlumberConnection.h"
#include "http/tunnel/Tube.h"

TubeReader::TubeReader(Tube& tube, std::uint16_t localPort, bool dmzSide, std::size_t streamLimit)
    : tube_(tube),
      localPort_(localPort),
      dmzSide_(dmzSide),
      streamLimit_(streamLimit),
      pool_(std::make_shared<PoolBuffer[]>(TubePoolBuffers)) {
  for (std::size_t i = 0; i < TubePoolBuffers; ++i) freeList_.push_back(pool_[i]);
  // A body takes at most every buffer of the pool, and the header one more.
  scatter_.reserve(TubePoolBuffers + 1);
}

TubeReader::~TubeReader() {
  // The streams' queues may still hold pool buffers: unlink them all before
  // the pool goes, without touching the streams themselves.
  touched_.clear();
  connections_.clear();
  received_.clear();
  freeList_.clear();
}

void TubeReader::Pump() {
  pumpPending_ = false;
  if (!tube_.IsOpen() || waitingForBuffers_) return;
  int frames = 0;
  bool more = true;
  while (frames < FramesPerTurn && (more = ReadSome())) {
    if (inBody_) continue;
    if (headerHave_ < TubeFrameHeaderSize) continue;
    headerHave_ = 0;
    header_ = DecodeTubeFrameHeader(headerBytes_.data());
    ++frames;
    if (!Dispatch()) {
      Flush();
      return;
    }
  }
  Flush();
  if (!tube_.IsOpen() || waitingForBuffers_ || pumpPending_) return;
  pumpPending_ = true;
  std::weak_ptr<char> alive = alive_;
  if (more) {
    // The turn's frames are done and the socket may hold more: after the
    // loop's other work.
    boost::asio::post(tube_.Loop(), [this, alive] {
      if (!alive.expired()) Pump();
    });
    return;
  }
  tube_.Socket().async_wait(boost::asio::socket_base::wait_read,
                            [this, alive](const boost::system::error_code& error) {
                              if (alive.expired()) return;
                              pumpPending_ = false;
                              if (error) {
                                OnReadComplete(error);
                                return;
                              }
                              Pump();
                            });
}

bool TubeReader::ReadSome() {
  // The rest of the body, then room for the next header: while the tunnel
  // is busy the header has arrived with the body, and a read of its own
  // would cost a system call per frame.
  scatter_.clear();
  std::uint64_t skip = inBody_ ? bodyHave_ : 0;
  if (inBody_) {
    for (PoolBuffer& buffer : received_) {
      if (skip >= buffer.length) {
        skip -= buffer.length;
        continue;
      }
      scatter_.push_back({buffer.data.data() + skip, static_cast<std::size_t>(buffer.length - skip)});
      skip = 0;
    }
  }
  scatter_.push_back({headerBytes_.data() + headerHave_, TubeFrameHeaderSize - headerHave_});
  msghdr message{};
  message.msg_iov = scatter_.data();
  message.msg_iovlen = scatter_.size();
  ssize_t got;
  do {
    got = ::recvmsg(tube_.Socket().native_handle(), &message, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    OnReadComplete({errno, boost::system::system_category()});
    return false;
  }
  if (got == 0) {
    OnReadComplete(boost::asio::error::eof);
    return false;
  }
  std::uint64_t bytes = static_cast<std::uint64_t>(got);
  if (inBody_) {
    const std::uint64_t body = std::min<std::uint64_t>(bytes, header_.bodySize - bodyHave_);
    bodyHave_ += body;
    bytes -= body;
    if (bodyHave_ == header_.bodySize) OnBodyRead();
  }
  headerHave_ += static_cast<std::size_t>(bytes);
  return true;
}

bool TubeReader::Dispatch() {
  if (IsLogCategoryEnabled("debug"))
    LogMessage("debug") << "Reading from tube (headers): " << header_.connectionId << ", type: "
                        << TubeMessageTypeName(header_.type) << ", size: " << header_.bodySize << " - status: "
                        << (waitingForBuffers_ ? boost::system::error_code(boost::asio::error::operation_aborted)
                                               : boost::system::error_code())
                               .message();
  waitingForBuffers_ = false;
  // A header is bounded before anything is taken for its body.
  if (const boost::system::error_code invalid = CheckTubeFrameHeader(header_, TubePoolBytes)) {
    OnReadComplete(invalid);
    return false;
  }
  const auto found = connections_.find(header_.connectionId);
  switch (header_.type) {
    case TubeMessageType::PING:
      if (IsLogCategoryEnabled("debug"))
        LogMessage("debug") << "A DMZPinger message has been received from " << tube_.RemoteAddress();
      tube_.OnPing();
      break;
    case TubeMessageType::CONNECT:
      if (dmzSide_) break;
      if (found != connections_.end()) {
        // The DMZ end announces an id only once its own stream of that id
        // is gone (the id is its client's source port, free again once that
        // client has gone): the stream here ends silently and the new one
        // takes the id. Its entry goes before the new stream registers.
        if (IsLogCategoryEnabled("debug"))
          LogMessage("debug") << "TubeReader: connection " << header_.connectionId
                              << " announced again, the stream that held it ends";
        found->second->Abandon();
      }
      if (openStreams_->load(std::memory_order_relaxed) >= streamLimit_) {
        // Stopped as a stream the local port refused is: the DMZ end closes
        // its client, and no descriptor is taken here.
        if (IsLogCategoryEnabled("debug"))
          LogMessage("debug") << "TubeReader: " << streamLimit_ << " streams are open, connection "
                              << header_.connectionId << " refused";
        tube_.SendControl(header_.connectionId, TubeMessageType::STOP);
        break;
      }
      {
        auto connection = PlumberConnection::Make(tube_.Loop(), tube_, header_.connectionId);
        connection->TakeSlot(TubeStreamSlot(openStreams_));
        connection->Connect(localPort_);
      }
      break;
    case TubeMessageType::DATA:
      return HandleData();
    case TubeMessageType::CLOSE:
      // Data of this turn not yet written is on the stream's queue already;
      // the close waits until the queue is written.
      if (found != connections_.end()) found->second->RequestClose();
      break;
    case TubeMessageType::STOP:
      if (found != connections_.end()) found->second->Stop();
      break;
  }
  return true;
}

bool TubeReader::HandleData() {
  freeList_.splice(freeList_.end(), received_);
  const std::uint32_t size = header_.bodySize;
  // Never sent; an empty body carries nothing to hand on.
  if (size == 0) return true;
  const std::size_t needed = size / PoolBuffer::Capacity + (size % PoolBuffer::Capacity != 0 ? 1 : 0);
  std::size_t available = 0;
  for (auto it = freeList_.begin(); it != freeList_.end() && available < needed; ++it) ++available;
  if (available < needed) {
    if (IsLogCategoryEnabled("debug"))
      LogMessage("debug") << "TubeReader: no buffer available at the moment to read DATA";
    waitingForBuffers_ = true;
    return false;
  }
  for (std::size_t i = 0; i < needed; ++i) {
    PoolBuffer& buffer = freeList_.front();
    freeList_.pop_front();
    buffer.length = PoolBuffer::Capacity;
    if (i + 1 == needed && size % PoolBuffer::Capacity != 0) buffer.length = size % PoolBuffer::Capacity;
    received_.push_back(buffer);
  }
  inBody_ = true;
  bodyHave_ = 0;
  return true;
}

void TubeReader::OnBodyRead() {
  inBody_ = false;
  if (IsLogCategoryEnabled("debug"))
    LogMessage("debug") << "Reading from tube (body): " << header_.connectionId << ", type: "
                        << TubeMessageTypeName(header_.type) << ", size: " << header_.bodySize
                        << ", transferred: " << header_.bodySize << " - status: "
                        << boost::system::error_code().message();
  const auto found = connections_.find(header_.connectionId);
  if (found == connections_.end()) return;
  // Written when the turn ends, together with the stream's other frames of
  // the turn.
  found->second->QueueData(received_);
  if (touched_.empty() || touched_.back() != found->second) touched_.push_back(found->second);
}

void TubeReader::Flush() {
  std::vector<std::shared_ptr<PlumberConnection>> streams;
  streams.swap(touched_);
  for (const auto& stream : streams) stream->WriteQueued();
}

void TubeReader::OnReadComplete(const boost::system::error_code& error) {
  if (!tube_.IsOpen()) return;
  if (IsLogCategoryEnabled("debug")) {
    if (error == boost::asio::error::eof)
      LogMessage("debug") << "TubeReader: tunnel with " << tube_.RemoteAddress()
                          << " was shut down from the other side.";
    else
      LogMessage("debug") << "TubeReader: Error while reading from " << tube_.RemoteAddress() << ": '"
                          << error.message() << "'";
  }
  tube_.Shutdown();
}

bool TubeReader::AddConnection(std::uint16_t id, std::shared_ptr<PlumberConnection> connection) {
  return connections_.emplace(id, std::move(connection)).second;
}

void TubeReader::RemoveConnection(std::uint16_t id, const PlumberConnection* connection) {
  const auto found = connections_.find(id);
  if (found != connections_.end() && found->second.get() == connection) connections_.erase(found);
}

void TubeReader::ReturnBuffers(PoolBufferList& list) {
  freeList_.splice(freeList_.end(), list);
  if (waitingForBuffers_ && tube_.IsOpen()) {
    // Handled again from the loop, not inside the stream that returned them.
    waitingForBuffers_ = false;
    std::weak_ptr<char> alive = alive_;
    boost::asio::post(tube_.Loop(), [this, alive] {
      if (alive.expired() || !tube_.IsOpen()) return;
      waitingForBuffers_ = true;
      const bool go = Dispatch();
      Flush();
      if (go) Pump();
    });
  }
}

void TubeReader::Stop() {
  waitingForBuffers_ = false;
  // Each stream removes its own entry while it stops.
  std::vector<std::shared_ptr<PlumberConnection>> streams;
  streams.reserve(connections_.size());
  for (auto& [id, connection] : connections_) streams.push_back(connection);
  for (auto& connection : streams) connection->Stop();
}

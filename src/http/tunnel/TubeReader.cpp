#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>

#include "foundation/errors/LogSeam.h"
#include "http/tunnel/PlumberConnection.h"
#include "http/tunnel/Tube.h"

TubeReader::TubeReader(Tube& tube, std::uint16_t localPort, bool dmzSide)
    : tube_(tube), localPort_(localPort), dmzSide_(dmzSide), pool_(std::make_shared<PoolBuffer[]>(TubePoolBuffers)) {
  for (std::size_t i = 0; i < TubePoolBuffers; ++i) freeList_.push_back(pool_[i]);
  scatter_.reserve(TubePoolBuffers);
}

TubeReader::~TubeReader() {
  // The streams' queues may still hold pool buffers: unlink them all before
  // the pool goes, without touching the streams themselves.
  connections_.clear();
  received_.clear();
  freeList_.clear();
}

void TubeReader::ReadHeader() {
  std::weak_ptr<char> alive = alive_;
  boost::asio::async_read(tube_.Socket(), boost::asio::buffer(headerBytes_),
                          [this, alive](const boost::system::error_code& error, std::size_t) {
                            if (alive.expired()) return;
                            OnHeader(error);
                          });
}

void TubeReader::OnHeader(const boost::system::error_code& error) {
  if (error || !tube_.IsOpen()) {
    OnReadComplete(error);
    return;
  }
  header_ = DecodeTubeFrameHeader(headerBytes_.data());
  Dispatch();
}

void TubeReader::Dispatch() {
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
    return;
  }
  const auto found = connections_.find(header_.connectionId);
  switch (header_.type) {
    case TubeMessageType::PING:
      if (IsLogCategoryEnabled("debug"))
        LogMessage("debug") << "A DMZPinger message has been received from " << tube_.RemoteAddress();
      tube_.OnPing();
      break;
    case TubeMessageType::CONNECT:
      if (!dmzSide_) {
        auto connection = PlumberConnection::Make(tube_.Loop(), tube_, header_.connectionId);
        connection->Connect(localPort_);
      }
      break;
    case TubeMessageType::DATA:
      HandleData();
      return;
    case TubeMessageType::CLOSE:
      if (found != connections_.end()) found->second->RequestClose();
      break;
    case TubeMessageType::STOP:
      if (found != connections_.end()) found->second->Stop();
      break;
  }
  ReadHeader();
}

void TubeReader::HandleData() {
  freeList_.splice(freeList_.end(), received_);
  const std::uint32_t size = header_.bodySize;
  if (size == 0) {
    // Never sent; an empty body carries nothing to hand on.
    ReadHeader();
    return;
  }
  const std::size_t needed = size / PoolBuffer::Capacity + (size % PoolBuffer::Capacity != 0 ? 1 : 0);
  std::size_t available = 0;
  for (auto it = freeList_.begin(); it != freeList_.end() && available < needed; ++it) ++available;
  if (available < needed) {
    if (IsLogCategoryEnabled("debug"))
      LogMessage("debug") << "TubeReader: no buffer available at the moment to read DATA";
    waitingForBuffers_ = true;
    return;
  }
  scatter_.clear();
  for (std::size_t i = 0; i < needed; ++i) {
    PoolBuffer& buffer = freeList_.front();
    freeList_.pop_front();
    buffer.length = PoolBuffer::Capacity;
    if (i + 1 == needed && size % PoolBuffer::Capacity != 0) buffer.length = size % PoolBuffer::Capacity;
    received_.push_back(buffer);
    scatter_.emplace_back(buffer.data.data(), buffer.length);
  }
  std::weak_ptr<char> alive = alive_;
  boost::asio::async_read(tube_.Socket(), scatter_,
                          [this, alive](const boost::system::error_code& error, std::size_t transferred) {
                            if (alive.expired()) return;
                            OnBody(error, transferred);
                          });
}

void TubeReader::OnBody(const boost::system::error_code& error, std::size_t transferred) {
  if (error) {
    OnReadComplete(error);
    return;
  }
  if (IsLogCategoryEnabled("debug"))
    LogMessage("debug") << "Reading from tube (body): " << header_.connectionId << ", type: "
                        << TubeMessageTypeName(header_.type) << ", size: " << header_.bodySize
                        << ", transferred: " << transferred << " - status: " << error.message();
  const auto found = connections_.find(header_.connectionId);
  if (found != connections_.end()) found->second->QueueData(received_);
  ReadHeader();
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

void TubeReader::RemoveConnection(std::uint16_t id) { connections_.erase(id); }

void TubeReader::ReturnBuffers(PoolBufferList& list) {
  freeList_.splice(freeList_.end(), list);
  if (waitingForBuffers_ && tube_.IsOpen()) {
    // Handled again from the loop, not inside the stream that returned them.
    waitingForBuffers_ = false;
    std::weak_ptr<char> alive = alive_;
    boost::asio::post(tube_.Loop(), [this, alive] {
      if (alive.expired() || !tube_.IsOpen()) return;
      waitingForBuffers_ = true;
      Dispatch();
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

#pragma once
// The messages a parent relay pushes down a child relay's persistent
// connection, and their reading. Each message is one frame: a 32-bit
// little-endian kind (0 a notification, 1 a heartbeat), a 32-bit
// little-endian length and that many bytes: the notification's JSON text as
// one zlib stream, or "HEARTBEAT". Frames follow one another with nothing in
// between.
//
//   std::string frame = SerializePersistentRelayMessage(PersistentRelayMessage::Notification, packed);
//
//   PersistentRelayFrameReader reader;
//   reader.Append(bytes, n);                          // PersistentRelayFrameError on a bad header
//   while (auto message = reader.Next()) Handle(*message);
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/errors/Exceptions.h"
#include "notifications/RelayNotification.h"

struct PersistentRelayMessage {
  enum Kind : std::uint32_t { Notification = 0, Heartbeat = 1 };
  Kind kind = Notification;
  std::string content;
};

// A frame that cannot be read: an unknown kind or a length above the limit.
// The connection cannot be resynchronized after it.
class PersistentRelayFrameError : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

// The whole frame, built in memory so that it goes out in one write.
std::string SerializePersistentRelayMessage(PersistentRelayMessage::Kind kind, std::string_view content);
// The 17 bytes of the heartbeat frame, built once.
const std::string& PersistentRelayHeartbeatFrame();

// Reads frames from bytes as they arrive. A declared length is checked
// against the limit before any room is taken for it, and the content grows
// only with the bytes that really came.
class PersistentRelayFrameReader {
 public:
  // Larger than any notification a parent sends (its "notify" bodies are
  // limited to 32 MiB before inflating).
  static constexpr std::uint32_t DefaultLengthLimit = 32u << 20;

  explicit PersistentRelayFrameReader(std::uint32_t lengthLimit = DefaultLengthLimit) : limit_(lengthLimit) {}

  // PersistentRelayFrameError for a bad header; the messages completed
  // before it can still be taken.
  void Append(const std::uint8_t* bytes, std::size_t length);
  // The next complete message, if any.
  std::optional<PersistentRelayMessage> Next();
  // Whether part of a frame is waiting for more bytes.
  bool InFrame() const { return headerFill_ != 0 || inContent_; }

 private:
  std::uint32_t limit_;
  std::uint8_t header_[8]{};
  std::size_t headerFill_ = 0;
  bool inContent_ = false;
  std::uint32_t wanted_ = 0;
  PersistentRelayMessage current_;
  std::deque<PersistentRelayMessage> complete_;
};

// The notification of a frame's content: inflated (at most `inflatedLimit`
// bytes), parsed as JSON and read as a notification. Fails with the
// inflater's, the parser's or the reader's exception.
RelayNotification ParsePersistentRelayNotification(std::string_view content,
                                                   std::uint64_t inflatedLimit = 32u << 20);

/*
 * Builds and reads the length-prefixed frames of a relay's persistent connection. The sender packs
 * kind, length and content into one string; the receiver feeds chunks of any size to Append, which
 * queues finished messages for Next to hand out in arrival order. ParsePersistentRelayNotification
 * then inflates and parses a notification's content. A reader keeps its position between calls, so
 * each connection needs its own.
 */
#include "notifications/persistent/PersistentRelayFrames.h"

#include <algorithm>

#include "formats/json/JSONParser.h"
#include "sites/archives/ZlibFilters.h"

namespace {

void PutLittleEndian32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// Each byte is widened to 32 bits before its shift; a plain uint8_t would become a signed int, in
// which 0x80 << 24 does not fit.
std::uint32_t GetLittleEndian32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

}  // namespace

std::string SerializePersistentRelayMessage(PersistentRelayMessage::Kind kind, std::string_view content) {
  // The length field has 32 bits, so the cast below would cut a larger size and the receiver would
  // lose the frame boundary.
  if (content.size() > 0xFFFFFFFFu) throw PersistentRelayFrameError("message too large for a frame");
  std::string frame;
  frame.reserve(8 + content.size());
  PutLittleEndian32(frame, kind);
  PutLittleEndian32(frame, static_cast<std::uint32_t>(content.size()));
  frame.append(content);
  return frame;
}

const std::string& PersistentRelayHeartbeatFrame() {
  static const std::string frame = SerializePersistentRelayMessage(PersistentRelayMessage::Heartbeat, "HEARTBEAT");
  return frame;
}

void PersistentRelayFrameReader::Append(const std::uint8_t* bytes, std::size_t length) {
  const std::uint8_t* end = bytes + length;
  while (bytes < end) {
    if (!inContent_) {
      // Takes only what the header still lacks: with 5 bytes held and 10 arriving, 3 complete it
      // and 7 go on as content.
      const std::size_t take = std::min<std::size_t>(8 - headerFill_, static_cast<std::size_t>(end - bytes));
      std::copy(bytes, bytes + take, header_ + headerFill_);
      headerFill_ += take;
      bytes += take;
      if (headerFill_ < 8) return;
      headerFill_ = 0;
      const std::uint32_t kind = GetLittleEndian32(header_);
      if (kind > PersistentRelayMessage::Heartbeat) {
        throw PersistentRelayFrameError("unknown message kind " + std::to_string(kind));
      }
      wanted_ = GetLittleEndian32(header_ + 4);
      if (wanted_ > limit_) throw PersistentRelayFrameError("message length " + std::to_string(wanted_) + " above the limit");
      current_ = PersistentRelayMessage{static_cast<PersistentRelayMessage::Kind>(kind), std::string()};
      inContent_ = true;
    }
    // Also runs when the chunk ended with the header: take is then 0, and a message of length 0
    // completes at once instead of waiting for more bytes.
    const std::size_t take = std::min<std::size_t>(wanted_ - current_.content.size(), static_cast<std::size_t>(end - bytes));
    current_.content.append(reinterpret_cast<const char*>(bytes), take);
    bytes += take;
    if (current_.content.size() == wanted_) {
      complete_.push_back(std::move(current_));
      current_ = PersistentRelayMessage();
      inContent_ = false;
    }
  }
}

std::optional<PersistentRelayMessage> PersistentRelayFrameReader::Next() {
  if (complete_.empty()) return std::nullopt;
  PersistentRelayMessage message = std::move(complete_.front());
  complete_.pop_front();
  return message;
}

RelayNotification ParsePersistentRelayNotification(std::string_view content, std::uint64_t inflatedLimit) {
  std::string text;
  try {
    // The limit counts inflated bytes, since a short frame can expand to a very long text.
    text = ZlibDecompressText(ByteRange(content), inflatedLimit);
  } catch (const ZlibOutputTooLarge&) {
    throw PersistentRelayFrameError("notification text too large");
  }
  // The parent's frames come one at a time on the relay's own connection:
  // the tree is bounded by the values of a notification alone. It takes no
  // share of the budget that requests from below spend, so that they can
  // never make the relay drop its parent's news.
  const auto* begin = reinterpret_cast<const std::uint8_t*>(text.data());
  RelayNotification notification;
  ReadNotificationJSON(ParseJSON(begin, begin + text.size(), MaxNotificationValues), notification);
  return notification;
}

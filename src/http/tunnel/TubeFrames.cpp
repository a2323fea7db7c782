/*
 * Turns a tunnel frame header into its seven wire bytes and back, and decides whether a decoded
 * header may be acted on. TubeReader decodes a header once all its bytes are in and checks it
 * before taking pool buffers for the body. A refusal travels as an error code, on which the reader
 * shuts the tube down.
 */
#include "http/tunnel/TubeFrames.h"

#include <cstdio>

#include <boost/asio/error.hpp>

std::array<std::uint8_t, TubeFrameHeaderSize> EncodeTubeFrameHeader(const TubeFrameHeader& header) {
  return {static_cast<std::uint8_t>(header.connectionId >> 8),
          static_cast<std::uint8_t>(header.connectionId),
          header.type,
          static_cast<std::uint8_t>(header.bodySize >> 24),
          static_cast<std::uint8_t>(header.bodySize >> 16),
          static_cast<std::uint8_t>(header.bodySize >> 8),
          static_cast<std::uint8_t>(header.bodySize)};
}

TubeFrameHeader DecodeTubeFrameHeader(const std::uint8_t* bytes) {
  TubeFrameHeader header;
  header.connectionId = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
  header.type = bytes[2];
  // Each byte is widened to unsigned first: as a plain int, a top byte of 128 or more would be
  // shifted into the sign bit.
  header.bodySize = (static_cast<std::uint32_t>(bytes[3]) << 24) | (static_cast<std::uint32_t>(bytes[4]) << 16) |
                    (static_cast<std::uint32_t>(bytes[5]) << 8) | static_cast<std::uint32_t>(bytes[6]);
  return header;
}

const char* TubeMessageTypeName(std::uint8_t type) {
  switch (type) {
    case TubeMessageType::PING:
      return "PING";
    case TubeMessageType::CONNECT:
      return "CONNECT";
    case TubeMessageType::DATA:
      return "DATA";
    case TubeMessageType::CLOSE:
      return "CLOSE";
    case TubeMessageType::STOP:
      return "STOP";
    default:
      return "unknown";
  }
}

namespace {

class TubeMessageErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "DMZ.TubeMessage"; }

  std::string message(int code) const override {
    char text[64];
    return message(code, text, sizeof text);
  }

  // Callers must use the returned pointer, since the known code returns a literal and leaves the
  // buffer untouched.
  const char* message(int code, char* buffer, std::size_t length) const noexcept override {
    if (code == TubeUnknownMessageType) return "Unknown message type";
    if (length == 0) return buffer;
    std::snprintf(buffer, length, "Unknown error %d", code);
    return buffer;
  }
};

}  // namespace

const boost::system::error_category& TubeMessageCategory() {
  // Categories compare by address, so every code has to refer to this one instance.
  static const TubeMessageErrorCategory category;
  return category;
}

boost::system::error_code MakeTubeMessageError(int code) { return {code, TubeMessageCategory()}; }

boost::system::error_code CheckTubeFrameHeader(const TubeFrameHeader& header, std::uint64_t bodyCapacity) {
  if (header.type > TubeMessageType::STOP) return MakeTubeMessageError(TubeUnknownMessageType);
  // With the reader's capacity of 1000 * 4096, a DATA body of 4096000 bytes passes and 4096001 is
  // refused; the reader would otherwise wait for more buffers than the pool has.
  if (header.type == TubeMessageType::DATA ? header.bodySize > bodyCapacity : header.bodySize != 0)
    return boost::asio::error::message_size;
  return {};
}

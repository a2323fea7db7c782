#pragma once
// The frames of a DMZ tunnel ("tube"): one TCP connection between an inner
// relay and a relay in a DMZ that carries many TCP streams at once. Every
// frame is a 7-byte header and a body, all integers big-endian:
//
//   offset 0  2 bytes  connection id (the stream)
//   offset 2  1 byte   type (TubeMessageType)
//   offset 3  4 bytes  body size
//   offset 7           body: stream bytes of a DATA frame, empty otherwise
//
//   std::array<std::uint8_t, 7> wire = EncodeTubeFrameHeader({5, TubeMessageType::CLOSE, 0});
//   TubeFrameHeader header = DecodeTubeFrameHeader(wire.data());
//
// A reader bounds a header with CheckTubeFrameHeader before it takes any
// memory for the body.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

namespace TubeMessageType {
inline constexpr std::uint8_t PING = 0;
inline constexpr std::uint8_t CONNECT = 1;
inline constexpr std::uint8_t DATA = 2;
inline constexpr std::uint8_t CLOSE = 3;
inline constexpr std::uint8_t STOP = 4;
}  // namespace TubeMessageType

inline constexpr std::size_t TubeFrameHeaderSize = 7;
// The most stream bytes a sender puts in one DATA frame.
inline constexpr std::uint32_t TubeMaxDataBody = 65536;
// PING frames always name connection 1.
inline constexpr std::uint16_t TubePingConnectionId = 1;

struct TubeFrameHeader {
  std::uint16_t connectionId = 0;
  std::uint8_t type = 0;
  std::uint32_t bodySize = 0;

  bool operator==(const TubeFrameHeader&) const = default;
};

std::array<std::uint8_t, TubeFrameHeaderSize> EncodeTubeFrameHeader(const TubeFrameHeader& header);
TubeFrameHeader DecodeTubeFrameHeader(const std::uint8_t* bytes);

// "PING", "CONNECT", "DATA", "CLOSE", "STOP", or "unknown".
const char* TubeMessageTypeName(std::uint8_t type);

// The error category of frame errors, "DMZ.TubeMessage": code 1 is
// "Unknown message type", any other code n "Unknown error n".
const boost::system::error_category& TubeMessageCategory();
inline constexpr int TubeUnknownMessageType = 1;
boost::system::error_code MakeTubeMessageError(int code);

// Whether a received header may be acted on. `bodyCapacity` is the most body
// bytes the reader can ever hold at once. A type past STOP is the category's
// error 1; a body on a frame that carries none, or a DATA body larger than
// the capacity, is asio's message_size error: either would leave the reader
// out of step with the frames or holding more than it has.
boost::system::error_code CheckTubeFrameHeader(const TubeFrameHeader& header, std::uint64_t bodyCapacity);

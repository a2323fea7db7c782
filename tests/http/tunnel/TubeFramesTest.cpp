#include "http/tunnel/TubeFrames.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <string>
#include <vector>

namespace tube_frames_test {

namespace {

struct FrameCase {
  const char* name;
  TubeFrameHeader header;
  std::vector<std::uint8_t> wire;
};

TEST(TubeFrames, HeadersAreWrittenAndReadByteForByte) {
  const FrameCase cases[] = {
      {"ping", {1, TubeMessageType::PING, 0}, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"close", {5, TubeMessageType::CLOSE, 0}, {0x00, 0x05, 0x03, 0x00, 0x00, 0x00, 0x00}},
      {"stop", {5, TubeMessageType::STOP, 0}, {0x00, 0x05, 0x04, 0x00, 0x00, 0x00, 0x00}},
      {"data abc", {2, TubeMessageType::DATA, 3}, {0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x03}},
      {"connect high id", {0xABCD, TubeMessageType::CONNECT, 0}, {0xAB, 0xCD, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {"big-endian size", {0x0102, TubeMessageType::DATA, 0x01020304}, {0x01, 0x02, 0x02, 0x01, 0x02, 0x03, 0x04}},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto wire = EncodeTubeFrameHeader(c.header);
    EXPECT_EQ(std::vector<std::uint8_t>(wire.begin(), wire.end()), c.wire);
    EXPECT_EQ(DecodeTubeFrameHeader(c.wire.data()), c.header);
  }
}

TEST(TubeFrames, TypeNames) {
  const std::pair<std::uint8_t, std::string> cases[] = {
      {0, "PING"}, {1, "CONNECT"}, {2, "DATA"}, {3, "CLOSE"}, {4, "STOP"}, {5, "unknown"}, {255, "unknown"}};
  for (const auto& [type, name] : cases) EXPECT_EQ(TubeMessageTypeName(type), name) << int(type);
}

TEST(TubeFrames, ErrorCategoryTexts) {
  const boost::system::error_category& category = TubeMessageCategory();
  EXPECT_STREQ(category.name(), "DMZ.TubeMessage");
  EXPECT_EQ(category.message(1), "Unknown message type");
  EXPECT_EQ(category.message(7), "Unknown error 7");
  EXPECT_EQ(MakeTubeMessageError(TubeUnknownMessageType).message(), "Unknown message type");
  char small[8];
  EXPECT_STREQ(category.message(1234567, small, sizeof small), "Unknown");  // cut to the caller's buffer
}

// A header is judged before anything is taken for its body.
TEST(TubeFrames, HeadersAreBoundedBeforeTheirBodies) {
  const std::uint64_t capacity = 4'096'000;
  struct Case {
    const char* name;
    TubeFrameHeader header;
    boost::system::error_code expected;
  };
  const boost::system::error_code unknown = MakeTubeMessageError(TubeUnknownMessageType);
  const boost::system::error_code tooLong = boost::asio::error::message_size;
  const Case cases[] = {
      {"ping", {1, TubeMessageType::PING, 0}, {}},
      {"largest data a sender writes", {2, TubeMessageType::DATA, 65536}, {}},
      {"data filling the pool", {2, TubeMessageType::DATA, 4'096'000}, {}},
      {"data past the pool", {2, TubeMessageType::DATA, 4'096'001}, tooLong},
      {"data of the largest size field", {2, TubeMessageType::DATA, 0xFFFFFFFF}, tooLong},
      {"close with a body", {5, TubeMessageType::CLOSE, 1}, tooLong},
      {"ping with a body", {1, TubeMessageType::PING, 0x7FFFFFFF}, tooLong},
      {"type 5", {1, 5, 0}, unknown},
      {"type 9 with a body", {1, 9, 100}, unknown},
      {"type 255", {1, 255, 0}, unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckTubeFrameHeader(c.header, capacity), c.expected) << c.name;
}

}  // namespace

}  // namespace tube_frames_test

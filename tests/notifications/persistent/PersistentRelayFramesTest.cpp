#include "notifications/persistent/PersistentRelayFrames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sites/archives/ZlibFilters.h"

namespace persistent_relay_frames_test {

namespace {

std::string Packed(const std::string& json) { return ZlibCompressText(ByteRange(json)); }

std::vector<PersistentRelayMessage> ReadAll(PersistentRelayFrameReader& reader, const std::string& bytes,
                                            std::size_t step) {
  std::vector<PersistentRelayMessage> out;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    const std::size_t n = std::min(step, bytes.size() - at);
    reader.Append(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, n);
    while (auto message = reader.Next()) out.push_back(std::move(*message));
  }
  return out;
}

TEST(PersistentRelayFrames, FramesAreKindAndLengthLittleEndianThenTheContent) {
  EXPECT_EQ(PersistentRelayHeartbeatFrame(), std::string("\x01\0\0\0\x09\0\0\0HEARTBEAT", 17));
  const std::string content(300, 'x');
  const std::string frame = SerializePersistentRelayMessage(PersistentRelayMessage::Notification, content);
  EXPECT_EQ(frame.substr(0, 8), std::string("\0\0\0\0\x2c\x01\0\0", 8));
  EXPECT_EQ(frame.substr(8), content);
}

TEST(PersistentRelayFrames, TheReaderFindsTheSameMessagesHoweverTheBytesArrive) {
  const std::string stream = SerializePersistentRelayMessage(PersistentRelayMessage::Notification, "first") +
                             PersistentRelayHeartbeatFrame() +
                             SerializePersistentRelayMessage(PersistentRelayMessage::Notification, "") +
                             SerializePersistentRelayMessage(PersistentRelayMessage::Notification, "third");
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{9}, stream.size()}) {
    PersistentRelayFrameReader reader;
    const std::vector<PersistentRelayMessage> messages = ReadAll(reader, stream, step);
    ASSERT_EQ(messages.size(), 4u) << "step " << step;
    EXPECT_EQ(messages[0].content, "first");
    EXPECT_EQ(messages[1].kind, PersistentRelayMessage::Heartbeat);
    EXPECT_EQ(messages[2].content, "");
    EXPECT_EQ(messages[3].content, "third");
    EXPECT_FALSE(reader.InFrame());
  }
}

TEST(PersistentRelayFrames, BadHeadersAreRefusedBeforeAnyRoomIsTaken) {
  struct Case {
    const char* name;
    std::string header;
  };
  const Case cases[] = {
      {"unknown kind", std::string("\x02\0\0\0\x01\0\0\0", 8)},
      {"kind far out", std::string("\xff\xff\xff\xff\0\0\0\0", 8)},
      // 4 GiB - 1 announced: refused from the header alone.
      {"length above the limit", std::string("\0\0\0\0\xff\xff\xff\xff", 8)},
  };
  for (const Case& c : cases) {
    PersistentRelayFrameReader reader(1024);
    EXPECT_THROW(reader.Append(reinterpret_cast<const std::uint8_t*>(c.header.data()), c.header.size()),
                 PersistentRelayFrameError)
        << c.name;
  }
  // A message that came whole before a bad header can still be taken.
  const std::string goodThenBad = SerializePersistentRelayMessage(PersistentRelayMessage::Notification, "kept") +
                                  std::string("\x09\0\0\0\0\0\0\0", 8);
  PersistentRelayFrameReader reader;
  EXPECT_THROW(reader.Append(reinterpret_cast<const std::uint8_t*>(goodThenBad.data()), goodThenBad.size()),
               PersistentRelayFrameError);
  const auto kept = reader.Next();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->content, "kept");
  PersistentRelayFrameReader small(4);
  const std::string fits = SerializePersistentRelayMessage(PersistentRelayMessage::Notification, "1234");
  EXPECT_EQ(ReadAll(small, fits, 1).size(), 1u);
}

TEST(PersistentRelayFrames, ANotificationIsInflatedAndRead) {
  const RelayNotification n =
      ParsePersistentRelayNotification(Packed(R"({"indexedDownloads":[7,9],"forwarded":[{"command":12,"dest":4711}]})"));
  EXPECT_EQ(n.indexedDownloads, (std::set<std::uint32_t>{7, 9}));
  ASSERT_EQ(n.forwarded.size(), 1u);
  EXPECT_EQ(n.forwarded.begin()->message.command, 12u);

  const std::string big = Packed(R"({"indexedDownloads":[)" + std::string(5000, ' ') + "1]}");
  EXPECT_THROW(ParsePersistentRelayNotification(big, 1000), PersistentRelayFrameError);
  EXPECT_ANY_THROW(ParsePersistentRelayNotification("not deflated at all"));
  // A cut stream is refused, not read as the text it held so far.
  EXPECT_ANY_THROW(ParsePersistentRelayNotification(big.substr(0, big.size() - 6)));
  EXPECT_ANY_THROW(ParsePersistentRelayNotification(Packed("[1,2]")));
}

}  // namespace

}  // namespace persistent_relay_frames_test

// Datagram layouts of client messages, byte for byte, and the payload
// builders that feed them.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/errors/Exceptions.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/streams/Codecs.h"
#include "foundation/system/ArrivalTime.h"
#include "notifications/ClientMessageDatagram.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Be(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The datagram, or nothing when the encoder refuses the message.
std::optional<Bytes> Encode(const ClientMessage& message, std::uint32_t sequence = 0x01020304,
                            std::size_t capacity = ClientDatagramCapacity) {
  std::vector<std::uint8_t> buffer(capacity);
  std::uint8_t* position = buffer.data();
  if (!EncodeClientMessage(position, buffer.data() + buffer.size(), message, sequence)) return std::nullopt;
  return Bytes(buffer.data(), position);
}

ClientMessage Plain(std::uint32_t command, std::optional<std::uint32_t> arg1, std::optional<std::uint32_t> arg2) {
  ClientMessage m;
  m.command = command;
  m.arg1 = arg1;
  m.arg2 = arg2;
  return m;
}

class LineCatcher : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { return true; }
  void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool) override {
    std::lock_guard hold(lock_);
    lines.push_back(std::string(AsStringView(category)) + ": " + std::string(AsStringView(message)));
  }
  std::mutex lock_;
  std::vector<std::string> lines;
};

TEST(ClientMessageDatagramTest, NumberLayoutsByCommand) {
  struct Case {
    ClientMessage message;
    Bytes expected;
  } cases[] = {
      {Plain(7, std::nullopt, std::nullopt), Cat({Text("VLT10"), Be(0x01020304), Be(7), Be(0), Text("DONE")})},
      {Plain(8, 0xA1B2C3D4u, std::nullopt), Cat({Text("VLT10"), Be(0x01020304), Be(8), Be(0xA1B2C3D4u), Text("DONE")})},
      {Plain(9, 5, 6), Cat({Text("VLT11"), Be(0x01020304), Be(9), Be(5), Be(6), Text("DONE")})},
      {Plain(16, 5, std::nullopt), Cat({Text("VLT11"), Be(0x01020304), Be(16), Be(5), Be(0), Text("DONE")})},
      {Plain(23, 1, 2), Cat({Text("VLT11"), Be(0x01020304), Be(23), Be(1), Be(2), Text("DONE")})},
      // the second argument of a resend stays out of the datagram
      {Plain(12, 3, 4), Cat({Text("VLT10"), Be(0x01020304), Be(12), Be(3), Text("DONE")})},
      // an id the table does not name
      {Plain(99, 42, 43), Cat({Text("VLT10"), Be(0x01020304), Be(99), Be(42), Text("DONE")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.command);
    const auto datagram = Encode(c.message);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(*datagram, c.expected);
  }
  EXPECT_EQ(Encode(Plain(7, {}, {}))->size(), 21u);
  EXPECT_EQ(Encode(Plain(9, {}, {}))->size(), 25u);
}

std::vector<std::uint64_t> Macs(std::size_t count) {
  std::vector<std::uint64_t> macs;
  for (std::size_t i = 0; i < count; ++i) macs.push_back(0xFFFF000000000000ull | (0x0A0B0C0D0E00ull + i));
  return macs;
}

TEST(ClientMessageDatagramTest, WakeOnLanPadsTheAddressListToTwenty) {
  const auto message = ClientMessage::MakeWakeOnLanForward(IPSubnet::Parse(MakeRef("10.1.0.0/16")), Macs(3));
  const auto datagram = Encode(message, 9);
  ASSERT_TRUE(datagram);
  Bytes addresses;
  for (int i = 0; i < 3; ++i) {
    const Bytes one = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, static_cast<std::uint8_t>(i)};
    addresses.insert(addresses.end(), one.begin(), one.end());
  }
  EXPECT_EQ(*datagram, Cat({Text("VLT12"), Be(9), Be(20), {10, 1, 0, 0}, {16}, Be(3), addresses, Bytes(102, 0),
                            Text("DONE")}));
  EXPECT_EQ(datagram->size(), 146u);

  const auto v6 = Encode(ClientMessage::MakeWakeOnLanForward(IPSubnet::Parse(MakeRef("fd00:1::/64")), Macs(20)));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->size(), 158u);
  EXPECT_EQ(Bytes(v6->begin() + 13, v6->begin() + 16), Bytes({0xFD, 0x00, 0x00}));
  EXPECT_EQ((*v6)[29], 64u);

  ClientMessage empty = message;
  empty.payload.emplace(MakeRef(""));
  const auto none = Encode(empty);
  ASSERT_TRUE(none);
  EXPECT_EQ(Bytes(none->begin() + 18, none->begin() + 142), Cat({Be(0), Bytes(120, 0)}));
}

TEST(ClientMessageDatagramTest, WakeOnLanPayloadsThatAreRefused) {
  const IPSubnet subnet = IPSubnet::Parse(MakeRef("10.1.0.0/16"));
  const auto twenty = ClientMessage::MakeWakeOnLanForward(subnet, Macs(20));
  ASSERT_EQ(twenty.payload->Ref().Length(), 160u);
  EXPECT_TRUE(Encode(twenty));

  auto withLineEnd = twenty;
  withLineEnd.payload.emplace(MakeRef(std::string(AsStringView(twenty.payload->Ref())) + "\n"));
  EXPECT_FALSE(Encode(withLineEnd)) << "text left over once 20 addresses are decoded";

  auto seven = twenty;
  seven.payload.emplace(MakeRef(Base64Encode(ByteRange(std::string_view("1234567")))));
  EXPECT_FALSE(Encode(seven)) << "not whole addresses";

  auto shared = std::make_shared<LineCatcher>();
  auto previous = InstallLogSink(shared);
  auto noSubnet = twenty;
  noSubnet.subnet.reset();
  auto noPayload = twenty;
  noPayload.payload.reset();
  EXPECT_FALSE(Encode(noSubnet));
  EXPECT_FALSE(Encode(noPayload));
  EXPECT_FALSE(Encode(seven));
  InstallLogSink(previous);
  EXPECT_EQ(shared->lines, std::vector<std::string>(2, "critical: WakeOnLanForward request without payload discarded."));
}

TEST(ClientMessageDatagramTest, PushAndPeerShareLayouts) {
  const std::string type(10, 't'), payload(100, 'p');
  const auto push = Encode(ClientMessage::MakePushNotification(MakeRef(type), MakeRef(payload)), 1);
  ASSERT_TRUE(push);
  EXPECT_EQ(*push, Cat({Text("VLT13"), Be(1), Be(24), Be(10), Be(100), Text(type), Text(payload), Text("DONE")}));
  EXPECT_EQ(push->size(), 135u);

  const Bytes answer = {1, 2, 3};
  const auto small = Encode(ClientMessage::MakePeerShareSiteAnswer(answer.data(), answer.data() + answer.size()), 2);
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, Cat({Text("VLTPN"), Be(2), Be(31), Be(1), Be(3), Text("0"), answer, Text("DONE")}));
}

TEST(ClientMessageDatagramTest, LongDatagramsAreCutAtTheMaximumSize) {
  Bytes answer(600);
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<std::uint8_t>(i * 7);
  const auto cut = Encode(ClientMessage::MakePeerShareFileAnswer(answer.data(), answer.data() + answer.size()), 3);
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->size(), 512u);
  EXPECT_EQ(Bytes(cut->begin(), cut->begin() + 22), Cat({Text("VLTPN"), Be(3), Be(30), Be(1), Be(600), Text("0")}));
  EXPECT_EQ(Bytes(cut->begin() + 22, cut->end()), Bytes(answer.begin(), answer.begin() + 490)) << "no trailer";

  // a push whose texts were not checked (forwarded from the parent)
  ClientMessage push;
  push.command = 24;
  push.pushNotifyType.emplace(MakeRef(std::string(300, 'a')));
  push.pushNotifyPayload.emplace(MakeRef(std::string(300, 'b')));
  const auto pushCut = Encode(push);
  ASSERT_TRUE(pushCut);
  EXPECT_EQ(pushCut->size(), 512u);
  EXPECT_EQ(Bytes(pushCut->begin() + 13, pushCut->begin() + 21), Cat({Be(300), Be(300)}));

  // a fixed field without room is an error, not a cut
  EXPECT_THROW(Encode(Plain(8, 1, {}), 0, 15), DataTooSmall);
  const auto trailerCut = Encode(Plain(8, 1, {}), 0, 19);
  ASSERT_TRUE(trailerCut);
  EXPECT_EQ(*trailerCut, Cat({Text("VLT10"), Be(0), Be(8), Be(1), Text("DO")}));
}

TEST(ClientMessageBuildersTest, Limits) {
  const IPSubnet subnet = IPSubnet::Parse(MakeRef("10.0.0.0/8"));
  EXPECT_THROW(ClientMessage::MakeWakeOnLanForward(subnet, Macs(21)), ExceptionPL);
  EXPECT_EQ(ClientMessage::MakeWakeOnLanForward(subnet, {}).payload->Ref().Length(), 0u);

  const auto ok = ClientMessage::MakePushNotification(MakeRef(std::string(64, 't')), MakeRef(std::string(255, 'p')));
  EXPECT_EQ(ok.command, 24u);
  EXPECT_EQ(*ok.arg1, 64u);
  EXPECT_EQ(*ok.arg2, 255u);
  struct Case {
    std::size_t type, payload;
    const char* message;
  } cases[] = {{65, 0, "Push Notification maximum type length exceeded"},
               {65, 256, "Push Notification maximum type length exceeded"},
               {0, 256, "Push Notification maximum payload length exceeded"}};
  for (const Case& c : cases) {
    try {
      ClientMessage::MakePushNotification(MakeRef(std::string(c.type, 't')), MakeRef(std::string(c.payload, 'p')));
      ADD_FAILURE() << c.type << " " << c.payload;
    } catch (const ExceptionPL& e) {
      EXPECT_EQ(std::string(AsStringView(e.Message())), c.message);
    }
  }
}

TEST(ClientMessageOrderTest, FieldByField) {
  const auto m = [](std::uint32_t command, std::optional<std::uint32_t> a1, std::optional<std::uint32_t> a2) {
    return Plain(command, a1, a2);
  };
  auto withSubnet = [](const char* text) {
    ClientMessage x = Plain(20, {}, {});
    if (text) x.subnet = IPSubnet::Parse(MakeRef(text));
    return x;
  };
  auto withPayload = [](const char* text) {
    ClientMessage x = Plain(20, {}, {});
    if (text) x.payload.emplace(MakeRef(text));
    return x;
  };
  const auto push = [](const char* type, const char* text) {
    return ClientMessage::MakePushNotification(MakeRef(type), MakeRef(text));
  };
  const auto answer = [](std::vector<std::uint8_t> bytes) {
    return ClientMessage::MakePeerShareFileAnswer(bytes.data(), bytes.data() + bytes.size());
  };
  struct Case {
    ClientMessage lower, higher;
  } cases[] = {
      {m(0x80000000u, {}, {}), m(1, {}, {})},  // commands compare signed
      {m(8, 9, {}), m(8, {}, {})},             // present before absent
      {m(8, 1, {}), m(8, 2, {})},
      {m(9, 1, 0xFFFFFFFFu), m(9, 1, {})},
      {m(9, 1, 1), m(9, 1, 0xFFFFFFFFu)},      // unsigned
      {withSubnet("10.0.0.0/8"), withSubnet(nullptr)},
      {withSubnet("255.0.0.0/8"), withSubnet("fd00::/8")},  // IPv4 first
      {withSubnet("10.0.0.0/8"), withSubnet("11.0.0.0/8")},
      {withSubnet("10.0.0.0/8"), withSubnet("10.0.0.0/16")},
      {withPayload("ab"), withPayload(nullptr)},
      {withPayload("ab"), withPayload("abc")},
      {withPayload("ab"), withPayload("b")},
      // pushes of one length differ in their texts only, the type first
      {push("abc", "9876543210"), push("xyz", "0123456789")},
      {push("abc", "0123456789"), push("abc", "9876543210")},
      // peer-sharing answers differ in their bytes only
      {answer({1, 2}), answer({1, 3})},
      {answer({}), [] { ClientMessage x = Plain(30, {}, {}); return x; }()},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i++);
    EXPECT_TRUE(c.lower < c.higher);
    EXPECT_FALSE(c.higher < c.lower);
  }
}

}  // namespace

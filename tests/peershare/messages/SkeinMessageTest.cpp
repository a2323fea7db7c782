#include "peershare/messages/SkeinMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/errors/Exceptions.h"
#include "foundation/streams/ByteStreams.h"
#include "peershare/messages/ByteRangeReader.h"

namespace skein_message_test {

namespace {

std::string FromHex(const std::string& hex) {
  std::string out;
  std::string digits;
  for (const char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Computer 12345 asks for the file "ab" with priority 5.
const std::string FileAsk = FromHex(
    "01000000 3930000000000000 00000000 02000000 6162 05000000 00000000 00000000");
// The FileAvailable answer for site "s" version 42 (1.2), naming computer 7
// at 10.0.0.7 with priority 3 holding the same version.
const std::string SiteAnswer = FromHex(
    "04000000 01000000 0000000000000000 00000000 01000000 73 00000000 2A000000 02 0100000002000000 01000000 "
    "0700000000000000 08000000 31302E302E302E37 03000000 2A000000 02 0100000002000000 00000000");

ByteRange Bytes(const std::string& s) { return ByteRange(s.data(), s.data() + s.size()); }

void Read(const std::string& bytes, bool site, SkeinMessagePayload& payload) {
  ByteRangeReader reader(Bytes(bytes));
  DeserializeSkeinMessage(reader, payload, site);
}

std::string Write(const SkeinMessagePayload& payload, bool site) {
  std::string out;
  StringReceiver receiver(&out);
  SerializeSkeinMessage(receiver, payload, site);
  return out;
}

struct Layout {
  const char* name;
  const std::string* bytes;
  bool site;
  const char* text;
};

const Layout Layouts[] = {
    {"file ask", &FileAsk, false,
     "SkeinMessage[type=U-ASK-1, payloadType=DownloadFile, valid=true, computerID=12345, hash=ab, priority=5]"},
    {"site answer", &SiteAnswer, true,
     "SkeinMessage[type=U-FAV-4, payloadType=GatherSite, valid=true, hash=s, siteVersion=42, siteManyVersion=1,2, "
     "clients=[{id=7}]]"},
};

TEST(SkeinMessageWire, WorkedLayoutsReadBackAndWriteTheSameBytes) {
  for (const Layout& layout : Layouts) {
    SCOPED_TRACE(layout.name);
    SkeinMessagePayload payload;
    Read(*layout.bytes, layout.site, payload);
    EXPECT_TRUE(payload.valid);
    EXPECT_EQ(AsStringView(FormatSkeinMessage(payload).Ref()), layout.text);
    EXPECT_EQ(Write(payload, layout.site), *layout.bytes);
  }
}

TEST(SkeinMessageWire, ConstructedAnswersWriteTheWorkedLayout) {
  SkeinClientInfo peer;
  peer.id = 7;
  peer.address = CopiedUString<UTF8>(MakeRef("10.0.0.7"));
  peer.priority = 3;
  peer.siteVersion = 42;
  peer.siteManyVersion = ManyVersion{1, 2};
  const SkeinMessagePayload answer =
      MakeFileAvailableMessage(SkeinPayloadType::GatherSite, 0, MakeRef("s"), 0, {peer}, 42, ManyVersion{1, 2, 0, 0});
  EXPECT_EQ(Write(answer, true), SiteAnswer);
}

TEST(SkeinMessageWire, FileFormLeavesTheSiteFieldsAtTheirDefaults) {
  SkeinMessagePayload payload;
  const std::string withPeer = FromHex(
      "04000000 0100000000000000 00000000 00000000 00000000 01000000 0900000000000000 01000000 61 02000000 "
      "00000000");
  Read(withPeer, false, payload);
  EXPECT_EQ(payload.payloadType, SkeinPayloadType::DownloadFile);
  EXPECT_EQ(payload.siteVersion, -1);
  ASSERT_EQ(payload.clients.size(), 1u);
  EXPECT_EQ(payload.clients[0].siteVersion, 0);
  EXPECT_EQ(payload.clients[0].priority, 2u);
  // An empty message is 32 bytes.
  EXPECT_EQ(Write(SkeinMessagePayload(SkeinPayloadType::DownloadFile), false).size(), 32u);
}

TEST(SkeinMessageWire, EveryTruncationPointEndsInNoMoreDataAndLeavesThePayloadInvalid) {
  for (const Layout& layout : Layouts) {
    for (std::size_t cut = 0; cut < layout.bytes->size(); ++cut) {
      SCOPED_TRACE(std::string(layout.name) + " cut at " + std::to_string(cut));
      SkeinMessagePayload payload;
      EXPECT_THROW(Read(layout.bytes->substr(0, cut), layout.site, payload), NoMoreData);
      EXPECT_FALSE(payload.valid);
    }
  }
}

TEST(SkeinMessageWire, DeclaredCountsAndLengthsAreNotTrusted) {
  enum Thrown { Short, Overflow, TooMany };
  struct Case {
    const char* name;
    std::string bytes;
    bool site;
    Thrown thrown;
  };
  const std::string head = FromHex("01000000 3930000000000000 00000000 02000000 6162 05000000");
  const Case cases[] = {
      {"four billion peers in four bytes", head + FromHex("FFFFFFFE 00000000"), false, Short},
      {"as many file hashes as allowed in four bytes", head + FromHex("00000000 00400000 01000000 61"), false, Short},
      {"one file hash more than allowed", head + FromHex("00000000 01400000 01000000 61"), false, TooMany},
      {"four billion file hashes", head + FromHex("00000000 FFFFFFFE 01000000 61"), false, TooMany},
      {"hash text of FFFFFFFF bytes", FromHex("01000000 3930000000000000 00000000 FFFFFFFF"), false, Overflow},
      {"hash text longer than the body", FromHex("01000000 3930000000000000 00000000 00001000 6162"), false, Short},
      {"many-part count of 129", FromHex("01000000 01000000 0000000000000000 00000000 00000000 00000000 FFFFFFFF 81"),
       true, Overflow},
      {"peer many-part count of 200",
       FromHex("04000000 01000000 0000000000000000 00000000 00000000 00000000 FFFFFFFF 00 01000000 "
               "0100000000000000 00000000 00000000 FFFFFFFF C8"),
       true, Overflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SkeinMessagePayload payload;
    switch (c.thrown) {
      case Short:
        EXPECT_THROW(Read(c.bytes, c.site, payload), NoMoreData);
        break;
      case Overflow:
        EXPECT_THROW(Read(c.bytes, c.site, payload), RequiredValueWouldOverflow);
        break;
      case TooMany:
        EXPECT_THROW(Read(c.bytes, c.site, payload), TooManySkeinFileHashes);
        break;
    }
    EXPECT_FALSE(payload.valid);
    // Nothing was set aside beyond what the body could hold.
    EXPECT_LE(payload.clients.capacity(), 64u);
    EXPECT_LE(payload.fileHashes.capacity(), 64u);
  }
}

TEST(SkeinMessageWire, ManyPartVersionsKeepOnlyTheirSignificantComponents) {
  SkeinMessagePayload message(SkeinPayloadType::GatherSite);
  message.hash = CopiedUString<UTF8>(MakeRef("h"));
  message.siteManyVersion = ManyVersion{1, 2, 0, 0};
  const std::string bytes = Write(message, true);
  EXPECT_EQ(bytes.substr(33, 9), FromHex("02 01000000 02000000"));

  std::string full = Write(message, true).substr(0, 33) + "\x80";
  for (std::uint32_t i = 1; i <= 128; ++i) full += std::string(reinterpret_cast<const char*>(&i), 4);
  full += FromHex("00000000 00000000 AABB");  // trailing bytes are not read
  SkeinMessagePayload read;
  Read(full, true, read);
  EXPECT_TRUE(read.valid);
  EXPECT_EQ(read.siteManyVersion[127], 128u);
}

TEST(SkeinMessageText, CodeNamesAndSparseForms) {
  const std::pair<std::uint32_t, const char*> names[] = {{0, "U-UNK-0"}, {1, "U-ASK-1"}, {5, "U-FNA-5"},
                                                         {7, "U-SVR-7"}, {8, "U-UNK-0"}, {4294967295u, "U-UNK-0"}};
  for (const auto& [code, name] : names) {
    EXPECT_EQ(AsStringView(SkeinMessageCodeName(static_cast<SkeinMessageCode>(code))), name) << code;
  }
  EXPECT_EQ(AsStringView(FormatSkeinMessage(SkeinMessagePayload()).Ref()),
            "SkeinMessage[type=U-UNK-0, payloadType=DownloadFile, valid=false]");
  SkeinMessagePayload site = MakeDownloadInProgressMessage(SkeinPayloadType::GatherSite, MakeRef("x"));
  site.fileHashes = {CopiedUString<UTF8>(MakeRef("a")), CopiedUString<UTF8>(MakeRef("b"))};
  site.deploymentID = 9;
  EXPECT_EQ(AsStringView(FormatSkeinMessage(site).Ref()),
            "SkeinMessage[type=U-DIP-3, payloadType=GatherSite, valid=true, deploymentID=9, hash=x, "
            "fileHashes=[a, b]]");
}

TEST(SkeinMessageVersions, SiteVersionComparison) {
  struct Case {
    std::int32_t version;
    ManyVersion many;
    std::int32_t given;
    ManyVersion givenMany;
    bool atLeast;
  };
  const Case cases[] = {
      {-1, ManyVersion(), 0, ManyVersion(), false},
      {7, ManyVersion(), 7, ManyVersion(), true},
      {7, ManyVersion(), 8, ManyVersion(), false},
      {0, ManyVersion{1, 2}, 0, ManyVersion{1, 2}, true},
      {0, ManyVersion{1, 3}, 0, ManyVersion{1, 2}, true},
      {0, ManyVersion{2, 0}, 0, ManyVersion{1, 5}, false},
  };
  for (const Case& c : cases) {
    SkeinMessagePayload m(SkeinPayloadType::GatherSite);
    m.siteVersion = c.version;
    m.siteManyVersion = c.many;
    EXPECT_EQ(m.IsSiteVersionAtLeast(c.given, c.givenMany), c.atLeast)
        << c.version << " " << AsStringView(ManyVersionText(c.many.Components()).Text());
  }
}

}  // namespace

}  // namespace skein_message_test

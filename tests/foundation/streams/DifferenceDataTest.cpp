/*
 * Feeds command streams to DifferenceMaker and lets ApplyToText rebuild the new text from the old
 * one. The high half of a command byte selects insert (1), skip (2) or copy (4), and the low half
 * says how many count bytes follow, lowest first. Well-formed streams must give the same text for
 * any block size and reach End; ill-formed ones must throw and leave End uncalled.
 */
#include "foundation/streams/DifferenceData.h"

#include <gtest/gtest.h>

#include <string>

#include "support/MemoryStreams.h"

namespace {

using testsupport::FeedInBlocks;

// Applies the commands to an old text held in memory.
class ApplyToText : public DifferenceReceiver {
 public:
  explicit ApplyToText(std::string old) : old_(std::move(old)) {}
  // Literal bytes may come in several pieces when a block ends among them, so they are appended
  // and the number of calls depends on the cuts.
  void Insert(const std::uint8_t* b, const std::uint8_t* e) override {
    result.append(b, e);
    ++inserts;
  }
  // Passes over old text without writing; Copy later reads from the new position.
  void Skip(std::uint32_t n) override { at_ += n; }
  void Copy(std::uint32_t n) override {
    // substr shortens a copy that runs past the old text, and throws if the start is already
    // beyond its end.
    result += old_.substr(at_, n);
    at_ += n;
  }
  void End() override { ended = true; }
  std::string result;
  int inserts = 0;
  bool ended = false;

 private:
  std::string old_;
  std::size_t at_ = 0;
};

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  // Adding bytes singly keeps zeros, which would end a plain C string.
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::string OldText() {
  std::string old;
  // Longer than 256, so that a copy can need a count of two bytes.
  for (int i = 0; i < 300; ++i) old.push_back(static_cast<char>('a' + i % 26));
  return old;
}

TEST(DifferenceData, CommandsRebuildTheNewText) {
  const std::string old = OldText();
  // The count 00 01 means 256, and 02 00 00 00 means 2.
  const std::string stream = B({0x11, 0x03}) + "XYZ" + B({0x21, 0x0A}) + B({0x42, 0x00, 0x01}) + B({0x14, 2, 0, 0, 0}) +
                             "!!" + B({0x41, 0x04});
  // Skipping 10 and copying 256 puts the old position at 266, where the last copy takes four
  // bytes.
  const std::string expected = "XYZ" + old.substr(10, 256) + "!!" + old.substr(266, 4);
  for (std::size_t block = 1; block <= stream.size(); ++block) {
    SCOPED_TRACE(block);
    ApplyToText apply(old);
    DifferenceMaker maker(apply);
    FeedInBlocks(maker, stream, block);
    EXPECT_EQ(apply.result, expected);
    EXPECT_TRUE(apply.ended);
  }
}

TEST(DifferenceData, EmptyInsertAndEmptyStream) {
  ApplyToText apply("old");
  DifferenceMaker maker(apply);
  FeedInBlocks(maker, B({0x11, 0x00, 0x41, 0x02}), 1);
  EXPECT_EQ(apply.result, "ol");
  // A count of zero makes no Insert call, not even one with an empty range.
  EXPECT_EQ(apply.inserts, 0);
  ApplyToText nothing("old");
  DifferenceMaker empty(nothing);
  FeedInBlocks(empty, "", 1);
  EXPECT_TRUE(nothing.ended);
}

TEST(DifferenceData, IllFormedStreams) {
  struct Case {
    const char* name;
    std::string stream;
  } cases[] = {
      {"five count bytes", B({0x15, 1, 1, 1, 1, 1})},
      {"no count bytes", B({0x10})},
      {"unknown operation", B({0x31, 0x01})},
      {"ends after a command byte", B({0x41})},
      {"ends inside the count", B({0x42, 0x01})},
      {"ends inside literal bytes", B({0x11, 0x05}) + "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyToText apply(OldText());
    DifferenceMaker maker(apply);
    EXPECT_THROW(FeedInBlocks(maker, c.stream, 1), IllFormedDifferenceData);
    EXPECT_FALSE(apply.ended);
  }
}

TEST(DifferenceData, BadCountWidthThrowsAtOnce) {
  ApplyToText apply("old");
  DifferenceMaker maker(apply);
  maker.Begin();
  const std::string bad = B({0x15});
  // The command byte alone is enough to throw; no count bytes and no End are needed.
  EXPECT_THROW(maker.ReceiveRange(testsupport::BytesOf(bad), testsupport::BytesOf(bad) + 1), IllFormedDifferenceData);
}

}  // namespace

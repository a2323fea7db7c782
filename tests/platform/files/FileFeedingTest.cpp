#include "platform/files/FileFeeding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileTestHelpers.h"
#include "foundation/streams/DataAppender.h"
#include "foundation/streams/LineFraming.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileReadingLoop.h"
#include "support/TestSupport.h"

namespace {

using filetest::Loc;
using testsupport::WriteFileBytes;

// Records the calling sequence: "B", the length of each chunk, "E".
class RecordingReceiver : public DataReceiver {
 public:
  void Begin() override { events.push_back("B"); }
  void ReceiveRange(const std::uint8_t* b, const std::uint8_t* e) override {
    events.push_back(std::to_string(e - b));
    bytes.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(e - b));
  }
  void End() override { events.push_back("E"); }

  std::vector<std::string> events;
  std::string bytes;
};

class CountingObserver : public FileFeedObserver {
 public:
  void ChunkReceived(std::uint64_t length) override { lengths.push_back(length); }
  std::vector<std::uint64_t> lengths;
};

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class FileFeedingTest : public ::testing::Test {
 protected:
  testsupport::ScratchDirectory dir;
};

TEST_F(FileFeedingTest, WholeFilesAndRangesArriveInChunksBetweenBeginAndEnd) {
  WriteFileBytes(dir / "empty", "");
  WriteFileBytes(dir / "big", Pattern(10000));
  struct Case {
    const char* name;
    const char* file;
    bool range;
    std::uint64_t first, last;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"empty file", "empty", false, 0, 0, {"B", "E"}},
      {"whole file", "big", false, 0, 0, {"B", "4096", "4096", "1808", "E"}},
      {"from an offset", "big", false, 9000, 0, {"B", "1000", "E"}},
      {"offset past the end", "big", false, 20000, 0, {"B", "E"}},
      {"empty range", "big", true, 100, 100, {"B", "E"}},
      {"inner range", "big", true, 100, 4300, {"B", "4096", "104", "E"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingReceiver r;
    if (c.range) {
      ReadFileRangeInto(Loc(dir / c.file), r, c.first, c.last);
    } else {
      ReadFileInto(Loc(dir / c.file), r, c.first);
    }
    EXPECT_EQ(r.events, c.events);
    if (std::string(c.file) == "big" && !r.bytes.empty()) {
      EXPECT_EQ(r.bytes, Pattern(10000).substr(c.first, r.bytes.size()));
    }
  }
}

TEST_F(FileFeedingTest, RangeBeyondTheEndFailsAfterDeliveringWhatThereIs) {
  WriteFileBytes(dir / "short", Pattern(100));
  RecordingReceiver r;
  EXPECT_THROW(ReadFileRangeInto(Loc(dir / "short"), r, 0, 200), FileReadingLoopEndOfFileError);
  EXPECT_EQ(r.events, (std::vector<std::string>{"B", "100"}));

  RecordingReceiver missing;
  EXPECT_THROW(ReadFileInto(Loc(dir / "missing"), missing), FileNotFoundError);
  EXPECT_EQ(missing.events, std::vector<std::string>{"B"});
}

TEST_F(FileFeedingTest, ObserverIsToldOfEveryChunkAndCanStopTheFeed) {
  WriteFileBytes(dir / "big", Pattern(10000));
  CountingObserver counting;
  RecordingReceiver r;
  ReadFileInto(Loc(dir / "big"), r, 0, &counting);
  EXPECT_EQ(counting.lengths, (std::vector<std::uint64_t>{4096, 4096, 1808}));

  struct StopAfterFirst : Interruptor {
    int checks = 0;
    void Check() override {
      if (++checks == 1) throw StopRequest();
    }
  } stop;
  InterruptorFeedObserver interrupting(stop);
  RecordingReceiver stopped;
  EXPECT_THROW(ReadFileInto(Loc(dir / "big"), stopped, 0, &interrupting), StopRequest);
  EXPECT_EQ(stopped.events, (std::vector<std::string>{"B", "4096"}));
}

// Collects the lines, and the message's header fields and body.
class Collector : public LineReceiver, public MessageReceiver {
 public:
  // LineReceiver
  void LineText(const std::uint8_t* b, const std::uint8_t* e) override { current.append(b, e); }
  void LineEnd(std::uint64_t, std::uint64_t) override {
    lines.push_back(current);
    current.clear();
  }
  void End(std::uint64_t) override {
    if (!current.empty()) lines.push_back(current);
    current.clear();
  }
  // MessageReceiver
  void Begin(std::uint64_t) override {}
  DataReceiver& Header(std::uint64_t, const std::uint8_t* b, const std::uint8_t* e) override {
    headers.push_back(std::string(b, e) + "=");
    value.SetTarget(&headers.back());
    return appender;
  }
  void HeaderEnd(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t) override { return *this; }

  std::vector<std::string> lines;
  std::vector<std::string> headers;

 private:
  std::string current;
  StringAppender value;
  DataAppender appender{value};
};

TEST_F(FileFeedingTest, LinesAndMessagesOfAFileOrARange) {
  WriteFileBytes(dir / "list", "a\r\nb\nc");
  Collector lines;
  FileLocation::ReadLines(Loc(dir / "list"), lines);
  EXPECT_EQ(lines.lines, (std::vector<std::string>{"a", "b", "c"}));

  Collector from;
  FileLocation::ReadLinesInRange(Loc(dir / "list"), from, 3, 5);
  EXPECT_EQ(from.lines, std::vector<std::string>{"b"});

  WriteFileBytes(dir / "message", "skip\r\nName: v1\r\nOther: v2\r\n\r\nbody 1\nbody 2\n");
  Collector message;
  FileLocation::ReadMessages(Loc(dir / "message"), message, 6);
  EXPECT_EQ(message.headers, (std::vector<std::string>{"name=v1", "other=v2"}));
  EXPECT_EQ(message.lines, (std::vector<std::string>{"body 1", "body 2"}));
}

TEST_F(FileFeedingTest, AppenderAddsSeveralFilesToOneOpenStream) {
  WriteFileBytes(dir / "one", "first ");
  WriteFileBytes(dir / "two", "second");
  RecordingReceiver out;
  out.Begin();
  DataAppender append;
  append.SetTarget(out);
  ReadFileInto(Loc(dir / "one"), append);
  ReadFileInto(Loc(dir / "two"), append);
  EXPECT_EQ(out.events, (std::vector<std::string>{"B", "6", "6"}));
  out.End();
  EXPECT_EQ(out.bytes, "first second");
}

}  // namespace

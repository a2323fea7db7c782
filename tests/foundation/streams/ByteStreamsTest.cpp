/*
 * Checks how bytes move from readers through filters into receivers, and the buffer and range
 * helpers beside them. ChunkReader gives short reads, HexFilter holds back a digit when its output
 * is full, and RecordingReceiver logs the calls it gets, so the tests can force awkward cuts and
 * see the exact call order. A stream is framed by Begin and End, and End is left out when a
 * receiver throws. The last tests cover storage growth in ByteBuffer and the cutting of range
 * lists to the room available.
 */
#include "foundation/streams/ByteStreams.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The pointer is into s itself, so the string must outlive its use and stay unchanged meanwhile.
const std::uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Records the calls a receiver gets: "B" for Begin, the bytes of each
// non-empty range in brackets, "[]" for an empty one, "E" for End.
class RecordingReceiver : public DataReceiver {
 public:
  void Begin() override { log += "B"; }
  void ReceiveRange(const std::uint8_t* b, const std::uint8_t* e) override {
    // The test b < e also covers a range whose end lies before its start, which std::string could
    // not be built from; it is logged as "[]".
    log += "[" + (b < e ? std::string(b, e) : std::string()) + "]";
  }
  void End() override { log += "E"; }
  std::string log;
};

// Hands out its bytes at most `step` at a time.
class ChunkReader : public DataReader {
 public:
  ChunkReader(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  void Rewind() override { pos_ = 0; }
  bool AtEnd() override { return pos_ >= data_.size(); }
  void Read(ByteCursor& cursor) override {
    // Limited by the step, the bytes left and the room in the cursor. The cast gives the three
    // values one type, as the std::min list needs.
    std::size_t n = std::min({step_, data_.size() - pos_, static_cast<std::size_t>(cursor.Remaining())});
    std::copy(data_.begin() + pos_, data_.begin() + pos_ + n, cursor.current);
    cursor.current += n;
    pos_ += n;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// Writes every byte as two hexadecimal digits; when the output fills after
// the first digit it keeps the second for the next call or for Finish.
class HexFilter : public DataFilter {
 public:
  void Filter(ByteCursor& in, ByteCursor& out) override {
    ++calls;
    // A digit left from the previous call goes out before any new byte is read, which keeps the
    // digits in order.
    WriteOwed(out);
    while (!in.IsFull() && !out.IsFull()) {
      const std::uint8_t b = *in.current++;
      out.Put(Digit(b >> 4));
      // With 'a' (0x61) and room for one byte, '6' is written and '1' stays here. WriteOwed leaves
      // it only when the output is full, so the loop then stops and no second digit can overwrite
      // it.
      owed_ = Digit(b & 15);
      WriteOwed(out);
    }
  }
  bool CanEnd() override { return owed_ == 0; }
  void Finish(ByteCursor& out) override { WriteOwed(out); }
  int calls = 0;

 private:
  static std::uint8_t Digit(int v) { return static_cast<std::uint8_t>("0123456789abcdef"[v]); }
  void WriteOwed(ByteCursor& out) {
    if (owed_ != 0 && !out.IsFull()) {
      out.Put(owed_);
      owed_ = 0;
    }
  }
  // Zero means nothing is owed; the characters '0' to 'f' are all non-zero, so the mark cannot be
  // mistaken for a digit.
  std::uint8_t owed_ = 0;
};

std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string r;
  // Unsigned, so that bytes from 0x80 up give an index from 0 to 15 and not a negative one.
  for (unsigned char c : s) {
    r += digits[c >> 4];
    r += digits[c & 15];
  }
  return r;
}

TEST(DataReader, ReadExactlyFillsAcrossShortReadsAndThrowsWhenTheDataEndsEarly) {
  ChunkReader reader("abcdefg", 2);
  std::uint8_t buf[5];
  // Five bytes at two per read take three reads, 2 + 2 + 1, the last cut short by the cursor; "fg"
  // is left in the reader.
  reader.ReadExactly(buf, buf + 5);
  EXPECT_EQ(std::string(buf, buf + 5), "abcde");

  // The dashes show which bytes stay untouched when two of the four wanted bytes are missing.
  std::uint8_t rest[4] = {'-', '-', '-', '-'};
  EXPECT_THROW(reader.ReadExactly(rest, rest + 4), NoMoreData);
  // What was read before the end stays in the range.
  EXPECT_EQ(std::string(rest, rest + 4), "fg--");

  // An empty range on an exhausted reader is not an error; a non-empty one is.
  EXPECT_NO_THROW(reader.ReadExactly(rest, rest));
  EXPECT_THROW(EmptyDataReader::Instance().ReadExactly(rest, rest + 1), NoMoreData);
}

TEST(DataReader, CopyDataDeliversEveryByteBetweenBeginAndEnd) {
  std::string big(10000, 'x');
  // The letters run in a cycle of 26, so a lost, repeated or misplaced chunk changes the text.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  for (std::size_t step : {1u, 7u, 4096u, 100000u}) {
    ChunkReader reader(big, step);
    EXPECT_EQ(ReadAllAsStdString(reader), big) << step;
    // The first pass used the reader up; without this the second would see no data.
    reader.Rewind();
    CopiedUString<UTF8> text = ReadAllAsUString(reader);
    EXPECT_EQ(AsStringView(text), big) << step;
  }

  RecordingReceiver r;
  CopyData(EmptyDataReader::Instance(), r);
  // An empty source still gives a complete stream, with no range between Begin and End.
  EXPECT_EQ(r.log, "BE");
}

TEST(DataReader, ExceptionsFromTheReceiverPassThroughWithoutEnd) {
  struct Failing : RecordingReceiver {
    // Only this call is replaced, so the inherited Begin and End still log and a missing "E"
    // proves that End was not called.
    void ReceiveRange(const std::uint8_t*, const std::uint8_t*) override { throw DataOverflow(); }
  } r;
  ChunkReader reader("abc", 1);
  EXPECT_THROW(CopyData(reader, r), DataOverflow);
  EXPECT_EQ(r.log, "B");
}

TEST(Receivers, StringReceiverStartsEachStreamEmptyWhileTheAppenderKeepsTheContent) {
  std::string s = "old";
  StringReceiver receiver(&s);
  // Begin empties the target, which is why "old" disappears and the second stream does not follow
  // "first".
  receiver.ReceiveAll("first");
  EXPECT_EQ(s, "first");
  receiver.ReceiveAll("second");
  EXPECT_EQ(s, "second");

  std::string t = "old";
  StringAppender appender(&t);
  appender.ReceiveAll("+one");
  EXPECT_EQ(t, "old+one");
  // End drops the target; the next stream needs it set again.
  appender.SetTarget(&t);
  appender.ReceiveAll("+two");
  EXPECT_EQ(t, "old+one+two");

  std::vector<std::uint8_t> v = {'x'};
  VectorAppender vec(&v);
  vec.ReceiveAll("yz");
  EXPECT_EQ(std::string(v.begin(), v.end()), "xyz");
}

TEST(DataFilterer, RunsTheFilterOverManyPassesAndFinishesWhatItHeldBack) {
  // 700 bytes give 1,400 digits: more than one 1,024-byte pass, and the pass
  // boundary falls between the two digits of one byte.
  std::string input;
  // 7 and 256 have no common factor, so the first 256 steps already produce each byte value once.
  for (int i = 0; i < 700; ++i) input += static_cast<char>(i * 7);
  for (std::size_t block : {1u, 3u, 700u}) {
    HexFilter hex;
    std::string out;
    StringReceiver sink(&out);
    DataFilterer filterer(sink, hex);
    filterer.Begin();
    for (std::size_t i = 0; i < input.size(); i += block) {
      const std::size_t n = std::min(block, input.size() - i);
      filterer.ReceiveRange(Bytes(input) + i, Bytes(input) + i + n);
    }
    filterer.End();
    EXPECT_EQ(out, Hex(input)) << block;
  }

  HexFilter hex;
  std::string out = FilterToStdString(Bytes(input), Bytes(input) + input.size(), hex);
  EXPECT_EQ(out, Hex(input));
  // The filter can be used again here because the complete output of the first call left it owing
  // no digit.
  CopiedUString<UTF8> text = FilterToUString(Bytes(input), Bytes(input) + 3, hex);
  EXPECT_EQ(AsStringView(text), Hex(input.substr(0, 3)));
}

TEST(DataFilterer, AnEmptyRangeMakesNoFilterCall) {
  HexFilter hex;
  RecordingReceiver sink;
  DataFilterer filterer(sink, hex);
  filterer.Begin();
  const std::uint8_t byte = 'x';
  // A real address with equal ends: the range is empty without being null.
  filterer.ReceiveRange(&byte, &byte);
  filterer.End();
  // The count covers End too: a filter that owes nothing is not run just to close the stream.
  EXPECT_EQ(hex.calls, 0);
  EXPECT_EQ(sink.log, "BE");
}

TEST(DataFilterer, AFilterThatMakesNoProgressIsReportedInsteadOfSpinning) {
  struct Stuck : DataFilter {
    // Takes no input and writes no output, so repeating the call could go on for ever.
    void Filter(ByteCursor&, ByteCursor&) override {}
  } stuck;
  std::string out;
  StringReceiver sink(&out);
  const std::string in = "abc";
  // One of the system's own exceptions, so the handlers that catch those see it.
  EXPECT_THROW(FilterInto(sink, Bytes(in), Bytes(in) + 3, stuck), DebuggableException);
  EXPECT_THROW(FilterInto(sink, Bytes(in), Bytes(in) + 3, stuck), DataFilterMadeNoProgress);
}

TEST(ApplyDataFilter, MakesOneCallAndLeavesTheRestOfTheInput) {
  HexFilter hex;
  const std::string in = "abcdef";
  std::uint8_t out[5];
  ByteCursor cursor(out, out + 5);
  ApplyDataFilter(hex, Bytes(in), Bytes(in) + in.size(), cursor);
  EXPECT_EQ(hex.calls, 1);
  // 'a' and 'b' give "6162", then the first digit of 'c' fills the fifth byte; its '3' remains
  // owed in hex.
  EXPECT_EQ(std::string(out, cursor.current), "61626");

  ByteCursor input = ByteCursor::Input(Bytes(in), Bytes(in) + in.size());
  HexFilter second;
  ApplyDataFilter(second, input, out, out + 4);
  // This form moves the caller's input cursor: four bytes of output hold two input bytes, so the
  // other four are still to be read.
  EXPECT_EQ(input.current - Bytes(in), 2);
  ApplyDataFilter(second, Bytes(in), Bytes(in), out, out + 4);  // empty input: no call
  EXPECT_EQ(second.calls, 1);
}

TEST(ByteBuffer, ReserveKeepsSmallEnoughStorageAndCopiesOnlyWrittenBytesWhenGrowing) {
  std::uint8_t local[8];
  ByteBuffer buffer;
  buffer.SetFromBuffer(local, local + 8);
  buffer.Cursor().Put('a');
  buffer.Cursor().Put('b');
  buffer.Cursor().Put('c');

  buffer.Reserve(8);
  // Eight bytes are already there, counting the three written ones, so the storage stays in local.
  EXPECT_EQ(buffer.Data(), local);
  EXPECT_FALSE(buffer.IsOwned());

  buffer.Reserve(9);
  EXPECT_TRUE(buffer.IsOwned());
  // Asking for 9 gives 16, double the old size, while the later request for 100 is more than
  // double 16 and gives exactly 100.
  EXPECT_EQ(buffer.StorageSize(), 16u);
  EXPECT_EQ(buffer.Size(), 3u);
  EXPECT_EQ(std::string(buffer.Data(), buffer.Data() + 3), "abc");

  buffer.Reserve(100);
  EXPECT_EQ(buffer.StorageSize(), 100u);

  buffer.DropFront(0);
  EXPECT_EQ(buffer.Size(), 3u);
  buffer.DropFront(1);
  EXPECT_EQ(std::string(buffer.Data(), buffer.Data() + buffer.Size()), "bc");

  std::uint8_t small[2];
  // Ten bytes do not fit the two offered, so the buffer gets storage of its own; the next call
  // asks for 8, which local can hold, and nothing is owned.
  buffer.SetOwnedBuffer(small, small + 2, 10);
  EXPECT_TRUE(buffer.IsOwned());
  EXPECT_EQ(buffer.StorageSize(), 10u);
  buffer.SetOwnedBuffer(local, local + 8, 8);
  EXPECT_FALSE(buffer.IsOwned());
}

TEST(Ranges, GatherCutsEachRangeToTheRoomLeftAndEmptyRangesCountZero) {
  const std::string a = "hello", b = " ", c = "world";
  // The third range ends before it starts and counts as empty, so the total is 5 + 1 + 0 + 5 = 11.
  std::vector<ByteRange> ranges = {ByteRange(a), ByteRange(b), ByteRange(Bytes(c) + 5, Bytes(c)), ByteRange(c)};
  EXPECT_EQ(TotalLength(ranges), 11u);
  EXPECT_EQ(JoinRanges(ranges), "hello world");

  std::uint8_t out[8];
  // After "hello" and the blank, two of the eight bytes are left, so "world" is cut to "wo"; the
  // result points past the last byte written.
  std::uint8_t* end = GatherRanges(out, out + 8, ranges);
  EXPECT_EQ(std::string(out, end), "hello wo");

  RecordingReceiver r;
  ReceiveAllRanges(r, ranges);
  // Empty ranges are passed on as calls of their own and not skipped.
  EXPECT_EQ(r.log, "B[hello][ ][][world]E");
}

}  // namespace

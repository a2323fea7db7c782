#include "foundation/streams/LineFraming.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/MIMETestSupport.h"

namespace line_framing_test {

namespace {

const std::uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

using mimetest::LineLog;

// Feeds a stream in every way that matters: whole, one byte at a time, and
// cut in two at every position. Each way must give the same result.
void ForEveryCut(const std::string& input, const std::function<std::string(const std::vector<std::string>&)>& run,
                 const std::string& expected) {
  SCOPED_TRACE(testing::PrintToString(input));
  EXPECT_EQ(run({input}), expected) << "whole";
  std::vector<std::string> bytes;
  for (char c : input) bytes.emplace_back(1, c);
  EXPECT_EQ(run(bytes), expected) << "byte by byte";
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    EXPECT_EQ(run({input.substr(0, cut), input.substr(cut)}), expected) << "cut at " << cut;
  }
}

std::string Lines(const std::vector<std::string>& blocks) {
  LineLog log;
  LineMaker maker(log);
  maker.Begin();
  for (const std::string& b : blocks) maker.ReceiveRange(Bytes(b), Bytes(b) + b.size());
  maker.End();
  return log.Result();
}

TEST(LineMaker, GivesTheSameLinesWhateverTheBlocks) {
  struct Case {
    std::string in, expected;
  } cases[] = {
      {"a\r\nb", "B(0)T(a)L(1,3)T(b)Z(4)"},
      {"\r\r\n", "B(0)L(0,1)L(1,3)Z(3)"},
      {"x\n", "B(0)T(x)L(1,2)Z(2)"},
      {"\n\r", "B(0)L(0,1)L(1,2)Z(2)"},
      {"", "B(0)Z(0)"},
      {"one\rtwo\nthree\r\n\r\nfour", "B(0)T(one)L(3,4)T(two)L(7,8)T(three)L(13,15)L(15,17)T(four)Z(21)"},
      {"trailing\r", "B(0)T(trailing)L(8,9)Z(9)"},
      {"\n\n", "B(0)L(0,1)L(1,2)Z(2)"},
  };
  for (const Case& c : cases) ForEveryCut(c.in, Lines, c.expected);
}

TEST(LineMaker, HoldsATerminatorBackUntilTheNextByteShowsWhatItIs) {
  LineLog log;
  LineMaker maker(log);
  maker.Begin();
  const std::string first = "x\r";
  maker.ReceiveRange(Bytes(first), Bytes(first) + 2);
  EXPECT_EQ(log.Result(), "B(0)T(x)");  // the CR may still become CR LF
  const std::string second = "\ny\n";
  maker.ReceiveRange(Bytes(second), Bytes(second) + 1);
  EXPECT_EQ(log.Result(), "B(0)T(x)L(1,3)");  // CR LF, known as soon as the LF is there
  maker.ReceiveRange(Bytes(second) + 1, Bytes(second) + 3);
  EXPECT_EQ(log.Result(), "B(0)T(x)L(1,3)T(y)");  // a lone LF waits for the byte after it
  maker.End();
  EXPECT_EQ(log.Result(), "B(0)T(x)L(1,3)T(y)L(4,5)Z(5)");

  // A maker is reset by Begin and can take another stream.
  LineLog again;
  maker.SetTarget(again);
  maker.ReceiveAll(Bytes(first), Bytes(first) + 2);
  EXPECT_EQ(again.Result(), "B(0)T(x)L(1,2)Z(2)");
}

TEST(LineFlattener, WritesTheSeparatorAfterEveryTerminatedLine) {
  struct Case {
    std::string in;
    UStringRef<UTF8> separator;
    std::string expected;
  } cases[] = {
      {"a\r\nb\n", SpaceText, "a b "},
      {"a", SpaceText, "a"},
      {"a\nb\rc\r\n", CRLFText, "a\r\nb\r\nc\r\n"},
      {"\n\n", LineFeedText, "\n\n"},
      {"x\ny", EmptyText, "xy"},
  };
  for (const Case& c : cases) {
    std::string out;
    StringReceiver sink(&out);
    LineFlattener flattener(c.separator.Begin(), c.separator.End(), sink);
    LineMaker maker(flattener);
    maker.ReceiveAll(Bytes(c.in), Bytes(c.in) + c.in.size());
    EXPECT_EQ(out, c.expected) << testing::PrintToString(c.in);
  }
}

// Writes a message's calls as text: H(offset,name)=value;, /H(offset),
// BODY(offset) followed by the body's line log, END(offset).
class MessageLog : public MessageReceiver {
 public:
  void Begin(std::uint64_t o) override { log += "M(" + std::to_string(o) + ")"; }
  DataReceiver& Header(std::uint64_t o, const std::uint8_t* b, const std::uint8_t* e) override {
    log += "H(" + std::to_string(o) + "," + std::string(b, e) + ")=";
    return value_;
  }
  void HeaderEnd(std::uint64_t o) override { log += "/H(" + std::to_string(o) + ")"; }
  LineReceiver& Body(std::uint64_t o) override {
    log += "BODY(" + std::to_string(o) + ")";
    return body_;
  }
  void End(std::uint64_t o) override { log += body_.Result() + "END(" + std::to_string(o) + ")"; }
  std::string log;

 private:
  class Value : public DataReceiver {
   public:
    explicit Value(std::string& log) : log_(log) {}
    void Begin() override { log_ += "<"; }
    void ReceiveRange(const std::uint8_t* b, const std::uint8_t* e) override { log_.append(b, e); }
    void End() override { log_ += ">"; }

   private:
    std::string& log_;
  };
  Value value_{log};
  LineLog body_;
};

std::string Message(const std::vector<std::string>& blocks) {
  MessageLog log;
  MessageMaker message(log);
  LineMaker lines(message);
  lines.Begin();
  for (const std::string& b : blocks) lines.ReceiveRange(Bytes(b), Bytes(b) + b.size());
  lines.End();
  return log.log;
}

TEST(MessageMaker, SplitsHeaderFieldsFromTheBodyWhateverTheBlocks) {
  struct Case {
    std::string in, expected;
  } cases[] = {
      // Four-byte header line, CR LF, CR LF, four-byte body.
      {"a: b\r\n\r\nwxyz", "M(0)H(0,a)=<b>/H(4)BODY(8)B(8)T(wxyz)Z(12)END(12)"},
      // No empty line: the body is still asked for, begun and ended.
      {"k: v", "M(0)H(0,k)=<v>/H(4)BODY(4)B(4)Z(4)END(4)"},
      // An empty first line: no fields; empty lines in the body are lines.
      {"\r\nx\r\n\r\ny", "M(0)BODY(2)B(2)T(x)L(3,5)L(5,7)T(y)Z(8)END(8)"},
      // Names lower-cased, blanks before the colon kept, leading blanks of
      // the value skipped, trailing ones kept, continuation lines joined by
      // one space.
      {"Content-TYPE :text/plain\nX-Long:  one \n   two\n\t\nZ:\n\nbody",
       "M(0)H(0,content-type )=<text/plain>/H(24)H(25,x-long)=<one  two >/H(47)H(48,z)=<>/H(50)"
       "BODY(52)B(52)T(body)Z(56)END(56)"},
      // A line without a colon starts no field and ends the one before it; a
      // continuation before the first field goes nowhere; ':' first gives an
      // empty name.
      {" lost\na: 1\nno colon\n:x\n\n", "M(0)H(6,a)=<1>/H(10)H(20,)=<x>/H(22)BODY(24)B(24)Z(24)END(24)"},
      // Empty stream.
      {"", "M(0)BODY(0)B(0)Z(0)END(0)"},
  };
  for (const Case& c : cases) ForEveryCut(c.in, Message, c.expected);
}

TEST(MessageMaker, DropsAFieldWhoseNameFillsTheNameBuffer) {
  const std::string name47(47, 'n'), name48(48, 'm');
  const std::string in = name47 + ": kept\n" + name48 + ": dropped\n more\nb: 2\n\n";
  // Offsets: the first line is 53 bytes, the dropped field's two lines end at
  // 117, "b: 2" runs from 118 to 122, the empty line from 123 to 124.
  const std::string expected =
      "M(0)H(0," + name47 + ")=<kept>/H(53)H(118,b)=<2>/H(122)BODY(124)B(124)Z(124)END(124)";
  ForEveryCut(in, Message, expected);
}

}  // namespace

}  // namespace line_framing_test

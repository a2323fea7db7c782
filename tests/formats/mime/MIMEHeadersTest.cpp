/*
 * Tests reading message header fields from raw bytes and writing them back. For reading, LineMaker
 * cuts the bytes into lines and MessageMaker turns these into header, body and end calls on its
 * receiver. For writing, a MessageWriter sends lines to a LineFlattener, which joins them with CR
 * LF into a string. One test connects the two halves by using the writer as the reader's receiver.
 */
#include "formats/mime/MIMEHeaders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/MIMETestSupport.h"
#include "foundation/streams/Codecs.h"
#include "foundation/streams/LineFraming.h"
#include "support/TestSupport.h"

namespace mime_headers_test {

namespace {

using mimetest::Bytes;

// Records a message's fields as text, H(offset,name)=<value>/E(offset) each;
// the body and the end go to `tail`.
class FieldLog : public MessageReceiver {
 public:
  void Begin(std::uint64_t) override {}
  DataReceiver& Header(std::uint64_t o, const std::uint8_t* b, const std::uint8_t* e) override {
    log += "H(" + std::to_string(o) + "," + mimetest::Text(b, e) + ")=<";
    // The same receiver serves each field in turn, appending its bytes between the < written here
    // and the > from HeaderEnd.
    return value_;
  }
  void HeaderEnd(std::uint64_t o) override { log += ">/E(" + std::to_string(o) + ")"; }
  LineReceiver& Body(std::uint64_t o) override {
    tail += "BODY(" + std::to_string(o) + ")";
    return body;
  }
  void End(std::uint64_t o) override { tail += "END(" + std::to_string(o) + ")"; }
  std::string log;
  std::string tail;
  mimetest::LineLog body;

 private:
  class Value : public DataReceiver {
   public:
    explicit Value(std::string& log) : log_(&log) {}
    void ReceiveRange(const std::uint8_t* b, const std::uint8_t* e) override { *log_ += mimetest::Text(b, e); }

   private:
    std::string* log_;
  } value_{log};
};

std::string ReadFields(const std::vector<std::string>& blocks) {
  FieldLog fields;
  // The chain is built from its receiving end backwards, because each stage takes its target on
  // construction.
  MessageMaker message(fields);
  LineMaker lines(message);
  mimetest::Feed(lines, blocks);
  return fields.log;
}

TEST(MIMEHeaders, FieldsAreReadWithLowerCasedNamesAndJoinedLines) {
  // E gives the offset where the value ends, before its line break: 14 bytes up to the colon plus
  // 10 of text make 24. A blank before the colon stays in the name. Blanks that start a
  // continuation line shrink to one, while those at its end stay. A line without a colon is
  // dropped with its continuation, so b starts at 23.
  struct Case {
    const char* input;
    const char* fields;
  } cases[] = {
      {"CONTENT-Type :text/plain\r\n\r\n", "H(0,content-type )=<text/plain>/E(24)"},
      {"a: one\r\n   two  \r\n\r\n", "H(0,a)=<one two  >/E(16)"},
      {"a: one\n \t \nb:2\n\n", "H(0,a)=<one >/E(10)H(11,b)=<2>/E(14)"},
      {"a: 1\r\nno colon\r\n more\r\nb: 2\r\n\r\n", "H(0,a)=<1>/E(4)H(23,b)=<2>/E(27)"},
      {" lead\r\na: 1\r\n\r\n", "H(7,a)=<1>/E(11)"},
      {":x\r\n\r\n", "H(0,)=<x>/E(2)"},
      {"a: 1\rb: 2", "H(0,a)=<1>/E(4)H(5,b)=<2>/E(9)"},
  };
  for (const Case& c : cases) mimetest::ForEveryCut(c.input, ReadFields, c.fields);
}

// A message writer over a CR LF line flattener into a string.
struct WrittenMessage {
  // Runs after the members below are built in their order of declaration, so lines already has its
  // sink.
  WrittenMessage() { writer.SetTarget(lines); }
  std::string text;
  StringReceiver sink{&text};
  LineFlattener lines{CRLFText.Begin(), CRLFText.End(), sink};
  MessageWriter writer;
};

TEST(MIMEHeaders, WrittenValuesAreFoldedWithATab) {
  WrittenMessage out;
  out.writer.Begin(0);
  WriteHeader(out.writer, "Content-Type", "text/plain");
  WriteHeader(out.writer, "x-two", "one\ntwo");
  // The break at the end still starts a continuation line, which then holds only the tab.
  WriteHeader(out.writer, "x-ends", "last\r\n");
  const ByteRange pieces[] = {ByteRange(std::string_view("ab")), ByteRange(std::string_view("cd"))};
  WriteHeader(out.writer, ByteRange(std::string_view("x-pieces")), pieces);
  Base64Encoder base64;
  WriteHeader(out.writer, "x-data", "abcd", base64);
  // Produces the blank line that closes the header.
  WriteEmptyBody(out.writer, 0);
  out.writer.End(0);
  EXPECT_EQ(out.text,
            "Content-Type: text/plain\r\n"
            "x-two: one\r\n\ttwo\r\n"
            "x-ends: last\r\n\t\r\n"
            "x-pieces: abcd\r\n"
            "x-data: YWJjZA==\r\n"
            "\r\n");
}

TEST(MIMEHeaders, MessagesReadAndWrittenBackKeepFieldsAndBody) {
  WrittenMessage out;
  MessageMaker reader(out.writer);
  LineMaker lines(reader);
  // Mixes LF, CR LF and lone CR on purpose: they all come out as CR LF, and the last line, which
  // has no break, gets none.
  lines.ReceiveAll("Subject: Hi\n  there\nX-A:1\n\nbody\r\nline two\rend");
  EXPECT_EQ(out.text, "subject: Hi there\r\nx-a: 1\r\n\r\nbody\r\nline two\r\nend");
}

TEST(MIMEHeaders, UTF8ValuesAreWrittenInTheLocalesCharacterSet) {
  const std::string value = "caf\xc3\xa9";
  {
    testsupport::ScopedLocale utf8(testsupport::GeneratedLocale("UTF-8"));
    WrittenMessage out;
    out.writer.Begin(0);
    WriteHeader(out.writer, "x-name", MakeRef(value));
    EXPECT_EQ(out.text, "x-name: caf\xc3\xa9\r\n");
  }
  {
    testsupport::ScopedLocale latin1(testsupport::GeneratedLocale("ISO-8859-1"));
    WrittenMessage out;
    out.writer.Begin(0);
    WriteHeader(out.writer, "x-name", MakeRef(value));
    // The two UTF-8 bytes C3 A9 become the single byte E9 in ISO-8859-1.
    EXPECT_EQ(out.text, "x-name: caf\xe9\r\n");
  }
}

TEST(MIMEHeaders, IgnoreMessageReceiverTakesAWholeMessage) {
  MessageMaker reader(IgnoreMessageReceiver::Instance());
  LineMaker lines(reader);
  lines.ReceiveAll("a: 1\r\n\r\nbody\r\n");
  SUCCEED();
}

}  // namespace

}  // namespace mime_headers_test

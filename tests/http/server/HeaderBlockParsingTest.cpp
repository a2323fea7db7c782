/*
 * Feeds raw header blocks to ParseHeaderBlockInto and ParseHeaderBlockToMap and compares the
 * outcome, then checks the error category's texts and the status line helpers. Parse gives the
 * parser a FieldRecorder, which flattens the delivered fields into one string, and reduces a
 * thrown system_error to its number. A table row can therefore state both the fields that arrived
 * before a failure and the failure itself.
 */
#include "http/server/HeaderBlockParsing.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <string>

#include "foundation/numbers/Numerals.h"
#include "http/server/HTTPResponseWriter.h"

namespace {

class FieldRecorder : public HTTPResponseReceiver {
 public:
  void Header(UStringRef<UTF8> name, UStringRef<UTF8> value) override {
    fields += std::string(AsStringView(name)) + "=" + std::string(AsStringView(value)) + ";";
  }
  std::string fields;
};

// The fields delivered and the failure code (0 for success).
std::pair<std::string, int> Parse(const std::string& block) {
  // Declared outside the try block so that fields delivered before a throw are still there for the
  // handler.
  FieldRecorder r;
  const auto* b = reinterpret_cast<const std::uint8_t*>(block.data());
  try {
    ParseHeaderBlockInto(r, b, b + block.size());
  } catch (const boost::system::system_error& e) {
    // The number alone would not tell a parse error from another category's error with the same
    // value.
    EXPECT_EQ(&e.code().category(), &HttpRequestParseCategory());
    return {r.fields, e.code().value()};
  }
  return {r.fields, 0};
}

TEST(HeaderBlockParsing, TableOfBlocks) {
  struct Case {
    // One literal below is split before its "b" because b is a hex digit and would otherwise join
    // the \x01 escape.
    std::string block;
    std::string fields;
    int code;
  } cases[] = {
      {"Content-Type: text/plain\r\nX-A: 1\r\n\r\n", "Content-Type=text/plain;X-A=1;", 0},
      {"Content-Type: text/plain\r\nX-A: 1\r\n", "Content-Type=text/plain;X-A=1;", 0},
      {"X-A: 1\r\n\r\nnot: looked at", "X-A=1;", 0},
      {"X-A: 1\r\n folded\r\n", "X-A=1;", 3},
      {"X-A:\r\ntail\r\n", "X-A=\r\ntail;", 0},
      {"X-A: a  \t\r\n", "X-A=a;", 0},
      {"Host : x\r\n", "", 3},
      {"X-A: 1", "", 1},
      {"X-A: 1\r", "", 1},
      {"X-A", "", 1},
      {"X-A:", "", 1},
      {"X-A:   ", "", 1},
      {"X-A: \x80\xFE\r\n", "X-A=\x80\xFE;", 0},
      {"X-A: a\x01" "b\r\n", "", 3},
      {"X-A: a\xFF\r\n", "", 3},
      {"X-A: a\tb\r\n", "X-A=a\tb;", 0},
      {": x\r\n", "", 3},
      {"X-A: 1\nX-B: 2\r\n", "", 3},
      {"\rX-A: 1\r\n", "X-A=1;", 0},
      {"", "", 0},
  };
  // The line end decides the folding rows: " folded" after a complete field fails with 3 once
  // X-A=1 is out, while a CRLF straight after the colon becomes part of the value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    const auto [fields, code] = Parse(c.block);
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(code, c.code);
  }
}

TEST(HeaderBlockParsing, MapIsBuiltWholeOrNotAtAll) {
  const std::string good = "A: 1\r\na: 2\r\nB: x\r\n";
  const auto* b = reinterpret_cast<const std::uint8_t*>(good.data());
  const HTTPHeaderMap m = ParseHeaderBlockToMap(b, b + good.size());
  ASSERT_NE(m.Find(MakeRef("a")), nullptr);
  // "A" and "a" count as one name, so both values are found under it.
  EXPECT_EQ(m.Find(MakeRef("a"))->size(), 2u);
  const std::string bad = "A: 1\r\nB x\r\n";
  const auto* c = reinterpret_cast<const std::uint8_t*>(bad.data());
  EXPECT_THROW((void)ParseHeaderBlockToMap(c, c + bad.size()), boost::system::system_error);
}

TEST(HeaderBlockParsing, CategoryMessages) {
  const auto& category = HttpRequestParseCategory();
  EXPECT_STREQ(category.name(), "vx::HttpRequestParse");
  EXPECT_EQ(category.message(0), "ok");
  EXPECT_EQ(category.message(1), "incomplete");
  EXPECT_EQ(category.message(2), "unsupported");
  EXPECT_EQ(category.message(3), "syntax");
  EXPECT_EQ(category.message(4), "header limit reached");
  EXPECT_EQ(category.message(9), "Unknown error 9");
  char buffer[32];
  EXPECT_STREQ(category.message(12, buffer, sizeof buffer), "Unknown error 12");
}

TEST(HeaderBlockParsing, StatusLines) {
  EXPECT_EQ(StatusLineCode(MakeRef("HTTP/1.1 404 Not Found")), 404u);
  EXPECT_EQ(AsStringView(StatusLineReason(MakeRef("HTTP/1.1 404 Not Found\r\n"))), "Not Found");
  EXPECT_EQ(StatusLineCode(MakeRef("http/1.0 200")), 200u);
  EXPECT_EQ(AsStringView(StatusLineReason(MakeRef("http/1.0 200"))), "");
  // Extra spaces are skipped and the number ends at the first non-digit, so "302x" reads as 302.
  EXPECT_EQ(StatusLineCode(MakeRef("HTTP/1.1   302x Moved")), 302u);
  // With an HTTP version but no number the numeral reader fails; text without that version gives
  // NoHTTPStatusCode instead.
  EXPECT_THROW(StatusLineCode(MakeRef("HTTP/1.1")), NotANumeral);
  EXPECT_THROW(StatusLineCode(MakeRef("HTTP/1.1 99999999999")), NumeralTooLarge);
  EXPECT_THROW(StatusLineCode(MakeRef("ICY 200 OK")), NoHTTPStatusCode);
  EXPECT_THROW(StatusLineCode(MakeRef("HTTP")), NoHTTPStatusCode);
  EXPECT_EQ(AsStringView(StatusLineReason(MakeRef("ICY 200 OK"))), "");
}

}  // namespace

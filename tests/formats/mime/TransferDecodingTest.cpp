/*
 * Checks how an encoding name picks a decoder and what each decoder makes of a body. Decoded
 * chains the parts: a LineMaker cuts the blocks into lines, the selected LineReceiver decodes
 * them, and a DataLog collects the output between '[' and ']'.
 */
#include "formats/mime/TransferDecoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/MIMETestSupport.h"

namespace {

// The body cut into lines by a LineMaker, decoded by the encoding's decoder.
std::string Decoded(const std::string& encoding, const std::vector<std::string>& blocks) {
  mimetest::DataLog decoded;
  ContentTransferDecoder decoder;
  LineReceiver& body = decoder.Select(ByteRange(std::string_view(encoding)), decoded);
  LineMaker lines(body);
  mimetest::Feed(lines, blocks);
  return decoded.log;
}

TEST(TransferDecoding, ChoosesTheDecoderByTheExactName) {
  // "Base64" and "base64 " miss the exact match, so their text passes through undecoded, with line
  // ends written as CR LF. A line break inside a base64 group does not disturb it: "YW" and "Jj"
  // still give "abc". Malformed quoted-printable escapes such as "=4G" are kept as written.
  struct Case {
    const char* encoding;
    const char* body;
    const char* decoded;
  } cases[] = {
      {"base64", "YWJj\r\nZGVm\r\n", "[abcdef]"},
      {"base64", "YW\nJj", "[abc]"},
      {"Base64", "YWJj\r\n", "[YWJj\r\n]"},
      {"base64 ", "YWJj", "[YWJj]"},
      {"7bit", "a\nb\r\nc\rd", "[a\r\nb\r\nc\r\nd]"},
      {"", "x\n", "[x\r\n]"},
      {"quoted-printable", "a=3Db =C3=A9\r\nx=4G\nx=\ntext   \na  b\r\n", "[a=b \xc3\xa9\r\nx=4G\r\nx=\r\ntext\r\na  b\r\n]"},
      {"quoted-printable", "=41=4\r\n=4 \t1\n=", "[A=4\r\n=4 \t1\r\n=]"},
      {"quoted-printable", "=E9=e9", "[\xe9\xe9]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    mimetest::ForEveryCut(c.body, [&](const std::vector<std::string>& b) { return Decoded(c.encoding, b); }, c.decoded);
  }
}

TEST(TransferDecoding, EmptyBodiesGiveJustBeginAndEnd) {
  for (const char* encoding : {"base64", "quoted-printable", "7bit", "8bit", "x-unknown"}) {
    EXPECT_EQ(Decoded(encoding, {}), "[]") << encoding;
  }
}

TEST(TransferDecoding, QuotedPrintableEscapesSplitBetweenPieces) {
  // The decoder's own pieces, as a line arrives in several blocks.
  mimetest::LineLog out;
  QuotedPrintableLineMaker qp;
  qp.SetTarget(out);
  auto text = [&](std::string_view s) { qp.LineText(mimetest::Bytes(s), mimetest::Bytes(s) + s.size()); };
  qp.Begin(0);
  text("=4");
  text("1");
  // Blanks at the end of a block may or may not end the line, so they are held back. The 'c' that
  // follows proves these four are inner text, and they come out.
  text("b  ");
  text("  ");
  text("c =");
  qp.LineEnd(10, 11);
  // No text follows these blanks before End, so they are dropped.
  text("  ");
  qp.End(13);
  EXPECT_EQ(out.Result(), "B(0)T(Ab    c =)L(10,11)Z(13)");
}

}  // namespace

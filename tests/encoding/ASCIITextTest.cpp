#include "encoding/ASCIIText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoding/ICUResult.h"
#include "foundation/text/UStringRef.h"

namespace ascii_text_test {
namespace {

std::string Text(const CopiedUString<UTF8>& text) { return std::string(AsStringView(text.Ref())); }

TEST(ASCIIText, ProtocolBytesBecomeTextOrAreRefused) {
  struct Case {
    std::string bytes;
    bool ascii;
  };
  const std::vector<Case> cases = {
      {"x-vlt-download-bytespersecond", true},
      {"", true},
      {std::string("a\0b", 3), true},
      {"\x7f~ !", true},
      {"caf\xc3\xa9", false},
      {"\x80", false},
      {"tail\xff", false},
  };
  for (const Case& c : cases) {
    const ByteRange range(std::string_view(c.bytes));
    if (c.ascii) {
      EXPECT_EQ(Text(ASCIIRangeToText(range)), c.bytes);
    } else {
      EXPECT_THROW(ASCIIRangeToText(range), CharacterSetResult) << c.bytes;
    }
  }
}

TEST(ASCIIText, LineNumbersInDecimal) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0"}, {7, "7"}, {1000, "1000"}, {18446744073709551615u, "18446744073709551615"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(Text(TextFromLineNumber(value)), text);
}

}  // namespace
}  // namespace ascii_text_test

#include "foundation/IntervalLanguage.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "foundation/SmallContainers.h"

namespace {

TEST(IntervalLanguage, AcceptedTexts) {
  const struct { const char* text; std::int64_t want; } cases[] = {
      {"1 day", 86400000000},
      {"2 days, 01:00:00", 176400000000},
      {"-00:00:05", -5000000},
      {"+3:00:00", 10800000000},
      {"1.5 DAYS", 129600000000},
      {"1days", 86400000000},
      {"0:90:00", 5400000000},
      {"0.5:00:00", 1800000000},
      {" \t1\r\n day ,\n0:0:1.25 ", 86401250000},
      {".5 day", 43200000000},
      {"00:00:00.000001", 1},
      {"- 1 day, 00:00:01", -86401000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseIntervalText(MakeRef(c.text)), c.want);
  }
}

TEST(IntervalLanguage, RefusedTexts) {
  for (const char* text : {"1 day 2:00:00", "5", "1 week", "1:00", "-", "", "   ", "1 daysx", "1 day,", "1:2:3:4",
                           "1 day, 1 day", "1:2:3 day", "1 days +", "(1 day)", "1.2.3 days", "1e4 days", "--1 day"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ParseIntervalText(MakeRef(text)), ParsingFailure);
  }
  EXPECT_THROW(ParseIntervalText(MakeRef("1 2 3 4 5")), StackFull);
}

TEST(IntervalLanguage, LargeValuesAreClamped) {
  EXPECT_EQ(ParseIntervalText(MakeRef("999999999999 days")), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(ParseIntervalText(MakeRef("-999999999999 days")), std::numeric_limits<std::int64_t>::min());
}

TEST(IntervalLanguage, TextMayArriveInPieces) {
  IntervalAutomaton automaton;
  IntervalParser parser(automaton);
  IntervalLexer lexer(parser);
  const std::string text = "12 da" "ys, 1" "0:0" "0:00.5";
  for (int round = 0; round < 2; ++round) {  // a second text through the same objects
    lexer.Begin();
    for (std::size_t i = 0; i < text.size(); ++i) {
      auto* p = reinterpret_cast<const std::uint8_t*>(text.data()) + i;
      lexer.ReceiveRange(p, p + 1);
    }
    lexer.End();
    EXPECT_EQ(automaton.Microseconds(), 12 * 86400000000 + 36000500000);
  }
}

}  // namespace

/*
 * Tests a small language for time spans, in which an optional sign, a number of days and a clock
 * time give a signed count of microseconds. Characters pass from the lexer to the parser and on to
 * an automaton, which works on a caller-supplied array of numbers and holds the result. The tests
 * cover accepted and refused texts, clamping, input cut into blocks, and reuse after an error.
 */
#include "foundation/parsing/IntervalLanguage.h"

#include <gtest/gtest.h>

#include <string>

#include "support/MemoryStreams.h"

namespace {

std::int64_t Parse(const char* text) { return ParseInterval(MakeRef(text)); }

TEST(IntervalLanguage, ParsesDaysAndClockTimes) {
  // A leading sign covers the whole text: "- 1 day, 0:0:1" is -(86400 + 1) seconds. Minutes may
  // exceed 59, and fractions are allowed even in the hours.
  struct Case {
    const char* text;
    std::int64_t microseconds;
  } cases[] = {
      {"1 day", 86400000000},
      {"2 days, 01:00:00", 176400000000},
      {"-00:00:05", -5000000},
      {"+3:00:00", 10800000000},
      {"1.5 DAYS", 129600000000},
      {"1days", 86400000000},
      {"0:90:00", 5400000000},
      {"0.5:00:00", 1800000000},
      {" 2 \t days ,\r\n 0 : 0 : 1.5 ", 172801500000},
      {"- 1 day, 0:0:1", -86401000000},
      {".5 day", 43200000000},
      {"0 days", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Parse(c.text), c.microseconds);
  }
}

TEST(IntervalLanguage, RefusesWhatIsNoInterval) {
  for (const char* text : {"1 day 2:00:00", "5", "1 week", "1:00", "-", "", "  ", "1 day,", "1 day, 2", "1:2:3:4",
                           "+-1:00:00", "++1:00:00", "1 dayss", "1 d", "1:00:00 day", "1 day, 1 day", "1;00:00",
                           "1:00:00 5"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Parse(text), ParsingFailure);
  }
}

TEST(IntervalLanguage, FiveNumbersInARowOverflowTheValueStack) {
  EXPECT_THROW(Parse("1 2 3 4 5"), StackFull);
}

TEST(IntervalLanguage, LargeValuesClampToTheSignedRange) {
  // 200000000 days are about 1.7 * 10^19 microseconds, beyond the signed limit of about 9.2 *
  // 10^18.
  EXPECT_EQ(Parse("200000000 days"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(Parse("-200000000 days"), std::numeric_limits<std::int64_t>::min());
}

TEST(IntervalLanguage, SameResultWhateverTheBlockSize) {
  const std::string text = "12 Days, 03:04:05.25";
  // With a block of one character, each word and number is split, so the lexer must keep its state
  // between blocks.
  for (std::size_t block = 1; block <= text.size(); ++block) {
    SCOPED_TRACE(block);
    double values[4];
    // Each stage is built on the one declared before it, so it is also destroyed first.
    IntervalAutomaton automaton(values);
    IntervalParser parser(automaton);
    IntervalLexer lexer(parser);
    testsupport::FeedInBlocks(lexer, text, block);
    EXPECT_EQ(automaton.Microseconds(), ((12 * 86400 + 3 * 3600 + 4 * 60) * 1000000LL) + 5250000);
  }
}

TEST(IntervalLanguage, ObjectsCanBeReusedForAnotherText) {
  double values[4];
  IntervalAutomaton automaton(values);
  IntervalParser parser(automaton);
  IntervalLexer lexer(parser);
  // The failure comes after a whole day was read. None of it may remain in the next result.
  EXPECT_THROW(testsupport::FeedInBlocks(lexer, "1 day 1", 100), ParsingFailure);
  testsupport::FeedInBlocks(lexer, "0:0:7", 100);
  EXPECT_EQ(automaton.Microseconds(), 7000000);
}

}  // namespace

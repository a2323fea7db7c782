/*
 * Feeds text to small lexers and decimal makers in blocks of several sizes and checks that the
 * cuts do not change the results. Lex connects a Recorder to a TestLexer, whose LexemeFor picks a
 * lexeme by the class of a byte; the acceptor calls come back as strings in order of arrival,
 * closed by the total length. The floating-point test uses a lexer with a single lexeme. The
 * decimal makers take a stream directly and write one integer through a pointer, or leave it
 * alone.
 */
#include "foundation/parsing/Lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/text/AsciiCaseFilters.h"
#include "support/MemoryStreams.h"

namespace {

using testsupport::FeedInBlocks;

// A small language: words, numerals, '=' and white space; records what the
// lexemes report as "kind:text@start-end".
class Recorder : public WordLexemeAcceptor,
                 public NumeralLexemeAcceptor,
                 public CharacterLexemeAcceptor,
                 public TextLexemeAcceptor,
                 public EndLexemeAcceptor {
 public:
  void AcceptWord(LexemeSpan s, const std::uint8_t* b, const std::uint8_t* e) override {
    Add("word:" + std::string(b, e), s);
  }
  void AcceptLongWord(LexemeSpan s) override { Add("long", s); }
  // Records just the low part of the value, so the printed digits are the whole number for small
  // numerals but not for those near 2^128.
  void AcceptNumeral(LexemeSpan s, UInt128 v) override { Add("num:" + std::to_string(v.Low()), s); }
  void AcceptNumeralTooLarge(LexemeSpan s) override { Add("toolarge", s); }
  void AcceptCharacter(LexemeSpan s, std::uint8_t c) override { Add(std::string("char:") + char(c), s); }
  // A text can arrive in several pieces when a block ends inside it, so pieces are gathered here
  // and TextEnd turns them into one event.
  void AcceptText(LexemeSpan, const std::uint8_t* b, const std::uint8_t* e) override { text += std::string(b, e); }
  void TextEnd(LexemeSpan s) override { Add("text:" + text, s); }
  void End(LexemePosition total) override { events.push_back("end@" + std::to_string(total)); }

  std::vector<std::string> events;
  std::string text;

 private:
  void Add(const std::string& what, LexemeSpan s) {
    events.push_back(what + "@" + std::to_string(s.start) + "-" + std::to_string(s.end));
  }
};

class TestLexer : public Lexer {
 public:
  // The word lexeme works in this object's own buffer_. A null filter leaves words as they were
  // fed.
  explicit TestLexer(Recorder& r, DataFilter* filter = nullptr)
      : Lexer(r),
        word_(Ascii::LetterSet, buffer_, buffer_ + sizeof buffer_, r, filter),
        numeral_(r),
        space_(Ascii::WhitespaceSet),
        character_(r),
        text_(Ascii::CharacterClass::Of("#!"), r) {}

 protected:
  Lexeme& LexemeFor(std::uint8_t c) override {
    if (Ascii::LetterSet.Contains(c)) return word_;
    if (Ascii::DigitSet.Contains(c)) return numeral_;
    if (Ascii::WhitespaceSet.Contains(c)) return space_;
    // These two bytes repeat the set given to text_ in the constructor; change both together.
    if (c == '#' || c == '!') return text_;
    return character_;
  }

 private:
  // The size fixes the limits tested in WordsLongerThanTheBuffer: with 8 bytes a split word of 7
  // letters still fits and one of 8 does not.
  std::uint8_t buffer_[8];
  WordLexeme word_;
  NumeralLexeme numeral_;
  IgnoredTextLexeme space_;
  CharacterLexeme character_;
  TextLexeme text_;
};

std::vector<std::string> Lex(const std::string& text, std::size_t block, DataFilter* filter = nullptr) {
  // Declared before the lexer, which refers to it, so it is destroyed after the lexer.
  Recorder r;
  TestLexer lexer(r, filter);
  FeedInBlocks(lexer, text, block);
  return r.events;
}

TEST(Lexer, SameLexemesWhateverTheBlockSize) {
  const std::string text = "alpha = 42 #!# beta=7";
  // Spans are half open and count bytes from the start of the stream: alpha takes 0 to 5, the
  // ignored blank takes 5, and '=' is 6-7.
  const std::vector<std::string> expected = {"word:alpha@0-5", "char:=@6-7", "num:42@8-10", "text:#!#@11-14",
                                             "word:beta@15-19", "char:=@19-20", "num:7@20-21", "end@21"};
  // Both words are shorter than the 8-byte buffer, so no cut can turn one into a "long" event.
  for (std::size_t block = 1; block <= text.size(); ++block) {
    SCOPED_TRACE(block);
    EXPECT_EQ(Lex(text, block), expected);
  }
}

TEST(Lexer, WordsLongerThanTheBuffer) {
  // Within one block a word is reported straight from the block, whatever its length.
  EXPECT_EQ(Lex("abcdefghij ", 100), (std::vector<std::string>{"word:abcdefghij@0-10", "end@11"}));
  // Split across blocks it goes through the 8-byte buffer: 8 letters or more are long.
  EXPECT_EQ(Lex("abcdefghij ", 3), (std::vector<std::string>{"long@0-10", "end@11"}));
  EXPECT_EQ(Lex("abcdefgh", 3), (std::vector<std::string>{"long@0-8", "end@8"}));
  EXPECT_EQ(Lex("abcdefg", 3), (std::vector<std::string>{"word:abcdefg@0-7", "end@7"}));
}

TEST(Lexer, FilteredWordsAreBuffered) {
  // The filter changes the letters but not the span, which still counts input bytes.
  EXPECT_EQ(Lex("DaYs ", 100, &Ascii::CaseLoweringFilter::Instance()),
            (std::vector<std::string>{"word:days@0-4", "end@5"}));
  EXPECT_EQ(Lex("DaYs", 1, &Ascii::CaseLoweringFilter::Instance()),
            (std::vector<std::string>{"word:days@0-4", "end@4"}));
}

TEST(Lexer, NumeralAtTheEndIsReportedByEnd) {
  // No byte follows the 2 to show that the numeral is over, so its event has to come out when the
  // stream ends, ahead of end@4.
  EXPECT_EQ(Lex("x 12", 2), (std::vector<std::string>{"word:x@0-1", "num:12@2-4", "end@4"}));
  EXPECT_EQ(Lex("", 1), (std::vector<std::string>{"end@0"}));
}

TEST(Lexer, NumeralBeyond128BitsIsTooLarge) {
  // Forty nines exceed 2^128, which has 39 digits; the whole run is still taken as one lexeme,
  // 0-40.
  EXPECT_EQ(Lex(std::string(40, '9'), 7), (std::vector<std::string>{"toolarge@0-40", "end@40"}));
  // 2^128 - 1 still fits.
  const auto max = Lex("340282366920938463463374607431768211455", 5);
  // Only the prefix is compared, since AcceptNumeral does not print the high part of this value.
  EXPECT_EQ(max[0].substr(0, 4), "num:");
  EXPECT_EQ(Lex("340282366920938463463374607431768211456", 5)[0], "toolarge@0-39");
}

class NumberRecorder : public FloatingPointNumeralLexemeAcceptor, public EndLexemeAcceptor {
 public:
  void AcceptNumber(double v) override { values.push_back(v); }
  std::vector<double> values;
};

class NumberLexer : public Lexer {
 public:
  explicit NumberLexer(NumberRecorder& r) : Lexer(r), numeral_(r) {}

 protected:
  // Any byte goes to the same lexeme, so the point that ends one number also starts the next.
  Lexeme& LexemeFor(std::uint8_t) override { return numeral_; }

 private:
  FloatingPointNumeralLexeme numeral_;
};

// "1.5.2" is read as 1.5 followed by ".2", hence 0.2 as the second value.
TEST(Lexer, FloatingPointNumeralsEndAtASecondPoint) {
  for (std::size_t block : {1u, 2u, 10u}) {
    NumberRecorder r;
    NumberLexer lexer(r);
    FeedInBlocks(lexer, "1.5.2", block);
    // Stops the test on a wrong count, because the next lines index both elements.
    ASSERT_EQ(r.values.size(), 2u);
    EXPECT_DOUBLE_EQ(r.values[0], 1.5);
    EXPECT_DOUBLE_EQ(r.values[1], 0.2);
  }
}

TEST(DecimalMakers, WholeStreamToOneNumber) {
  struct Case {
    const char* text;
    bool stored;
    std::uint32_t value;
  } cases[] = {
      {"1 2", true, 12}, {"\t42 ", true, 42}, {"4294967295", true, 4294967295u},
      {"12a", false, 0}, {"4294967296", false, 0}, {"", false, 0}, {"  ", false, 0}, {"-1", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (std::size_t block : {1u, 3u, 100u}) {
      // 777 is no case's result, so finding it afterwards shows that the maker stored nothing.
      std::uint32_t target = 777;
      IntegerMaker maker(&target);
      FeedInBlocks(maker, c.text, block);
      EXPECT_EQ(target, c.stored ? c.value : 777u);
    }
  }
  std::uint64_t big = 5;
  Uint64Maker maker(&big);
  FeedInBlocks(maker, "18446744073709551615", 4);
  EXPECT_EQ(big, 18446744073709551615ull);
  // The same maker takes a second stream, one above the largest 64-bit value; big keeps the number
  // stored by the first.
  FeedInBlocks(maker, "18446744073709551616", 4);
  EXPECT_EQ(big, 18446744073709551615ull);
}

}  // namespace

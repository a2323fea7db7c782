#pragma once
// The interval language: durations written as a day count, a clock time or
// both, with an optional sign, turned into microseconds.
//
//   "1 day"               86,400,000,000
//   "2 days, 01:00:00"    176,400,000,000
//   "-00:00:05"           -5,000,000
//   "1.5 DAYS"            129,600,000,000   (case of the word is ignored)
//   "0:90:00"             5,400,000,000     (components have no upper bound)
//
// Grammar: [+|-] ( NUMBER day[s] [, H:M:S] | H:M:S ), numbers with an
// optional fraction, white space between tokens ignored. Anything else throws
// ParsingFailure; five numbers in a row throw StackFull.
//
// The lexer is a DataReceiver, so text may arrive in pieces:
//   IntervalAutomaton automaton;
//   IntervalParser parser(automaton);
//   IntervalLexer lexer(parser);
//   lexer.ReceiveAll(text);
//   TimeInterval t = automaton.Microseconds();
#include <cstdint>
#include <string>

#include "foundation/ByteStreams.h"
#include "foundation/TrieGrammar.h"
#include "foundation/UStringRef.h"

// Evaluates the reductions on a stack of up to four values, in seconds.
class IntervalAutomaton {
 public:
  enum Action : int { None = 0, Days, ClockTime, Add, Negate };

  void Begin() { count_ = 0; }
  // StackFull when four values are held.
  void Push(double value);
  void Run(int action);
  // The top value in microseconds, fraction dropped toward zero, clamped to
  // the signed 64-bit range.
  std::int64_t Microseconds() const;

 private:
  double Pop() { return count_ ? values_[--count_] : 0.0; }

  double values_[4] = {};
  std::uint32_t count_ = 0;
};

// Checks the token sequence against the grammar and drives the automaton.
class IntervalParser {
 public:
  explicit IntervalParser(IntervalAutomaton& automaton);

  void Begin();
  void AcceptNumber(double value);
  // "day" or "days" (lower-cased).
  void AcceptReservedWord();
  // ':', ',', '+', '-'; any other character throws ParsingFailure.
  void AcceptCharacter(std::uint8_t c);
  [[noreturn]] void AcceptUnknownWord();
  [[noreturn]] void AcceptLongWord();
  void End();

 private:
  IntervalAutomaton& automaton_;
  TrieParser<IntervalAutomaton, double> parser_;
};

// Cuts text into numbers, words and characters for the parser; tokens may be
// split across ReceiveRange calls.
class IntervalLexer : public DataReceiver {
 public:
  explicit IntervalLexer(IntervalParser& parser) : parser_(parser) {}

  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 private:
  enum class Under { Nothing, Word, Number };
  void Finish();

  IntervalParser& parser_;
  Under under_ = Under::Nothing;
  std::string token_;  // the word's first letters (lower case) or the numeral
  std::uint32_t letters_ = 0;
  bool sawPoint_ = false;
};

// The whole text through lexer, parser and automaton.
std::int64_t ParseIntervalText(UStringRef<UTF8> text);

#include "foundation/IntervalLanguage.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "foundation/SmallContainers.h"

namespace {

enum Symbol : int { Number = 0, Day = 1, Colon = 2, Comma = 3, Plus = 4, Minus = 5, Days = 6, Clock = 7, Span = 8,
                    Interval = 9 };

const TrieGrammar& IntervalGrammar() {
  static const TrieGrammar* grammar = [] {
    auto* g = new TrieGrammar(Interval);
    g->Add(Days, {Number, Day}, IntervalAutomaton::Days);
    g->Add(Clock, {Number, Colon, Number, Colon, Number}, IntervalAutomaton::ClockTime);
    g->Add(Span, {Days, Comma, Clock}, IntervalAutomaton::Add);
    g->Add(Span, {Days});
    g->Add(Span, {Clock});
    g->Add(Interval, {Plus, Span});
    g->Add(Interval, {Minus, Span}, IntervalAutomaton::Negate);
    g->Add(Interval, {Span});
    return g;
  }();
  return *grammar;
}

// Build the table during start-up, before any thread parses.
[[maybe_unused]] const bool GrammarBuilt = (IntervalGrammar(), true);

bool IsLetter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsNumeralCharacter(std::uint8_t c) { return (c >= '0' && c <= '9') || c == '.'; }

}  // namespace

void IntervalAutomaton::Push(double value) {
  if (count_ == 4) throw StackFull();
  values_[count_++] = value;
}

void IntervalAutomaton::Run(int action) {
  switch (action) {
    case Days:
      if (count_) values_[count_ - 1] *= 86400.0;
      break;
    case ClockTime: {
      const double s = Pop();
      const double m = Pop();
      const double h = Pop();
      Push((h * 60 + m) * 60 + s);
      break;
    }
    case Add: {
      const double b = Pop();
      const double a = Pop();
      Push(a + b);
      break;
    }
    case Negate:
      if (count_) values_[count_ - 1] = -values_[count_ - 1];
      break;
    default:
      break;
  }
}

std::int64_t IntervalAutomaton::Microseconds() const {
  const double us = (count_ ? values_[count_ - 1] : 0.0) * 1000000.0;
  // 2^63 is exact as a double; the comparisons decide where truncation is defined.
  if (!(us < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::max();
  if (us < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(us);
}

IntervalParser::IntervalParser(IntervalAutomaton& automaton)
    : automaton_(automaton), parser_(IntervalGrammar(), automaton) {}

void IntervalParser::Begin() {
  parser_.Reset();
  automaton_.Begin();
}

void IntervalParser::AcceptNumber(double value) { parser_.Token(Number, value); }

void IntervalParser::AcceptReservedWord() { parser_.Token(Day); }

void IntervalParser::AcceptCharacter(std::uint8_t c) {
  switch (c) {
    case ':': parser_.Token(Colon); break;
    case ',': parser_.Token(Comma); break;
    case '+': parser_.Token(Plus); break;
    case '-': parser_.Token(Minus); break;
    default: throw ParsingFailure();
  }
}

void IntervalParser::AcceptUnknownWord() { throw ParsingFailure(); }

void IntervalParser::AcceptLongWord() { throw ParsingFailure(); }

void IntervalParser::End() { parser_.End(); }

void IntervalLexer::Begin() {
  under_ = Under::Nothing;
  token_.clear();
  parser_.Begin();
}

void IntervalLexer::Finish() {
  switch (under_) {
    case Under::Nothing:
      return;
    case Under::Word:
      under_ = Under::Nothing;
      // The word buffer holds five letters: a word that fills it is too long
      // for any word of the language.
      if (letters_ >= 5) parser_.AcceptLongWord();
      if (token_ != "day" && token_ != "days") parser_.AcceptUnknownWord();
      parser_.AcceptReservedWord();
      return;
    case Under::Number: {
      under_ = Under::Nothing;
      double value = 0.0;
      // from_chars does not depend on the locale's decimal point; a lone '.'
      // reads as 0.
      std::from_chars(token_.data(), token_.data() + token_.size(), value);
      parser_.AcceptNumber(value);
      return;
    }
  }
}

void IntervalLexer::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  for (const std::uint8_t* p = begin; p < end; ++p) {
    const std::uint8_t c = *p;
    if (under_ == Under::Word && IsLetter(c)) {
      if (++letters_ <= 5) token_.push_back(static_cast<char>(c | 0x20));
      continue;
    }
    if (under_ == Under::Number && IsNumeralCharacter(c) && !(c == '.' && sawPoint_)) {
      sawPoint_ = sawPoint_ || c == '.';
      token_.push_back(static_cast<char>(c));
      continue;
    }
    Finish();
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    token_.clear();
    if (IsLetter(c)) {
      under_ = Under::Word;
      letters_ = 1;
      token_.push_back(static_cast<char>(c | 0x20));
    } else if (IsNumeralCharacter(c)) {
      under_ = Under::Number;
      sawPoint_ = c == '.';
      token_.push_back(static_cast<char>(c));
    } else {
      parser_.AcceptCharacter(c);
    }
  }
}

void IntervalLexer::End() {
  Finish();
  parser_.End();
}

std::int64_t ParseIntervalText(UStringRef<UTF8> text) {
  IntervalAutomaton automaton;
  IntervalParser parser(automaton);
  IntervalLexer lexer(parser);
  lexer.ReceiveAll(text.Begin(), text.End());
  return automaton.Microseconds();
}

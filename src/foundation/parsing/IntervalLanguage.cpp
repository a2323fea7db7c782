#include "foundation/parsing/IntervalLanguage.h"

#include <cmath>
#include <limits>

#include "foundation/text/AsciiCaseFilters.h"

// --- The grammar table

namespace IntervalGrammar {

enum Symbol : int {
  NUMBER = 0,
  DAY = 1,
  COLON = 2,
  COMMA = 3,
  PLUS = 4,
  MINUS = 5,
  Days = 6,
  Clock = 7,
  Span = 8,
  Interval = 9,
  SymbolCount = 10,
  ReduceKey = -1,
};

enum class Action { None, Days, ClockTime, Add, Negate };

struct Production {
  Action action;
  std::uint16_t pop;  // symbols of the right-hand side
  int result;
};

// A node of the trie of right-hand sides. A reduce node has no child and
// names the production to reduce by.
struct Node {
  int key;
  const Node* child;
  const Node* next;
  const Production* production;
};

namespace {

constexpr Production DaysFromNumber{Action::Days, 2, Days};          // Days -> NUMBER DAY
constexpr Production ClockFromNumbers{Action::ClockTime, 5, Clock};  // Clock -> NUMBER ':' NUMBER ':' NUMBER
constexpr Production SpanOfBoth{Action::Add, 3, Span};               // Span -> Days ',' Clock
constexpr Production SpanOfDays{Action::None, 1, Span};              // Span -> Days
constexpr Production SpanOfClock{Action::None, 1, Span};             // Span -> Clock
constexpr Production PlusInterval{Action::None, 2, Interval};        // Interval -> '+' Span
constexpr Production MinusInterval{Action::Negate, 2, Interval};     // Interval -> '-' Span
constexpr Production PlainInterval{Action::None, 1, Interval};       // Interval -> Span

constexpr Node ReduceDays{ReduceKey, nullptr, nullptr, &DaysFromNumber};
constexpr Node ReduceClock{ReduceKey, nullptr, nullptr, &ClockFromNumbers};
constexpr Node ReduceBoth{ReduceKey, nullptr, nullptr, &SpanOfBoth};
constexpr Node ReduceSpanOfDays{ReduceKey, nullptr, nullptr, &SpanOfDays};
constexpr Node ReduceSpanOfClock{ReduceKey, nullptr, nullptr, &SpanOfClock};
constexpr Node ReducePlus{ReduceKey, nullptr, nullptr, &PlusInterval};
constexpr Node ReduceMinus{ReduceKey, nullptr, nullptr, &MinusInterval};
constexpr Node ReducePlain{ReduceKey, nullptr, nullptr, &PlainInterval};

// After NUMBER: DAY, or ':' NUMBER ':' NUMBER.
constexpr Node ClockSeconds{NUMBER, &ReduceClock, nullptr, nullptr};
constexpr Node ClockSecondColon{COLON, &ClockSeconds, nullptr, nullptr};
constexpr Node ClockMinutes{NUMBER, &ClockSecondColon, nullptr, nullptr};
constexpr Node ClockFirstColon{COLON, &ClockMinutes, nullptr, nullptr};
constexpr Node AfterNumber{DAY, &ReduceDays, &ClockFirstColon, nullptr};
// After Days: ',' Clock, or nothing more. The ',' comes first so that a
// comma is shifted rather than ending the span.
constexpr Node ClockAfterComma{Clock, &ReduceBoth, nullptr, nullptr};
constexpr Node AfterDays{COMMA, &ClockAfterComma, &ReduceSpanOfDays, nullptr};
// After a sign: Span.
constexpr Node SpanAfterPlus{Span, &ReducePlus, nullptr, nullptr};
constexpr Node SpanAfterMinus{Span, &ReduceMinus, nullptr, nullptr};

// table[s]: what may follow a right-hand side that starts with s.
constexpr const Node* Table[SymbolCount] = {
    &AfterNumber,        // NUMBER
    nullptr,             // DAY
    nullptr,             // ':'
    nullptr,             // ','
    &SpanAfterPlus,      // '+'
    &SpanAfterMinus,     // '-'
    &AfterDays,          // Days
    &ReduceSpanOfClock,  // Clock
    &ReducePlain,        // Span
    nullptr,             // Interval
};

}  // namespace
}  // namespace IntervalGrammar

using namespace IntervalGrammar;

// --- IntervalAutomaton

void IntervalAutomaton::Begin() { stack_.Pop(stack_.Count()); }

void IntervalAutomaton::PushNumber(double value) { *static_cast<double*>(stack_.Push()) = value; }

double& IntervalAutomaton::Top() {
  VLT_REQUIRE(stack_.Count() > 0);
  return *static_cast<double*>(stack_.Top());
}

double IntervalAutomaton::Pop() {
  const double value = Top();
  stack_.Pop(1);
  return value;
}

void IntervalAutomaton::Days() { Top() *= 86400.0; }

void IntervalAutomaton::ClockTime() {
  const double s = Pop();
  const double m = Pop();
  const double h = Pop();
  PushNumber((h * 60.0 + m) * 60.0 + s);
}

void IntervalAutomaton::Add() {
  const double b = Pop();
  const double a = Pop();
  PushNumber(a + b);
}

void IntervalAutomaton::Negate() { Top() = -Top(); }

std::int64_t IntervalAutomaton::Microseconds() const {
  VLT_REQUIRE(stack_.Count() > 0);
  const double us = *static_cast<const double*>(stack_.Top()) * 1e6;
  if (std::isnan(us)) throw ParsingFailure();
  if (us >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (us < -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(us);
}

// --- IntervalParser

IntervalParser::IntervalParser(IntervalRPNSemantics& automaton)
    : automaton_(&automaton), table_(Table), states_(firstChunk_, firstChunk_ + 16, sizeof(const Node*)) {}

const IntervalGrammar::Node*& IntervalParser::TopEntry() { return *static_cast<const Node**>(states_.Top()); }

// Moves the top entry to the first node, from its current one on, that is a
// reduce node or has the symbol as key; without one it stays.
void IntervalParser::SelectTop(int symbol) {
  const Node*& entry = TopEntry();
  for (const Node* n = entry; n != nullptr; n = n->next) {
    if (n->key == symbol || n->child == nullptr) {
      entry = n;
      return;
    }
  }
}

void IntervalParser::PushListFor(int symbol) {
  const Node* list = nullptr;
  if (states_.Count() > 0 && TopEntry()->key == symbol) {
    list = TopEntry()->child;
  } else if (symbol >= 0 && symbol < SymbolCount) {
    list = table_[symbol];
  }
  if (list == nullptr) throw ParsingFailure();
  *static_cast<const Node**>(states_.Push()) = list;
}

void IntervalParser::Reduce() {
  const Production& p = *TopEntry()->production;
  if (states_.Count() < p.pop) throw ParsingFailure();
  states_.Pop(p.pop);
  switch (p.action) {
    case Action::None: break;
    case Action::Days: automaton_->Days(); break;
    case Action::ClockTime: automaton_->ClockTime(); break;
    case Action::Add: automaton_->Add(); break;
    case Action::Negate: automaton_->Negate(); break;
  }
  if (p.result == Interval) {
    if (states_.Count() != 0) throw ParsingFailure();
    accepted_ = true;
    return;
  }
  if (states_.Count() > 0) SelectTop(p.result);
  PushListFor(p.result);
}

void IntervalParser::Present(int token) {
  if (states_.Count() > 0) SelectTop(token);
  while (states_.Count() > 0 && TopEntry()->child == nullptr) {
    Reduce();
    if (states_.Count() > 0) SelectTop(token);
  }
  if (accepted_) throw ParsingFailure();
  const Node* list = nullptr;
  if (states_.Count() > 0 && TopEntry()->key == token) {
    list = TopEntry()->child;
  } else {
    list = table_[token];
  }
  if (list == nullptr) throw ParsingFailure();
  pending_ = list;
}

void IntervalParser::Shift(int) {
  *static_cast<const Node**>(states_.Push()) = pending_;
  pending_ = nullptr;
  while (states_.Count() > 0 && TopEntry()->child == nullptr) Reduce();
}

void IntervalParser::Begin() {
  states_.Clear();
  pending_ = nullptr;
  accepted_ = false;
  ended_ = false;
  automaton_->Begin();
}

void IntervalParser::AcceptNumber(double value) {
  Present(NUMBER);
  automaton_->PushNumber(value);
  Shift(NUMBER);
}

void IntervalParser::AcceptReservedWord(LexemeSpan, IntervalLanguage::PartOfSpeech value) {
  Present(value);
  Shift(value);
}

void IntervalParser::AcceptCharacter(LexemeSpan, std::uint8_t character) {
  int token;
  switch (character) {
    case ':': token = COLON; break;
    case ',': token = COMMA; break;
    case '+': token = PLUS; break;
    case '-': token = MINUS; break;
    default: throw ParsingFailure();
  }
  Present(token);
  Shift(token);
}

void IntervalParser::AcceptUnknownWord(LexemeSpan, const std::uint8_t*, const std::uint8_t*) {
  throw ParsingFailure();
}

void IntervalParser::AcceptLongWord(LexemeSpan) { throw ParsingFailure(); }

void IntervalParser::End(LexemePosition) {
  ended_ = true;
  if (accepted_) return;
  if (states_.Count() > 0) SelectTop(Interval);
  while (states_.Count() > 0 && TopEntry()->child == nullptr) {
    Reduce();
    if (states_.Count() > 0) SelectTop(Interval);
  }
  if (!accepted_) throw ParsingFailure();
}

// --- IntervalLexer

namespace {
constexpr ReservedWordEntry<IntervalLanguage::PartOfSpeech> IntervalWords[] = {
    {"day", IntervalLanguage::Day},
    {"days", IntervalLanguage::Day},
};
}  // namespace

IntervalLexer::IntervalLexer(IntervalLexemeAcceptor& acceptor)
    : Lexer(acceptor),
      reservedWord_(Ascii::LetterSet, word_, word_ + sizeof word_, acceptor, std::begin(IntervalWords),
                    std::end(IntervalWords), &Ascii::CaseLoweringFilter::Instance()),
      numeral_(acceptor),
      whitespace_(Ascii::WhitespaceSet),
      character_(acceptor) {}

Lexeme& IntervalLexer::LexemeFor(std::uint8_t c) {
  if (Ascii::WhitespaceSet.Contains(c)) return whitespace_;
  if (Ascii::LetterSet.Contains(c)) return reservedWord_;
  if (Ascii::DigitSet.Contains(c) || c == '.') return numeral_;
  return character_;
}

std::int64_t ParseInterval(UStringRef<UTF8> text) {
  double values[4];
  IntervalAutomaton automaton(values);
  IntervalParser parser(automaton);
  IntervalLexer lexer(parser);
  lexer.Begin();
  lexer.ReceiveRange(text.Begin(), text.End());
  lexer.End();
  return automaton.Microseconds();
}

#pragma once
// The interval language: durations written as days, a clock time or both,
// with an optional sign, turned into signed microseconds.
//
//   "1 day"              ->      86,400,000,000
//   "2 days, 01:00:00"   ->     176,400,000,000
//   "-00:00:05"          ->          -5,000,000
//   "1.5 DAYS"           ->     129,600,000,000   (the word in any case)
//
// Grammar (values in seconds):
//   Interval := ['+' | '-'] Span
//   Span     := Days ',' Clock | Days | Clock
//   Days     := NUMBER ("day" | "days")
//   Clock    := NUMBER ':' NUMBER ':' NUMBER      (no upper bound on the parts)
// NUMBER is decimal digits with at most one '.'; white space between tokens
// is ignored. Anything else throws ParsingFailure.
//
// IntervalLexer cuts the text into tokens, IntervalParser checks them with a
// table-driven shift-reduce parser, and IntervalAutomaton evaluates the
// reductions on a stack of four doubles. ParseInterval wires the three.
#include <cstdint>

#include "foundation/errors/Exceptions.h"
#include "foundation/parsing/Lexer.h"
#include "foundation/parsing/ParsingFailure.h"
#include "foundation/containers/SmallContainers.h"
#include "foundation/text/UStringRef.h"

// The text is no interval: an unexpected character or word, a token after a
// complete interval, a text that ends inside one, or an empty text.

namespace IntervalLanguage {
enum PartOfSpeech : std::int32_t { Number = 0, Day = 1 };
}

// The semantic actions of the grammar, in reverse Polish form.
class IntervalRPNSemantics {
 public:
  virtual ~IntervalRPNSemantics() = default;
  virtual void Begin() = 0;
  virtual void PushNumber(double value) = 0;
  virtual void Days() = 0;       // top = top x 86,400
  virtual void ClockTime() = 0;  // pop h, m, s; push (h x 60 + m) x 60 + s
  virtual void Add() = 0;        // pop two, push their sum
  virtual void Negate() = 0;     // top = -top
};

// Evaluates on a stack of four doubles in the caller's storage; a fifth value
// throws StackFull.
class IntervalAutomaton : public IntervalRPNSemantics {
 public:
  explicit IntervalAutomaton(double (&storage)[4]) : stack_(storage, sizeof(double), 4) {}

  void Begin() override;
  void PushNumber(double value) override;
  void Days() override;
  void ClockTime() override;
  void Add() override;
  void Negate() override;

  // The top value in microseconds, the fraction dropped toward zero, clamped
  // to the signed 64-bit range.
  std::int64_t Microseconds() const;

 private:
  double Pop();
  double& Top();

  FixedRecordArray stack_;
};

class IntervalLexemeAcceptor : public ReservedWordAcceptor<IntervalLanguage::PartOfSpeech>,
                               public FloatingPointNumeralLexemeAcceptor,
                               public CharacterLexemeAcceptor,
                               public EndLexemeAcceptor {};

namespace IntervalGrammar {
struct Node;
}

class IntervalParser : public IntervalLexemeAcceptor {
 public:
  explicit IntervalParser(IntervalRPNSemantics& automaton);

  void AcceptReservedWord(LexemeSpan span, IntervalLanguage::PartOfSpeech value) override;
  void AcceptUnknownWord(LexemeSpan span, const std::uint8_t* begin, const std::uint8_t* end) override;
  void AcceptLongWord(LexemeSpan span) override;
  void Begin() override;
  void AcceptNumber(double value) override;
  void AcceptCharacter(LexemeSpan span, std::uint8_t character) override;
  void End(LexemePosition total) override;

  bool Accepted() const { return accepted_; }

 private:
  using Node = IntervalGrammar::Node;

  void Present(int token);
  void Shift(int token);
  void SelectTop(int symbol);
  const Node*& TopEntry();
  void PushListFor(int symbol);
  void Reduce();

  IntervalRPNSemantics* automaton_;
  const Node* const* table_;
  const Node* firstChunk_[16];
  ChunkedStack states_;
  const Node* pending_ = nullptr;
  bool accepted_ = false;
  bool ended_ = false;
};

class IntervalLexer : public Lexer {
 public:
  explicit IntervalLexer(IntervalLexemeAcceptor& acceptor);

 protected:
  Lexeme& LexemeFor(std::uint8_t c) override;

 private:
  std::uint8_t word_[5];
  ReservedWordLexeme<IntervalLanguage::PartOfSpeech> reservedWord_;
  FloatingPointNumeralLexeme numeral_;
  IgnoredTextLexeme whitespace_;
  CharacterLexeme character_;
};

// Parses a whole interval text; throws ParsingFailure (or StackFull for five
// numbers in a row).
std::int64_t ParseInterval(UStringRef<UTF8> text);

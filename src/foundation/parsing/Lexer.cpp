#include "foundation/parsing/Lexer.h"

#include <limits>

#include "foundation/text/AsciiText.h"

namespace {

LexemeSpan SpanOf(LexemePosition start, LexemePosition end) { return LexemeSpan{start, end}; }

// Position of the input cursor in the whole text.
LexemePosition PositionOf(LexemeSpan soFar, const ByteCursor& input, const std::uint8_t* acceptStart) {
  return soFar.end + static_cast<LexemePosition>(input.current - acceptStart);
}

}  // namespace

// --- Lexer

void Lexer::Begin() {
  current_ = nullptr;
  start_ = 0;
  total_ = 0;
  endAcceptor_->Begin();
}

void Lexer::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  if (!(begin < end)) return;
  const std::uint64_t length = static_cast<std::uint64_t>(end - begin);
  if (length > std::numeric_limits<LexemePosition>::max() - total_) throw RequiredValueWouldOverflow();
  ByteCursor input = ByteCursor::Input(begin, end);
  if (current_ == nullptr) {
    current_ = &LexemeFor(*begin);
    start_ = total_;
    current_->Begin(start_);
  }
  for (;;) {
    const std::uint8_t* before = input.current;
    const LexemePosition position = total_ + static_cast<LexemePosition>(before - begin);
    current_->Accept(SpanOf(start_, position), input);
    if (input.current == end) break;
    // A lexeme just begun must take at least its first character, or the
    // same character would choose it again forever.
    VLT_REQUIRE(input.current != before || position != start_);
    const LexemePosition next = total_ + static_cast<LexemePosition>(input.current - begin);
    current_ = &LexemeFor(*input.current);
    start_ = next;
    current_->Begin(start_);
  }
  total_ += static_cast<LexemePosition>(length);
}

void Lexer::End() {
  if (current_ != nullptr) {
    Lexeme* open = current_;
    current_ = nullptr;
    open->End(SpanOf(start_, total_));
  }
  endAcceptor_->End(total_);
}

// --- Lexemes

void CharacterLexeme::Accept(LexemeSpan soFar, ByteCursor& input) {
  if (soFar.end != soFar.start) return;  // its one character came in an earlier block
  const std::uint8_t c = *input.current++;
  acceptor_->AcceptCharacter(SpanOf(soFar.start, soFar.end + 1), c);
}

void IgnoredTextLexeme::Accept(LexemeSpan, ByteCursor& input) {
  while (input.current < input.end && set_.Contains(*input.current)) ++input.current;
}

WordLexeme::WordLexeme(const Ascii::CharacterClass& wordCharacters, std::uint8_t* bufferBegin,
                       std::uint8_t* bufferEnd, WordLexemeAcceptor& acceptor, DataFilter* filter)
    : wordCharacters_(wordCharacters),
      write_(bufferBegin),
      bufferEnd_(bufferEnd),
      bufferBegin_(bufferBegin),
      acceptor_(&acceptor),
      filter_(filter) {}

void WordLexeme::Begin(LexemePosition) { write_ = bufferBegin_; }

void WordLexeme::Accept(LexemeSpan soFar, ByteCursor& input) {
  const std::uint8_t* first = input.current;
  std::uint8_t* stop = input.current;
  while (stop < input.end && wordCharacters_.Contains(*stop)) ++stop;
  const bool ended = stop < input.end;
  input.current = stop;
  const LexemeSpan span = SpanOf(soFar.start, PositionOf(soFar, input, first));

  if (filter_ == nullptr && write_ == bufferBegin_ && ended) {
    // The whole word lies in this block: report it from there, whatever its length.
    acceptor_->AcceptWord(span, first, stop);
    return;
  }
  if (filter_ == nullptr) {
    const std::uint64_t room = static_cast<std::uint64_t>(bufferEnd_ - write_);
    std::uint64_t n = static_cast<std::uint64_t>(stop - first);
    if (n > room) n = room;  // the rest of a long word is dropped
    for (std::uint64_t i = 0; i < n; ++i) *write_++ = first[i];
  } else if (first < stop) {
    ByteCursor output(write_, bufferEnd_);
    ApplyDataFilter(*filter_, first, stop, output);
    write_ = output.current;
  }
  if (ended) ReportBuffered(span);
}

void WordLexeme::End(LexemeSpan span) { ReportBuffered(span); }

void WordLexeme::ReportBuffered(LexemeSpan span) {
  if (write_ < bufferEnd_) {
    acceptor_->AcceptWord(span, bufferBegin_, write_);
  } else {
    acceptor_->AcceptLongWord(span);
  }
}

void TextLexeme::Accept(LexemeSpan soFar, ByteCursor& input) {
  const std::uint8_t* first = input.current;
  while (input.current < input.end && set_.Contains(*input.current)) ++input.current;
  const LexemeSpan span = SpanOf(soFar.start, PositionOf(soFar, input, first));
  if (first < input.current) acceptor_->AcceptText(span, first, input.current);
  if (input.current < input.end) acceptor_->TextEnd(span);
}

void NumeralLexeme::Begin(LexemePosition) {
  value_ = UInt128(0);
  tooLarge_ = false;
}

void NumeralLexeme::Accept(LexemeSpan soFar, ByteCursor& input) {
  const std::uint8_t* first = input.current;
  while (input.current < input.end && Ascii::DigitSet.Contains(*input.current)) {
    const unsigned d = *input.current++ - '0';
    if (value_ > (UInt128Maximum - UInt128(d)) / UInt128(10)) {
      tooLarge_ = true;
    } else if (!tooLarge_) {
      value_ = value_ * UInt128(10) + UInt128(d);
    }
  }
  if (input.current < input.end) End(SpanOf(soFar.start, PositionOf(soFar, input, first)));
}

void NumeralLexeme::End(LexemeSpan span) {
  if (tooLarge_) {
    acceptor_->AcceptNumeralTooLarge(span);
  } else {
    acceptor_->AcceptNumeral(span, value_);
  }
}

void FloatingPointNumeralLexeme::Begin(LexemePosition) {
  value_ = 0.0;
  inFraction_ = false;
  scale_ = 1.0;
}

void FloatingPointNumeralLexeme::Accept(LexemeSpan soFar, ByteCursor& input) {
  while (input.current < input.end) {
    const std::uint8_t c = *input.current;
    if (c == '.' && !inFraction_) {
      inFraction_ = true;
      scale_ = 1.0;
    } else if (c >= '0' && c <= '9') {
      if (inFraction_) {
        scale_ /= 10.0;
        value_ += (c - '0') * scale_;
      } else {
        value_ = value_ * 10.0 + (c - '0');
      }
    } else {
      break;
    }
    ++input.current;
  }
  if (input.current < input.end) End(soFar);
}

void FloatingPointNumeralLexeme::End(LexemeSpan) { acceptor_->AcceptNumber(value_); }

// --- ManyVersionLexer

Lexeme& ManyVersionLexer::LexemeFor(std::uint8_t c) {
  if (c == ',') return comma_;
  if (Ascii::DigitSet.Contains(c)) return numeral_;
  if (Ascii::WhitespaceSet.Contains(c)) return whitespace_;
  return text_;
}

// --- Decimal makers

namespace {

template <class T>
void MakeDecimal(const std::uint8_t* begin, const std::uint8_t* end, T& value, bool& seenDigit, bool& failed) {
  constexpr T max = std::numeric_limits<T>::max();
  for (; begin < end && !failed; ++begin) {
    const std::uint8_t c = *begin;
    if (c == ' ' || c == '\t') continue;
    if (c < '0' || c > '9') {
      failed = true;
      break;
    }
    seenDigit = true;
    const T digit = static_cast<T>(c - '0');
    if (value > max / 10 || value * 10 > max - digit) {
      failed = true;
      break;
    }
    value = value * 10 + digit;
  }
}

}  // namespace

void IntegerMaker::Begin() {
  value_ = 0;
  seenDigit_ = false;
  failed_ = false;
}

void IntegerMaker::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  MakeDecimal(begin, end, value_, seenDigit_, failed_);
}

void IntegerMaker::End() {
  if (target_ != nullptr && seenDigit_ && !failed_) *target_ = value_;
}

void Uint64Maker::Begin() {
  value_ = 0;
  seenDigit_ = false;
  failed_ = false;
}

void Uint64Maker::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  MakeDecimal(begin, end, value_, seenDigit_, failed_);
}

void Uint64Maker::End() {
  if (target_ != nullptr && seenDigit_ && !failed_) *target_ = value_;
}

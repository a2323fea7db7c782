#pragma once
// Push lexers for the system's small text languages (intervals, times,
// version lists).
//
// A Lexer is a DataReceiver: text arrives in blocks of any size and each
// lexeme is recognised incrementally across block boundaries. The concrete
// lexer answers LexemeFor(first character); the chosen Lexeme consumes
// characters and reports what it recognised to an acceptor interface that the
// language's parser implements. Positions are byte offsets in the whole text.
//
//   class ListLexer : public Lexer { Lexeme& LexemeFor(std::uint8_t c) override; ... };
//   ListLexer lexer(parser);
//   lexer.ReceiveAll(text.Begin(), text.End());
//
// Nothing allocates while lexing: lexemes live inside their lexer and words go
// into a fixed buffer the lexer provides.
#include <cstdint>

#include "foundation/streams/ByteStreams.h"
#include "foundation/text/AsciiText.h"
#include "foundation/text/CharacterClass.h"
#include "foundation/numbers/Int128.h"

using LexemePosition = std::uint32_t;

// Where a lexeme lies: [start, end) in bytes from the start of the text.
struct LexemeSpan {
  LexemePosition start = 0;
  LexemePosition end = 0;
};

// --- Acceptors: what lexemes report to. A parser derives from the ones it needs.

class EndLexemeAcceptor {
 public:
  virtual ~EndLexemeAcceptor() = default;
  virtual void Begin() {}
  // The text ended after `total` bytes.
  virtual void End(LexemePosition total) { (void)total; }
};

class CharacterLexemeAcceptor {
 public:
  virtual ~CharacterLexemeAcceptor() = default;
  virtual void AcceptCharacter(LexemeSpan span, std::uint8_t character) = 0;
};

class WordLexemeAcceptor {
 public:
  virtual ~WordLexemeAcceptor() = default;
  // [begin, end) is valid only during the call.
  virtual void AcceptWord(LexemeSpan span, const std::uint8_t* begin, const std::uint8_t* end) = 0;
  // A word that did not fit the lexeme's buffer.
  virtual void AcceptLongWord(LexemeSpan span) = 0;
};

template <class T>
class ReservedWordAcceptor {
 public:
  virtual ~ReservedWordAcceptor() = default;
  virtual void AcceptReservedWord(LexemeSpan span, T value) = 0;
  virtual void AcceptUnknownWord(LexemeSpan span, const std::uint8_t* begin, const std::uint8_t* end) = 0;
  virtual void AcceptLongWord(LexemeSpan span) = 0;
};

class FloatingPointNumeralLexemeAcceptor {
 public:
  virtual ~FloatingPointNumeralLexemeAcceptor() = default;
  virtual void AcceptNumber(double value) = 0;
};

class NumeralLexemeAcceptor {
 public:
  virtual ~NumeralLexemeAcceptor() = default;
  virtual void AcceptNumeral(LexemeSpan span, UInt128 value) = 0;
  // Digits worth 2^128 or more.
  virtual void AcceptNumeralTooLarge(LexemeSpan span) = 0;
};

class TextLexemeAcceptor {
 public:
  virtual ~TextLexemeAcceptor() = default;
  // One block's part of the text run; [begin, end) is valid only during the call.
  virtual void AcceptText(LexemeSpan span, const std::uint8_t* begin, const std::uint8_t* end) = 0;
  virtual void TextEnd(LexemeSpan span) { (void)span; }
};

// --- Lexemes.

class Lexeme {
 public:
  virtual ~Lexeme() = default;
  virtual void Begin(LexemePosition start) { (void)start; }
  // Consumes characters from input (advancing it) up to the end of the block
  // or the first character that does not belong; in the second case the
  // lexeme has already been reported. `soFar` spans what it consumed before.
  virtual void Accept(LexemeSpan soFar, ByteCursor& input) = 0;
  // The text ended while the lexeme was open.
  virtual void End(LexemeSpan span) { (void)span; }
};

// Exactly one character.
class CharacterLexeme : public Lexeme {
 public:
  explicit CharacterLexeme(CharacterLexemeAcceptor& acceptor) : acceptor_(&acceptor) {}
  void Accept(LexemeSpan soFar, ByteCursor& input) override;

 private:
  CharacterLexemeAcceptor* acceptor_;
};

// A run of characters of a set that means nothing (white space).
class IgnoredTextLexeme : public Lexeme {
 public:
  explicit IgnoredTextLexeme(const Ascii::CharacterClass& set) : set_(set) {}
  void Accept(LexemeSpan soFar, ByteCursor& input) override;

 private:
  Ascii::CharacterClass set_;
};

// A run of word characters, collected in a caller's buffer (through an
// optional filter, such as case lowering) and reported at its end. A word as
// long as the buffer or longer is reported as a long word.
class WordLexeme : public Lexeme {
 public:
  WordLexeme(const Ascii::CharacterClass& wordCharacters, std::uint8_t* bufferBegin, std::uint8_t* bufferEnd,
             WordLexemeAcceptor& acceptor, DataFilter* filter = nullptr);
  void Begin(LexemePosition start) override;
  void Accept(LexemeSpan soFar, ByteCursor& input) override;
  void End(LexemeSpan span) override;

 protected:
  // Lets a subclass be its own word acceptor.
  void SetAcceptor(WordLexemeAcceptor& acceptor) { acceptor_ = &acceptor; }

 private:
  void ReportBuffered(LexemeSpan span);

  Ascii::CharacterClass wordCharacters_;
  std::uint8_t* write_;
  std::uint8_t* bufferEnd_;
  std::uint8_t* bufferBegin_;
  WordLexemeAcceptor* acceptor_;
  DataFilter* filter_;
};

// A word looked up in a table of reserved words.
template <class T>
struct ReservedWordEntry {
  const char* word;  // NUL-terminated
  std::int32_t value;
};

// Answers each word by binary search of a table sorted by byte-wise
// comparison of its words (a shorter prefix first).
template <class T>
class ReservedWordLexeme : private WordLexemeAcceptor, public WordLexeme {
 public:
  ReservedWordLexeme(const Ascii::CharacterClass& wordCharacters, std::uint8_t* bufferBegin, std::uint8_t* bufferEnd,
                     ReservedWordAcceptor<T>& acceptor, const ReservedWordEntry<T>* tableBegin,
                     const ReservedWordEntry<T>* tableEnd, DataFilter* filter = nullptr)
      : WordLexeme(wordCharacters, bufferBegin, bufferEnd, *this, filter),
        target_(&acceptor),
        tableBegin_(tableBegin),
        tableEnd_(tableEnd) {}

 private:
  void AcceptWord(LexemeSpan span, const std::uint8_t* begin, const std::uint8_t* end) override {
    const ReservedWordEntry<T>* low = tableBegin_;
    const ReservedWordEntry<T>* high = tableEnd_;
    while (low < high) {
      const ReservedWordEntry<T>* mid = low + (high - low) / 2;
      const int c = CompareWord(mid->word, begin, end);
      if (c == 0) {
        target_->AcceptReservedWord(span, static_cast<T>(mid->value));
        return;
      }
      if (c < 0) low = mid + 1;
      else high = mid;
    }
    target_->AcceptUnknownWord(span, begin, end);
  }
  void AcceptLongWord(LexemeSpan span) override { target_->AcceptLongWord(span); }

  // Table word against text, as unsigned bytes, like a C string compare.
  static int CompareWord(const char* word, const std::uint8_t* begin, const std::uint8_t* end) {
    for (; begin < end; ++word, ++begin) {
      const auto w = static_cast<std::uint8_t>(*word);
      if (w != *begin) return w < *begin ? -1 : 1;
    }
    return *word == 0 ? 0 : 1;
  }

  ReservedWordAcceptor<T>* target_;
  const ReservedWordEntry<T>* tableBegin_;
  const ReservedWordEntry<T>* tableEnd_;
};

// A run of characters of a set, passed on block by block.
class TextLexeme : public Lexeme {
 public:
  TextLexeme(const Ascii::CharacterClass& set, TextLexemeAcceptor& acceptor) : set_(set), acceptor_(&acceptor) {}
  void Accept(LexemeSpan soFar, ByteCursor& input) override;
  void End(LexemeSpan span) override { acceptor_->TextEnd(span); }

 private:
  Ascii::CharacterClass set_;
  TextLexemeAcceptor* acceptor_;
};

// Decimal digits as an unsigned 128-bit value.
class NumeralLexeme : public Lexeme {
 public:
  explicit NumeralLexeme(NumeralLexemeAcceptor& acceptor) : acceptor_(&acceptor) {}
  void Begin(LexemePosition start) override;
  void Accept(LexemeSpan soFar, ByteCursor& input) override;
  void End(LexemeSpan span) override;

 private:
  NumeralLexemeAcceptor* acceptor_;
  UInt128 value_;
  bool tooLarge_ = false;
};

// Decimal digits with at most one '.', which may come first ("1.5", ".5").
class FloatingPointNumeralLexeme : public Lexeme {
 public:
  explicit FloatingPointNumeralLexeme(FloatingPointNumeralLexemeAcceptor& acceptor) : acceptor_(&acceptor) {}
  void Begin(LexemePosition start) override;
  void Accept(LexemeSpan soFar, ByteCursor& input) override;
  void End(LexemeSpan span) override;

 private:
  FloatingPointNumeralLexemeAcceptor* acceptor_;
  double value_ = 0.0;
  bool inFraction_ = false;
  double scale_ = 1.0;
};

// --- The lexer.

class Lexer : public DataReceiver {
 public:
  explicit Lexer(EndLexemeAcceptor& endAcceptor) : endAcceptor_(&endAcceptor) {}

  void Begin() override;
  // A block whose positions would not fit 32 bits throws RequiredValueWouldOverflow.
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 protected:
  // The lexeme that handles a lexeme starting with c. It must consume at
  // least that character.
  virtual Lexeme& LexemeFor(std::uint8_t c) = 0;

 private:
  Lexeme* current_ = nullptr;
  LexemePosition start_ = 0;
  LexemePosition total_ = 0;
  EndLexemeAcceptor* endAcceptor_;
};

// The lexer of version lists ("1,2,3"): ',' is a character lexeme, digits a
// numeral, white space is ignored, and any other character starts a text run
// that takes the rest of the input.
class ManyVersionLexer : public Lexer {
 public:
  // The acceptor is the version maker, which implements all four interfaces.
  template <class Maker>
  explicit ManyVersionLexer(Maker& maker)
      : Lexer(maker), comma_(maker), numeral_(maker), whitespace_(Ascii::WhitespaceSet), text_(Ascii::AllCharacters, maker) {}

 protected:
  Lexeme& LexemeFor(std::uint8_t c) override;

 private:
  CharacterLexeme comma_;
  NumeralLexeme numeral_;
  IgnoredTextLexeme whitespace_;
  TextLexeme text_;
};

// Receivers that turn a whole stream of decimal digits into one number. Tabs
// and spaces are skipped anywhere; any other byte, or a value that does not
// fit, fails the stream. At End the target receives the value only when at
// least one digit came and nothing failed; otherwise it keeps its old value.
// Never throws.
class IntegerMaker : public DataReceiver {
 public:
  IntegerMaker() = default;
  explicit IntegerMaker(std::uint32_t* target) : target_(target) {}
  void SetTarget(std::uint32_t* target) { target_ = target; }

  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 private:
  std::uint32_t* target_ = nullptr;
  std::uint32_t value_ = 0;
  bool seenDigit_ = false;
  bool failed_ = false;
};

class Uint64Maker : public DataReceiver {
 public:
  Uint64Maker() = default;
  explicit Uint64Maker(std::uint64_t* target) : target_(target) {}
  void SetTarget(std::uint64_t* target) { target_ = target; }

  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 private:
  std::uint64_t* target_ = nullptr;
  std::uint64_t value_ = 0;
  bool seenDigit_ = false;
  bool failed_ = false;
};

#pragma once
// Structured header field values (RFC 822 / RFC 2045 style): tokens,
// delimiters, quoted strings, comments and bracketed literals.
// StructuredFieldMaker is a DataReceiver that splits a value into those pieces
// as its bytes arrive and reports them to a StructuredFieldReceiver.
//
//   class Tokens : public StructuredFieldReceiver { ... DataReceiver& Atom() override; ... };
//   Tokens tokens;
//   StructuredFieldMaker maker(tokens);
//   maker.ReceiveAll("text/plain; charset=\"us-ascii\" (comment)");
//
// Blanks separate pieces and are never reported. A backslash inside a quoted
// string, comment or literal takes the next byte literally. A byte that can
// start no piece (a control byte other than TAB) throws InvalidMIMEData; the
// receiver keeps what it had parsed by then. Pieces may be cut anywhere
// between ReceiveRange calls.
#include <cstdint>

#include "foundation/streams/ByteStreams.h"
#include "foundation/text/CharacterClass.h"
#include "foundation/errors/Exceptions.h"

VLT_DECLARE_EXCEPTION(InvalidMIMEData, DebuggableException);

namespace MIMECharacters {
// ')' ',' '.' ':' ';' '<' '>' '@' '\' ']'.
inline constexpr Ascii::CharacterClass Delimiters = Ascii::CharacterClass::Of("),.:;<>@\\]");
// Bytes 33 to 255 except the delimiters, '"', '(' and '['.
inline constexpr Ascii::CharacterClass AtomBytes =
    Ascii::Difference(Ascii::CharacterClass::Range(33, 255), Delimiters).Without('"').Without('(').Without('[');
}  // namespace MIMECharacters

// The receiver of a structured value's pieces. Every returned DataReceiver is
// given Begin, the piece's bytes and End. The defaults ignore everything, and
// a quoted string counts as an atom.
class StructuredFieldReceiver {
 public:
  // extraDelimiters: atom bytes this receiver wants reported as delimiters
  // (borrowed; null for none).
  explicit StructuredFieldReceiver(const Ascii::CharacterClass* extraDelimiters = nullptr)
      : extraDelimiters_(extraDelimiters) {}
  virtual ~StructuredFieldReceiver() = default;

  virtual void Begin() {}
  virtual void Delimiter(std::uint8_t) {}
  virtual DataReceiver& Atom() { return IgnoreDataReceiver::Instance(); }
  virtual DataReceiver& QuotedString() { return Atom(); }
  virtual DataReceiver& DomainLiteral() { return IgnoreDataReceiver::Instance(); }
  virtual DataReceiver& Comment() { return IgnoreDataReceiver::Instance(); }
  virtual void End() {}

  bool IsExtraDelimiter(std::uint8_t b) const { return extraDelimiters_ != nullptr && extraDelimiters_->Contains(b); }

 private:
  const Ascii::CharacterClass* extraDelimiters_;
};

class StructuredFieldMaker : public DataReceiver {
 public:
  StructuredFieldMaker() = default;
  explicit StructuredFieldMaker(StructuredFieldReceiver& receiver) : receiver_(&receiver) {}
  void SetReceiver(StructuredFieldReceiver& receiver) { receiver_ = &receiver; }

  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  // An unterminated quoted string, comment or literal ends with what was read.
  void End() override;

 private:
  enum class State { Between, AtomText, QuotedText, CommentText, LiteralText };

  void StartPiece(DataReceiver& piece, State state);
  void EndPiece();

  StructuredFieldReceiver* receiver_ = nullptr;
  DataReceiver* piece_ = &IgnoreDataReceiver::Instance();
  bool escapePending_ = false;
  std::int32_t commentDepth_ = 0;
  State state_ = State::Between;
};

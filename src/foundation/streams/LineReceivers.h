#pragma once
// The two line-level receiver interfaces: LineReceiver (the lines of a
// stream) and MessageReceiver (the header fields and the body of a message).
// LineMaker and MessageMaker (LineFraming.h) drive them.
#include <cstdint>

class DataReceiver;

// Lines of a stream. One line may arrive in several LineText calls (one per
// received block); an empty line has no LineText at all. LineEnd marks the end
// of the current line and where its terminator lies (end - start is 2 for
// CR LF, 1 for a lone CR or LF). Text after the last terminator is followed by
// End with no LineEnd; End gives the stream's total length.
class LineReceiver {
 public:
  virtual ~LineReceiver() = default;
  virtual void Begin(std::uint64_t /*offset*/) {}
  virtual void LineText(const std::uint8_t* begin, const std::uint8_t* end) = 0;
  virtual void LineEnd(std::uint64_t start, std::uint64_t end) = 0;
  virtual void End(std::uint64_t /*offset*/) {}
};

// Discards every line; the shared instance is stateless.
class IgnoreLineReceiver : public LineReceiver {
 public:
  static IgnoreLineReceiver& Instance();
  void LineText(const std::uint8_t*, const std::uint8_t*) override {}
  void LineEnd(std::uint64_t, std::uint64_t) override {}
};

// One message: header fields, then a body. Header gives a field's name
// (already lower-cased by the reader) and answers the receiver of its value,
// which then gets Begin, the value's bytes and End; HeaderEnd follows at the
// offset where the line break ending the field begins. Body answers the
// receiver of the body lines, starting at the first body byte.
class MessageReceiver {
 public:
  virtual ~MessageReceiver() = default;
  virtual void Begin(std::uint64_t offset) = 0;
  virtual DataReceiver& Header(std::uint64_t offset, const std::uint8_t* nameBegin, const std::uint8_t* nameEnd) = 0;
  virtual void HeaderEnd(std::uint64_t offset) = 0;
  virtual LineReceiver& Body(std::uint64_t offset) = 0;
  virtual void End(std::uint64_t offset) = 0;
};

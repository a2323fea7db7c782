#pragma once
// Multipart bodies (RFC 2046), read and written line by line as they stream:
// nothing is held but the current line's state, so any body size and any
// block size work.
//
// Reading:
// - MultipartBoundaryMaker recognises the boundary lines and reports them,
//   with the offsets that delimit every part, to a MultipartBoundaryReceiver;
//   MultipartMaker turns that into one LineReceiver per part, asked of a
//   MultipartReceiver.
// - MultipartSplitter does both in one for the common case where every part
//   goes to the same LineReceiver; SignatureRemover lets only the first part
//   of what it is given through.
//
//   MultipartSplitter split(partLines, boundary);   // boundary from Content-Type
//   ReadLines(bodyReader, split);
//
// Writing: MultipartWriter writes the boundary lines itself, makes or checks
// the boundary, and refuses a part holding a line that would read as one.
//
// A boundary line is a line that begins with "--" and the boundary (whatever
// follows on it); with "--" after that it closes the body. The line break
// before a boundary line belongs to the boundary, so a part's content ends
// with its last line's text. The preamble and the epilogue go nowhere. Each
// part reaches its receiver as Begin(offset of its first byte), its lines,
// End(offset just after its last byte).
#include <cstdint>
#include <string_view>

#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/streams/LineReceivers.h"
#include "foundation/text/UStringRef.h"

VLT_DECLARE_EXCEPTION(BadMultipartBoundary, DebuggableException);
VLT_DECLARE_EXCEPTION(LineContainsLineBreak, DebuggableException);
VLT_DECLARE_EXCEPTION(PartContainsPartBoundary, DebuggableException);

// A body cut at its boundary lines. For Boundary and CloseBoundary, `start` is
// where the line break before the boundary line begins (the Begin offset for
// a first line) and `end` where the boundary line's own break ends (the End
// offset when the data ends on that line). Every operation does nothing by
// default.
class MultipartBoundaryReceiver {
 public:
  virtual ~MultipartBoundaryReceiver() = default;
  virtual void Begin(std::uint64_t) {}
  virtual void LineText(const std::uint8_t*, const std::uint8_t*) {}
  virtual void LineEnd(std::uint64_t, std::uint64_t) {}
  virtual void Boundary(std::uint64_t, std::uint64_t) {}
  virtual void CloseBoundary(std::uint64_t, std::uint64_t) {}
  virtual void End(std::uint64_t) {}
};

// A body as parts.
class MultipartReceiver {
 public:
  virtual ~MultipartReceiver() = default;
  virtual void Begin(std::uint64_t offset) = 0;
  // The receiver of the part's lines; the caller gives it Begin, the lines, End.
  virtual LineReceiver& Part(std::uint64_t offset) = 0;
  virtual void PartEnd(std::uint64_t offset) = 0;
  virtual void End(std::uint64_t offset) = 0;
};

// "--", the boundary and "--", cut at 80 bytes, and the matching of one line
// against it. Shared by the readers and the writer.
class MultipartDelimiter {
 public:
  static constexpr std::uint32_t Capacity = 80;
  enum Decision : std::uint8_t { Undecided, Ordinary, Boundary, BoundaryNotClose, Close };

  void Load(ByteRange boundary);
  const std::uint8_t* Bytes() const { return bytes_; }
  // "--" and the boundary.
  std::uint32_t OpenLength() const { return openLength_; }
  std::uint32_t Length() const { return length_; }

  void StartLine() {
    matched_ = 0;
    decision_ = Undecided;
  }
  // Takes bytes of the current line while it may still be or is a boundary
  // line; returns the first byte not taken (the rest of an ordinary line).
  const std::uint8_t* Match(const std::uint8_t* begin, const std::uint8_t* end);
  // A line that can no longer be a boundary line (it ended short, or the
  // body's close delimiter was seen).
  void SetOrdinary() { decision_ = Ordinary; }
  Decision LineDecision() const { return decision_; }
  bool IsBoundaryLine() const { return decision_ >= Boundary; }
  // Bytes of an ordinary line that matched the delimiter before it differed.
  std::uint32_t Matched() const { return matched_; }

 private:
  std::uint8_t bytes_[Capacity] = {};
  std::uint32_t length_ = 0;
  std::uint32_t openLength_ = 0;
  std::uint32_t matched_ = 0;
  Decision decision_ = Undecided;
};

class MultipartBoundaryMaker : public LineReceiver {
 public:
  void Load(ByteRange boundary, MultipartBoundaryReceiver& receiver);

  void Begin(std::uint64_t offset) override;
  void LineText(const std::uint8_t* begin, const std::uint8_t* end) override;
  void LineEnd(std::uint64_t start, std::uint64_t end) override;
  void End(std::uint64_t offset) override;

 private:
  void DeliverOrdinaryStart();
  void FinishLine(std::uint64_t breakStart, std::uint64_t lineEnd, bool hasBreak);

  MultipartBoundaryReceiver* receiver_ = nullptr;
  MultipartDelimiter delimiter_;
  bool breakPending_ = false;
  std::uint64_t pendingStart_ = 0;
  std::uint64_t pendingEnd_ = 0;
  bool closed_ = false;
};

class MultipartMaker : public MultipartBoundaryReceiver {
 public:
  MultipartMaker() = default;
  MultipartMaker(const MultipartMaker&) = delete;
  MultipartMaker& operator=(const MultipartMaker&) = delete;

  // Returns the LineReceiver to give the body's lines to.
  LineReceiver& Load(MultipartReceiver& receiver, ByteRange boundary);

  void Begin(std::uint64_t offset) override;
  void LineText(const std::uint8_t* begin, const std::uint8_t* end) override { part_->LineText(begin, end); }
  void LineEnd(std::uint64_t start, std::uint64_t end) override { part_->LineEnd(start, end); }
  void Boundary(std::uint64_t start, std::uint64_t end) override;
  void CloseBoundary(std::uint64_t start, std::uint64_t end) override;
  void End(std::uint64_t offset) override;

 private:
  void EndPart(std::uint64_t offset);

  MultipartReceiver* receiver_ = nullptr;
  bool partOpen_ = false;
  LineReceiver* part_ = &IgnoreLineReceiver::Instance();
  MultipartBoundaryMaker boundaries_;
};

class MultipartSplitter : public LineReceiver {
 public:
  MultipartSplitter() = default;
  MultipartSplitter(LineReceiver& partReceiver, ByteRange boundary) { Load(partReceiver, boundary); }
  void Load(LineReceiver& partReceiver, ByteRange boundary);

  void Begin(std::uint64_t offset) override;
  void LineText(const std::uint8_t* begin, const std::uint8_t* end) override;
  void LineEnd(std::uint64_t start, std::uint64_t end) override;
  void End(std::uint64_t offset) override;

 private:
  enum Position : std::uint8_t { Preamble, InsidePart, AfterClose };

  void DeliverOrdinaryStart();
  void FinishBoundaryLine(std::uint64_t lineEnd);

  MultipartDelimiter delimiter_;
  bool breakPending_ = false;
  std::uint64_t pendingStart_ = 0;
  std::uint64_t pendingEnd_ = 0;
  Position position_ = Preamble;
  LineReceiver* partReceiver_ = &IgnoreLineReceiver::Instance();
  LineReceiver* current_ = &IgnoreLineReceiver::Instance();
};

// Passes the first part it is given (Begin to End) to its target and drops
// everything after, until Rearm.
class SignatureRemover : public LineReceiver {
 public:
  explicit SignatureRemover(LineReceiver& target) : target_(&target) {}
  void Rearm() { passing_ = true; }
  std::uint64_t FirstPartStart() const { return start_; }
  std::uint64_t FirstPartEnd() const { return end_; }

  void Begin(std::uint64_t offset) override;
  void LineText(const std::uint8_t* begin, const std::uint8_t* end) override;
  void LineEnd(std::uint64_t start, std::uint64_t end) override;
  void End(std::uint64_t offset) override;

 private:
  LineReceiver* target_;
  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;
  bool passing_ = true;
};

class MultipartWriter;

// Writes the boundary lines: each is preceded and followed by a line break.
class MultipartBoundaryWriter : public MultipartBoundaryReceiver {
 public:
  void Load(ByteRange boundary, LineReceiver& target);

  void Begin(std::uint64_t offset) override { target_->Begin(offset); }
  void LineText(const std::uint8_t* begin, const std::uint8_t* end) override { target_->LineText(begin, end); }
  void LineEnd(std::uint64_t start, std::uint64_t end) override { target_->LineEnd(start, end); }
  void Boundary(std::uint64_t start, std::uint64_t end) override;
  void CloseBoundary(std::uint64_t start, std::uint64_t end) override;
  void End(std::uint64_t offset) override { target_->End(offset); }

 private:
  LineReceiver* target_ = nullptr;
  MultipartDelimiter delimiter_;
};

// Checks the lines of one part on their way to the boundary writer.
class MultipartPartValidator : public MultipartBoundaryReceiver {
 public:
  void Load(MultipartBoundaryReceiver& target, MultipartWriter* writer) {
    target_ = &target;
    writer_ = writer;
  }

  // LineContainsLineBreak for text holding CR or LF.
  void LineText(const std::uint8_t* begin, const std::uint8_t* end) override;
  void LineEnd(std::uint64_t start, std::uint64_t end) override { target_->LineEnd(start, end); }
  // A line that would read as a boundary: the writer gets a new random
  // boundary, then PartContainsPartBoundary.
  void Boundary(std::uint64_t start, std::uint64_t end) override;
  void CloseBoundary(std::uint64_t start, std::uint64_t end) override;

 private:
  MultipartBoundaryReceiver* target_ = nullptr;
  MultipartWriter* writer_ = nullptr;
};

// Writes a multipart body:
//
//   MultipartWriter parts;                 // a random 32-character boundary
//   WriteHeader(message, "Content-Type", "multipart/mixed; boundary=\"" + boundary + "\"");
//   parts.SetTarget(bodyLines);
//   parts.Begin(0);
//   LineReceiver& part = parts.Part(0);
//   part.Begin(0); part.LineText(...); part.End(0);
//   parts.PartEnd(0);
//   parts.End(0);
//
// Parts are given as lines without a final line end (the break before the
// next boundary line is the writer's). A part line that would read as a
// boundary line throws PartContainsPartBoundary after the writer has chosen a
// new random boundary: the owner writes the body again from the start.
class MultipartWriter : public MultipartReceiver {
 public:
  // The characters of made boundaries, in the order the random bytes index them.
  static constexpr std::string_view Alphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,./:=?";
  static constexpr std::uint32_t MaxBoundaryLength = 70;

  MultipartWriter();
  MultipartWriter(const MultipartWriter&) = delete;
  MultipartWriter& operator=(const MultipartWriter&) = delete;

  // Replaces the boundary with the given text: BadMultipartBoundary unless it
  // is 1 to 70 bytes of digits, letters, SP and ' ( ) + _ , - . / : = ? and
  // does not end in SP. On failure the boundary is unchanged.
  void SetBoundary(UStringRef<UTF8> text);
  // A new boundary: the prefix (if any), then with `makeRandom` a space and up
  // to 32 random characters of the alphabet. Without making, the prefix must
  // be given. Checked as for SetBoundary; DataOverflow when a prefix leaves no
  // room for the random part.
  void MakeBoundary(const UStringRef<UTF8>* prefix, bool makeRandom);
  UStringRef<UTF8> Boundary() const { return UStringRef<UTF8>(boundary_, boundary_ + boundaryLength_); }

  void SetTarget(LineReceiver& target);

  void Begin(std::uint64_t offset) override;
  LineReceiver& Part(std::uint64_t offset) override;
  void PartEnd(std::uint64_t) override {}
  void End(std::uint64_t offset) override;

 private:
  MultipartBoundaryReceiver* target_ = nullptr;
  std::uint8_t boundary_[MultipartDelimiter::Capacity] = {};
  std::uint32_t boundaryLength_ = 0;
  MultipartBoundaryMaker partLines_;
  MultipartPartValidator validator_;
  MultipartBoundaryWriter boundaryWriter_;
};

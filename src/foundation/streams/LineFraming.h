#pragma once
// Lines and messages. LineMaker is the one place where bytes become lines: a
// DataReceiver that finds the terminators (CR LF, lone CR, lone LF) and drives
// a LineReceiver. MessageMaker turns lines into a header section (given to its
// HeaderMaker) and a body. LineFlattener goes back from lines to bytes.
//
//   LineFlattener flat(SpaceText.Begin(), SpaceText.End(), sink);
//   LineMaker lines(flat);
//   lines.ReceiveAll(bytes);     // every line break becomes one space
//
// Offsets are byte counts from the start of the stream (the first byte after
// Begin is offset 0), so receivers can tell exactly which bytes a line, a
// field or a body occupies. The result is the same whether the bytes arrive
// whole or one at a time.
#include <cstdint>

#include "foundation/streams/ByteStreams.h"
#include "foundation/streams/HeaderMaker.h"
#include "foundation/streams/LineReceivers.h"
#include "foundation/text/UStringRef.h"


// Separators and blanks shared by the whole process. They point into constant
// storage and are ready before any code runs.
namespace shared_text_detail {
inline constexpr std::uint8_t kCR[] = {'\r'};
inline constexpr std::uint8_t kLF[] = {'\n'};
inline constexpr std::uint8_t kCRLF[] = {'\r', '\n'};
inline constexpr std::uint8_t kSpace[] = {' '};
}  // namespace shared_text_detail

inline constexpr UStringRef<UTF8> CarriageReturnText{shared_text_detail::kCR, shared_text_detail::kCR + 1};
inline constexpr UStringRef<UTF8> LineFeedText{shared_text_detail::kLF, shared_text_detail::kLF + 1};
inline constexpr UStringRef<UTF8> CRLFText{shared_text_detail::kCRLF, shared_text_detail::kCRLF + 2};
inline constexpr UStringRef<UTF8> SpaceText{shared_text_detail::kSpace, shared_text_detail::kSpace + 1};
// Both pointers null.
inline constexpr UStringRef<UTF8> EmptyText{};

// Splits bytes into lines; CR LF, a lone CR and a lone LF all end a line. A
// terminator is reported only once the byte after it (or End) shows whether a
// CR is followed by an LF, so a CR at the end of one block and an LF at the
// start of the next make one CR LF; LF followed by CR is two terminators.
class LineMaker : public DataReceiver {
 public:
  LineMaker() = default;
  explicit LineMaker(LineReceiver& target) : target_(&target) {}
  void SetTarget(LineReceiver& target) { target_ = &target; }

  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 private:
  LineReceiver* target_ = nullptr;
  std::uint64_t offset_ = 0;
  std::uint8_t pending_ = 0;  // 0, CR or LF
};

// Lines back to bytes: line text as it is, the separator after every line end
// (nothing after an unterminated last line). End drops the target.
class LineFlattener : public LineReceiver {
 public:
  LineFlattener(const std::uint8_t* separatorBegin, const std::uint8_t* separatorEnd, DataReceiver& target)
      : separator_begin_(separatorBegin), separator_end_(separatorEnd), target_(&target) {}
  void SetTarget(DataReceiver& target) { target_ = &target; }

  void Begin(std::uint64_t offset) override;
  void LineText(const std::uint8_t* begin, const std::uint8_t* end) override;
  void LineEnd(std::uint64_t start, std::uint64_t end) override;
  void End(std::uint64_t offset) override;

 private:
  const std::uint8_t* separator_begin_;
  const std::uint8_t* separator_end_;
  DataReceiver* target_;
};

// Header lines up to the first empty line go to the embedded HeaderMaker (and
// from it, field by field, to the target); the lines after it go to the
// LineReceiver the target's Body answers. A stream without an empty line still
// gets a body (Body, Begin, End at the final offset) before the target's End.
class MessageMaker : public LineReceiver {
 public:
  MessageMaker() = default;
  explicit MessageMaker(MessageReceiver& target) : target_(&target) {}
  // Binds the maker to a target; returns it for use as a line receiver.
  LineReceiver& SetReceiver(MessageReceiver& target) {
    target_ = &target;
    return *this;
  }

  void Begin(std::uint64_t offset) override;
  void LineText(const std::uint8_t* begin, const std::uint8_t* end) override;
  void LineEnd(std::uint64_t start, std::uint64_t end) override;
  void End(std::uint64_t offset) override;

 private:
  MessageReceiver* target_ = nullptr;
  HeaderMaker headers_;
  bool line_is_empty_ = true;
  bool in_headers_ = true;
  LineReceiver* current_ = nullptr;
};

// CopyData from the reader into a LineMaker over the line receiver.
void ReadLines(DataReader& reader, LineReceiver& lines);
// ReadLines through a MessageMaker over the message receiver.
void ReadMessage(DataReader& reader, MessageReceiver& message);

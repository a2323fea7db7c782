#include "foundation/streams/LineFraming.h"

IgnoreLineReceiver& IgnoreLineReceiver::Instance() {
  static IgnoreLineReceiver instance;
  return instance;
}

// LineMaker

void LineMaker::Begin() {
  pending_ = 0;
  offset_ = 0;
  target_->Begin(0);
}

void LineMaker::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  const std::uint8_t* p = begin;
  while (p < end) {
    if (pending_ != 0) {
      if (pending_ == '\r' && *p == '\n') {
        target_->LineEnd(offset_, offset_ + 2);
        offset_ += 2;
        ++p;
      } else {
        target_->LineEnd(offset_, offset_ + 1);
        offset_ += 1;
      }
      pending_ = 0;
      continue;
    }
    const std::uint8_t* q = p;
    while (q < end && *q != '\r' && *q != '\n') ++q;
    if (q > p) {
      target_->LineText(p, q);
      offset_ += static_cast<std::uint64_t>(q - p);
    }
    if (q == end) break;
    // Not reported yet: whether a CR is part of CR LF shows only with the
    // next byte, which may come in the next block.
    pending_ = *q;
    p = q + 1;
  }
}

void LineMaker::End() {
  if (pending_ != 0) {
    target_->LineEnd(offset_, offset_ + 1);
    offset_ += 1;
    pending_ = 0;
  }
  target_->End(offset_);
}

// LineFlattener

void LineFlattener::Begin(std::uint64_t) { target_->Begin(); }

void LineFlattener::LineText(const std::uint8_t* begin, const std::uint8_t* end) { target_->ReceiveRange(begin, end); }

void LineFlattener::LineEnd(std::uint64_t, std::uint64_t) { target_->ReceiveRange(separator_begin_, separator_end_); }

void LineFlattener::End(std::uint64_t) {
  target_->End();
  target_ = nullptr;
}

// MessageMaker

void MessageMaker::Begin(std::uint64_t offset) {
  headers_.SetReceiver(*target_);
  current_ = &headers_;
  in_headers_ = true;
  line_is_empty_ = true;
  target_->Begin(offset);
  headers_.Begin(offset);
}

void MessageMaker::LineText(const std::uint8_t* begin, const std::uint8_t* end) {
  current_->LineText(begin, end);
  line_is_empty_ = false;
}

void MessageMaker::LineEnd(std::uint64_t start, std::uint64_t end) {
  if (line_is_empty_ && in_headers_) {
    // The empty line ends the header section and is not passed on.
    headers_.End(start);
    in_headers_ = false;
    current_ = &target_->Body(end);
    current_->Begin(end);
  } else {
    current_->LineEnd(start, end);
  }
  line_is_empty_ = true;
}

void MessageMaker::End(std::uint64_t offset) {
  current_->End(offset);
  if (in_headers_) {
    LineReceiver& body = target_->Body(offset);
    body.Begin(offset);
    body.End(offset);
  }
  target_->End(offset);
}

void ReadLines(DataReader& reader, LineReceiver& lines) {
  LineMaker maker(lines);
  CopyData(reader, maker);
}

void ReadMessage(DataReader& reader, MessageReceiver& message) {
  MessageMaker maker(message);
  ReadLines(reader, maker);
}

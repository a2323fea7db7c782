#include "foundation/streams/HeaderMaker.h"

#include "foundation/streams/ByteStreams.h"

namespace {
inline bool IsBlank(std::uint8_t b) { return b == '\t' || b == ' '; }
inline std::uint8_t AsciiLower(std::uint8_t b) { return (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b + 32) : b; }
const std::uint8_t kSpace = ' ';
}  // namespace

void HeaderMaker::Begin(std::uint64_t offset) {
  name_length_ = 0;
  value_ = &IgnoreDataReceiver::Instance();
  break_start_ = line_start_ = offset;
  field_open_ = false;
  state_ = State::LineStart;
}

void HeaderMaker::LineText(const std::uint8_t* begin, const std::uint8_t* end) {
  const std::uint8_t* p = begin;
  while (p < end) {
    switch (state_) {
      case State::LineStart:
        if (IsBlank(*p)) {
          // Continuation of the current field (or of nothing before the first).
          value_->ReceiveRange(&kSpace, &kSpace + 1);
          state_ = State::SkipBlanks;
          break;
        }
        value_->End();
        value_ = &IgnoreDataReceiver::Instance();
        name_length_ = 0;
        if (field_open_) {
          field_open_ = false;
          receiver_->HeaderEnd(break_start_);
        }
        state_ = State::FieldName;
        break;
      case State::FieldName:
        while (p < end && *p != ':') {
          if (name_length_ < NameCapacity) name_[name_length_++] = AsciiLower(*p);
          ++p;
        }
        if (p == end) return;
        ++p;  // the colon
        if (name_length_ < NameCapacity) {
          value_ = &receiver_->Header(line_start_, name_, name_ + name_length_);
          value_->Begin();
          field_open_ = true;
        }
        state_ = State::SkipBlanks;
        break;
      case State::SkipBlanks:
        while (p < end && IsBlank(*p)) ++p;
        if (p < end) state_ = State::FieldValue;
        break;
      case State::FieldValue:
        value_->ReceiveRange(p, end);
        return;
    }
  }
}

void HeaderMaker::LineEnd(std::uint64_t start, std::uint64_t end) {
  break_start_ = start;
  line_start_ = end;
  state_ = State::LineStart;
}

void HeaderMaker::End(std::uint64_t offset) {
  value_->End();
  if (field_open_) {
    field_open_ = false;
    // Ended right after a line break (the empty line): the field ends where
    // that break begins.
    receiver_->HeaderEnd(offset == line_start_ ? break_start_ : offset);
  }
}

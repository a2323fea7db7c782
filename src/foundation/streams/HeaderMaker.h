#pragma once
// Reads the header section of a MIME-style message, line by line, into fields
// for a MessageReceiver. Names are lower-cased (ASCII) up to the first ':';
// the value starts after the blanks (TAB, SP) behind the colon; a line that
// starts with a blank continues the value with one space followed by that
// line's text after its own leading blanks. Line breaks never reach a value;
// trailing blanks stay.
//
// A name of 48 bytes or more is dropped with its value and continuation
// lines, with no Header or HeaderEnd for it; a line without ':' starts no
// field. Both are results, not errors: nothing here throws of its own.
//
// MessageMaker embeds one; the lines can arrive cut anywhere.
#include <cstdint>

#include "foundation/streams/LineReceivers.h"

class HeaderMaker : public LineReceiver {
 public:
  // The name buffer's size: names of up to 47 bytes are delivered.
  static constexpr std::uint64_t NameCapacity = 48;

  HeaderMaker() = default;
  explicit HeaderMaker(MessageReceiver& receiver) : receiver_(&receiver) {}
  // Sets or replaces the receiver; returns the maker as a line receiver.
  LineReceiver& SetReceiver(MessageReceiver& receiver) {
    receiver_ = &receiver;
    return *this;
  }

  void Begin(std::uint64_t offset) override;
  void LineText(const std::uint8_t* begin, const std::uint8_t* end) override;
  void LineEnd(std::uint64_t start, std::uint64_t end) override;
  void End(std::uint64_t offset) override;

 private:
  enum class State { LineStart, FieldName, SkipBlanks, FieldValue };

  MessageReceiver* receiver_ = nullptr;
  State state_ = State::LineStart;
  std::uint8_t name_[NameCapacity] = {};
  std::uint64_t name_length_ = 0;
  DataReceiver* value_ = nullptr;
  std::uint64_t break_start_ = 0;
  std::uint64_t line_start_ = 0;
  bool field_open_ = false;
};

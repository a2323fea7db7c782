#pragma once
// DataAppender: passes bytes on to another receiver without beginning or
// ending it, so that several sources (files, texts, generated parts) can be
// appended one after another into one stream that its owner begins and ends.
//
//   out.Begin();
//   DataAppender append;
//   append.SetTarget(out);
//   ReadFileInto(header, append);   // Begin and End of the appender do nothing
//   ReadFileInto(body, append);
//   out.End();
#include <cstdint>

#include "foundation/streams/ByteStreams.h"

class DataAppender : public DataReceiver {
 public:
  // No target yet: receiving bytes before SetTarget is a caller's fault and
  // fails the requirement check rather than losing them.
  DataAppender() = default;
  explicit DataAppender(DataReceiver& target) : target_(&target) {}
  // The target is borrowed and must outlive the streams appended to it.
  void SetTarget(DataReceiver& target) { target_ = &target; }

  void Begin() override {}
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override {
    VLT_REQUIRE(target_ != nullptr);
    target_->ReceiveRange(begin, end);
  }
  void End() override {}

 private:
  DataReceiver* target_ = nullptr;
};

#include "foundation/streams/DifferenceData.h"

namespace {
enum Operation : std::uint8_t { Insert = 0x10, Skip = 0x20, Copy = 0x40 };
}  // namespace

void DifferenceMaker::Begin() {
  countBytesExpected_ = 0;
  literalsExpected_ = 0;
  target_->Begin();
}

void DifferenceMaker::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  while (begin < end) {
    if (literalsExpected_ > 0) {
      // Literal bytes go on straight from the block.
      const std::uint64_t available = static_cast<std::uint64_t>(end - begin);
      const std::uint32_t n = available < literalsExpected_ ? static_cast<std::uint32_t>(available) : literalsExpected_;
      target_->Insert(begin, begin + n);
      literalsExpected_ -= n;
      begin += n;
      continue;
    }
    const std::uint8_t byte = *begin++;
    if (countBytesExpected_ == 0) {
      operation_ = byte & 0xF0;
      countBytesExpected_ = byte & 0x0F;
      count_ = 0;
      shift_ = 0;
      if (countBytesExpected_ < 1 || countBytesExpected_ > 4) {
        countBytesExpected_ = 0;
        throw IllFormedDifferenceData();
      }
      continue;
    }
    count_ |= static_cast<std::uint32_t>(byte) << shift_;
    shift_ += 8;
    if (--countBytesExpected_ == 0) Execute();
  }
}

void DifferenceMaker::Execute() {
  switch (operation_) {
    case Insert: literalsExpected_ = count_; break;
    case Skip: target_->Skip(count_); break;
    case Copy: target_->Copy(count_); break;
    default: throw IllFormedDifferenceData();
  }
}

void DifferenceMaker::End() {
  if (countBytesExpected_ != 0 || literalsExpected_ != 0) throw IllFormedDifferenceData();
  target_->End();
}

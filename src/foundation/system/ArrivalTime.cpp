#include "foundation/system/ArrivalTime.h"

namespace {

void PutBigEndian32(ByteCursor& cursor, std::uint32_t value) {
  if (cursor.Remaining() < 4) throw DataTooSmall();
  for (int shift = 24; shift >= 0; shift -= 8) *cursor.current++ = static_cast<std::uint8_t>(value >> shift);
}

std::uint32_t GetBigEndian32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

void ArrivalTimeWriter::Begin() {
  position_ = 0;
  target_->Begin();
  const std::uint8_t version = 0;
  target_->ReceiveRange(&version, &version + 1);
}

void ArrivalTimeWriter::Arrival(std::uint64_t position, std::uint32_t count, std::uint64_t time) {
  if (position != position_) return;
  std::uint8_t record[8];
  ByteCursor out(record, record + sizeof record);
  PutBigEndian32(out, count);
  PutBigEndian32(out, static_cast<std::uint32_t>(time));
  target_->ReceiveRange(record, out.current);
  position_ += count;
}

void ArrivalTimeWriter::End() { target_->End(); }

void ArrivalTimeMaker::Begin() {
  position_ = 0;
  lastTime_ = 0;
  wraps_ = 0;
  recordCursor_ = ByteCursor(record_, record_ + sizeof record_);
  versionSeen_ = false;
  version_ = 0;
  target_->Begin();
}

void ArrivalTimeMaker::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  if (!(begin < end)) return;
  if (!versionSeen_) {
    version_ = *begin++;
    versionSeen_ = true;
  }
  if (version_ != 0) return;
  ByteCursor input = ByteCursor::Input(begin, end);
  while (!input.IsFull()) {
    recordCursor_.AppendFrom(input);
    if (recordCursor_.IsFull()) Deliver();
  }
}

void ArrivalTimeMaker::Deliver() {
  const std::uint32_t count = GetBigEndian32(record_);
  const std::uint32_t time = GetBigEndian32(record_ + 4);
  recordCursor_.current = recordCursor_.begin;
  if (time < lastTime_) ++wraps_;
  lastTime_ = time;
  const std::uint64_t fullTime = (static_cast<std::uint64_t>(wraps_) << 32) | time;
  const std::uint64_t at = position_;
  position_ += count;
  target_->Arrival(at, count, fullTime);
}

void ArrivalTimeMaker::End() { target_->End(); }

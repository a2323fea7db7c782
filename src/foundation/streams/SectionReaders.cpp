#include "foundation/streams/SectionReaders.h"

#include <cstring>
#include <limits>

// --- SectionReader

void SectionReader::Rewind() {
  inner_->Rewind();
  remaining_ = length_;
}

bool SectionReader::AtEnd() { return remaining_ == 0 || inner_->AtEnd(); }

void SectionReader::Read(ByteCursor& cursor) {
  ByteCursor part(cursor.current, cursor.end);
  // A remaining count of 2^32 - 1 or more leaves the read uncut.
  if (remaining_ < std::numeric_limits<std::uint32_t>::max() && part.Remaining() > remaining_) {
    part.end = part.current + remaining_;
  }
  inner_->Read(part);
  const std::uint64_t got = part.Used();
  remaining_ = got < remaining_ ? remaining_ - got : 0;
  cursor.current += got;
}

// --- PushBackDataReader

PushBackDataReader::PushBackDataReader(DataReader& inner) : queue_(storage_, storage_ + Capacity), inner_(&inner) {}

void PushBackDataReader::PushBack(const std::uint8_t* begin, const std::uint8_t* end) {
  const std::uint64_t n = begin < end ? static_cast<std::uint64_t>(end - begin) : 0;
  if (n > queue_.Remaining()) throw PushBackBufferOverflow();
  if (n) std::memcpy(queue_.current, begin, n);
  queue_.current += n;
}

void PushBackDataReader::Rewind() {
  inner_->Rewind();
  queue_.current = queue_.begin;
}

bool PushBackDataReader::HasData() { return queue_.Used() > 0 || inner_->HasData(); }

void PushBackDataReader::TakeQueued(std::uint8_t* out, std::uint64_t n) {
  std::memcpy(out, queue_.begin, n);
  const std::uint64_t rest = queue_.Used() - n;
  std::memmove(queue_.begin, queue_.begin + n, rest);
  queue_.current = queue_.begin + rest;
}

void PushBackDataReader::Read(ByteCursor& cursor) {
  const std::uint64_t queued = queue_.Used();
  if (queued == 0) {
    inner_->Read(cursor);
    return;
  }
  const std::uint64_t room = cursor.Remaining();
  if (queued >= room) {
    TakeQueued(cursor.current, room);
    cursor.current += room;
    return;
  }
  TakeQueued(cursor.current, queued);
  cursor.current += queued;
  inner_->Read(cursor);
}

void PushBackDataReader::ReadExactly(std::uint8_t* begin, std::uint8_t* end) {
  const std::uint64_t want = begin < end ? static_cast<std::uint64_t>(end - begin) : 0;
  const std::uint64_t queued = queue_.Used();
  if (queued == 0) {
    inner_->ReadExactly(begin, end);
    return;
  }
  if (queued >= want) {
    TakeQueued(begin, want);
    return;
  }
  TakeQueued(begin, queued);
  inner_->ReadExactly(begin + queued, end);
}

// --- BufferFiller

void BufferFiller::Begin() {
  if (target_ != nullptr) target_->current = target_->begin;
}

void BufferFiller::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  if (target_ == nullptr || filter_ == nullptr) throw NullBufferFiller();
  ApplyDataFilter(*filter_, begin, end, *target_);
}

void BufferFiller::End() {
  target_ = nullptr;
  filter_ = nullptr;
}

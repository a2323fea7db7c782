#pragma once
// In-memory byte streams for tests of readers, receivers and codecs.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/streams/ByteStreams.h"

namespace testsupport {

inline const std::uint8_t* BytesOf(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Hands out its bytes at most `step` at a time, so readers on top of it must
// cope with short reads. Counts how many bytes were taken.
class MemoryReader : public DataReader {
 public:
  explicit MemoryReader(std::string data, std::size_t step = SIZE_MAX) : data_(std::move(data)), step_(step) {}
  void Rewind() override { pos_ = 0; }
  bool AtEnd() override { return pos_ >= data_.size(); }
  void Read(ByteCursor& cursor) override {
    const std::size_t n = std::min({step_, data_.size() - pos_, static_cast<std::size_t>(cursor.Remaining())});
    std::copy(data_.begin() + pos_, data_.begin() + pos_ + n, cursor.current);
    cursor.current += n;
    pos_ += n;
  }
  std::size_t Position() const { return pos_; }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// Feeds a whole stream to a receiver in blocks of `block` bytes (Begin, the
// blocks, End).
inline void FeedInBlocks(DataReceiver& receiver, std::string_view data, std::size_t block) {
  receiver.Begin();
  for (std::size_t at = 0; at < data.size(); at += block) {
    const std::size_t n = std::min(block, data.size() - at);
    receiver.ReceiveRange(BytesOf(data) + at, BytesOf(data) + at + n);
  }
  receiver.End();
}

}  // namespace testsupport

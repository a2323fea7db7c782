#pragma once
// ConstDataReader: bytes already in memory, read through the DataReader
// interface, so that every parser and filter that takes a reader can take a
// body held in a string, a database blob or a certificate.
//
//   const std::string body = ...;
//   ConstDataReader reader(ByteRange(body));
//   ParseSomething(reader);
//
// The reader borrows the bytes: they must stay alive and unchanged while it
// is used. It owns nothing.
#include <cstdint>

#include "foundation/streams/ByteStreams.h"

class ConstDataReader : public DataReader {
 public:
  explicit ConstDataReader(ByteRange bytes) : current_(bytes.begin), end_(bytes.end), start_(bytes.begin) {}
  ConstDataReader(const std::uint8_t* begin, const std::uint8_t* end) : ConstDataReader(ByteRange(begin, end)) {}

  void Rewind() override { current_ = start_; }
  bool AtEnd() override { return !(current_ < end_); }
  // Copies what fits of the rest into the cursor's free space.
  void Read(ByteCursor& cursor) override;
  // All of [begin, end) or NoMoreData, in which case nothing is consumed and
  // the caller may retry with less.
  void ReadExactly(std::uint8_t* begin, std::uint8_t* end) override;

 private:
  const std::uint8_t* current_;
  const std::uint8_t* end_;
  const std::uint8_t* start_;
};

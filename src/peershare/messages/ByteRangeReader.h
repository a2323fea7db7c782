#pragma once
// ByteRangeReader: a DataReader over bytes it does not own; reading past the
// end fails with NoMoreData through DataReader::ReadExactly. The bytes must
// outlive the reader.
#include "foundation/streams/ByteStreams.h"

class ByteRangeReader : public DataReader {
 public:
  explicit ByteRangeReader(ByteRange bytes) : cursor_(ByteCursor::Input(bytes.begin, bytes.end)) {}
  bool AtEnd() override { return cursor_.Remaining() == 0; }
  void Read(ByteCursor& out) override { out.AppendFrom(cursor_); }
  std::uint64_t Remaining() const { return cursor_.Remaining(); }

 private:
  ByteCursor cursor_;
};

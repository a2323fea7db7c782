#pragma once
// Readers that wrap another DataReader, and the receiver that fills a fixed
// buffer.
//
// - SectionReader limits a reader to a number of bytes, so one stream can be
//   read as consecutive sections.
// - PushBackDataReader lets a caller read ahead and give bytes back (to peek
//   at a marker); up to 1,024 bytes can wait to be read again.
// - BufferFiller pours a byte stream through a filter into a fixed buffer,
//   dropping what does not fit.
//
//   PushBackDataReader in(body);
//   std::uint8_t magic[8];
//   in.ReadExactly(magic, magic + 8);
//   if (!IsArchive(magic)) in.PushBack(magic, magic + 8);   // read again by the next reader
#include <cstdint>

#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"

// More bytes pushed back than the push-back storage has room for.
VLT_DECLARE_EXCEPTION(PushBackBufferOverflow, DebuggableException);
// A BufferFiller was used without its target or its filter.
VLT_DECLARE_EXCEPTION(NullBufferFiller, DebuggableException);

class SectionReader : public DataReader {
 public:
  SectionReader(DataReader& inner, std::uint64_t length) : length_(length), remaining_(length), inner_(&inner) {}

  // Rewinds the inner reader and starts the section again.
  void Rewind() override;
  bool AtEnd() override;
  void Read(ByteCursor& cursor) override;

  std::uint64_t Remaining() const { return remaining_; }

 private:
  std::uint64_t length_;
  std::uint64_t remaining_;
  DataReader* inner_;
};

class PushBackDataReader : public DataReader {
 public:
  static constexpr std::size_t Capacity = 1024;

  explicit PushBackDataReader(DataReader& inner);

  // Queues bytes to be read again, after any already queued, so bytes pushed
  // back in the order they were read come out in that order. More than the
  // free room throws PushBackBufferOverflow and queues nothing.
  void PushBack(const std::uint8_t* begin, const std::uint8_t* end);

  // Rewinds the inner reader and drops the queued bytes.
  void Rewind() override;
  bool AtEnd() override { return !HasData(); }
  bool HasData() override;
  void Read(ByteCursor& cursor) override;
  void ReadExactly(std::uint8_t* begin, std::uint8_t* end) override;

 private:
  // Takes n queued bytes from the front into out.
  void TakeQueued(std::uint8_t* out, std::uint64_t n);

  ByteCursor queue_;  // [begin, current) waits to be read again
  std::uint8_t storage_[Capacity];
  DataReader* inner_;
};

class BufferFiller : public DataReceiver {
 public:
  BufferFiller() = default;
  void SetTarget(ByteCursor* target) { target_ = target; }
  void SetFilter(DataFilter* filter) { filter_ = filter; }

  // Returns the target's current position to its begin.
  void Begin() override;
  // One filter pass of the block into the target; what does not fit is
  // dropped by the filter's rules.
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  // Forgets target and filter: set them again for another stream.
  void End() override;

 private:
  ByteCursor* target_ = nullptr;
  DataFilter* filter_ = nullptr;
};

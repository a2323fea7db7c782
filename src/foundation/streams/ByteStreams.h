#pragma once
// Byte streams: every byte that moves through the relay is pushed into a
// DataReceiver, pulled from a DataReader, or turned into other bytes by a
// DataFilter that a DataFilterer places in front of a receiver. Line framing,
// codecs, serialization, digests, file sinks and HTTP bodies are all built as
// implementations of these three interfaces.
//
//   StringReceiver sink(&out);
//   HexEncoder hex;                       // any DataFilter
//   FilterInto(sink, begin, end, hex);    // Begin, the bytes, End
//
// Every pointer a stream object holds (target string, inner receiver, filter,
// writer) is borrowed: its owner keeps it alive for the whole stream.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"

// A reader ended before the requested range was filled.
VLT_DECLARE_EXCEPTION(NoMoreData, DebuggableException);
// A filter or encoder found no room in its output for a byte it must write.
VLT_DECLARE_EXCEPTION(DataOverflow, DebuggableException);
// A filter neither consumed input nor produced output in a pass, and would
// spin for ever: a fault in the filter, not in the data.
VLT_DECLARE_EXCEPTION(DataFilterMadeNoProgress, DebuggableException);

struct ByteCursor;

// Two byte pointers; empty when begin is not below end.
struct ByteRange {
  const std::uint8_t* begin = nullptr;
  const std::uint8_t* end = nullptr;

  ByteRange() = default;
  ByteRange(const std::uint8_t* b, const std::uint8_t* e) : begin(b), end(e) {}
  ByteRange(const void* b, const void* e)
      : begin(static_cast<const std::uint8_t*>(b)), end(static_cast<const std::uint8_t*>(e)) {}
  explicit ByteRange(std::string_view s)
      : ByteRange(s.data(), s.data() + s.size()) {}

  std::uint64_t Length() const { return begin < end ? static_cast<std::uint64_t>(end - begin) : 0; }
  bool IsEmpty() const { return !(begin < end); }

  // Copies min(length, free space) bytes to destination.current; advances
  // both this range's begin and the destination.
  void CopyTo(ByteCursor& destination);
};

// Three byte pointers. For an output (a reader's or a filter's), [current, end)
// is the free space still to fill and [begin, current) what was written; for a
// filter's input, [current, end) is what is still to be consumed. Filling a
// cursor advances current and never moves end or begin.
struct ByteCursor {
  std::uint8_t* current = nullptr;
  std::uint8_t* end = nullptr;
  std::uint8_t* begin = nullptr;

  ByteCursor() = default;
  // An output cursor over [b, e), empty so far.
  ByteCursor(std::uint8_t* b, std::uint8_t* e) : current(b), end(e), begin(b) {}
  // The three pointers in field order. An input cursor may be made over
  // constant bytes this way too; input cursors are only read through.
  ByteCursor(const std::uint8_t* c, const std::uint8_t* e, const std::uint8_t* b)
      : current(const_cast<std::uint8_t*>(c)), end(const_cast<std::uint8_t*>(e)), begin(const_cast<std::uint8_t*>(b)) {}
  // An input cursor over constant bytes. Input cursors are only read through.
  static ByteCursor Input(const void* b, const void* e) {
    auto* p = static_cast<std::uint8_t*>(const_cast<void*>(b));
    auto* q = static_cast<std::uint8_t*>(const_cast<void*>(e));
    return ByteCursor(p, q);
  }

  // Free space of an output, or unconsumed bytes of an input.
  std::uint64_t Remaining() const { return current < end ? static_cast<std::uint64_t>(end - current) : 0; }
  bool IsFull() const { return !(current < end); }
  // Bytes written (or consumed) so far.
  std::uint64_t Used() const { return static_cast<std::uint64_t>(current - begin); }

  // Copies as many bytes as fit from the source's unconsumed input to this
  // cursor's current position, advancing both.
  void AppendFrom(ByteCursor& source);
  // Writes one byte; DataOverflow when the cursor is full.
  void Put(std::uint8_t byte) {
    if (current >= end) throw DataOverflow();
    *current++ = byte;
  }
};

// A growable buffer that starts on the caller's storage and moves to an owned
// block when it needs more room. Not copyable.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // All cursors at the caller's storage; nothing owned.
  void SetFromBuffer(std::uint8_t* begin, std::uint8_t* end);
  // As SetFromBuffer; when the storage holds fewer than size bytes, an owned
  // block of exactly size bytes is used instead.
  void SetOwnedBuffer(std::uint8_t* begin, std::uint8_t* end, std::uint64_t size);
  // Ensures room for n bytes in all: a smaller storage is replaced by an owned
  // block of max(2 x old size, n) bytes holding the bytes written so far.
  void Reserve(std::uint64_t n);
  // Removes n bytes from the front of the written part.
  void DropFront(std::uint64_t n);

  ByteCursor& Cursor() { return cursor_; }
  const std::uint8_t* Data() const { return cursor_.begin; }
  std::uint64_t Size() const { return cursor_.Used(); }
  std::uint64_t StorageSize() const { return static_cast<std::uint64_t>(storage_end_ - storage_begin_); }
  bool IsOwned() const { return owned_begin_ != nullptr; }

 private:
  void FreeOwned();

  ByteCursor cursor_;
  std::uint8_t* owned_begin_ = nullptr;
  std::uint8_t* owned_end_ = nullptr;
  std::uint8_t* storage_begin_ = nullptr;
  std::uint8_t* storage_end_ = nullptr;
};

// The bare push interface: bytes without a Begin or an End.
class DataWriter {
 public:
  virtual void Receive(const std::uint8_t* begin, const std::uint8_t* end) = 0;

 protected:
  // Writers are never deleted through this interface.
  ~DataWriter() = default;
};

// Byte sink. Calling order: Begin once, ReceiveRange any number of times (with
// ranges of any length, empty ones included; a logical unit such as a line or
// a CR LF pair may be split across calls), End once. Receivers reset their
// state at Begin, so one object can take several streams in turn.
class DataReceiver : public DataWriter {
 public:
  void Receive(const std::uint8_t* begin, const std::uint8_t* end) override { ReceiveRange(begin, end); }
  virtual ~DataReceiver() = default;
  virtual void Begin() {}
  virtual void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) = 0;
  virtual void End() {}

  // Begin, one ReceiveRange, End.
  void ReceiveAll(const std::uint8_t* begin, const std::uint8_t* end) {
    Begin();
    ReceiveRange(begin, end);
    End();
  }
  void ReceiveAll(std::string_view bytes) {
    auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
    ReceiveAll(b, b + bytes.size());
  }
};

// Byte source. Callers loop on HasData and Read; AtEnd turns true once no more
// bytes will come.
class DataReader {
 public:
  virtual ~DataReader() = default;
  // Starts the data again where the reader can; others do nothing.
  virtual void Rewind() {}
  virtual bool AtEnd() = 0;
  virtual bool HasData() { return !AtEnd(); }
  // Fills bytes at cursor.current (possibly fewer than the free space).
  virtual void Read(ByteCursor& cursor) = 0;
  // Fills [begin, end) completely or throws NoMoreData; bytes read before the
  // reader ended stay in the range.
  virtual void ReadExactly(std::uint8_t* begin, std::uint8_t* end);
};

// Byte transformation. Filter consumes from input and writes to output,
// advancing both, and must consume or produce something on every call. A
// filter that keeps bytes back overrides CanEnd (false while it holds some)
// and Finish (writes them).
class DataFilter {
 public:
  virtual ~DataFilter() = default;
  // The base copies as many bytes as fit.
  virtual void Filter(ByteCursor& input, ByteCursor& output) { output.AppendFrom(input); }
  virtual bool CanEnd() { return true; }
  virtual void Finish(ByteCursor& /*output*/) {}
};

// Receiver that runs its bytes through a filter into another receiver, in
// passes over a 1,024-byte stack buffer. Both are borrowed.
class DataFilterer : public DataReceiver {
 public:
  static constexpr std::size_t PassSize = 1024;

  DataFilterer(DataReceiver& output, DataFilter& filter) : output_(&output), filter_(&filter) {}

  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 private:
  DataReceiver* output_;
  DataFilter* filter_;
};

// Discards everything; one shared instance serves every caller.
class IgnoreDataReceiver : public DataReceiver {
 public:
  static IgnoreDataReceiver& Instance();
  void ReceiveRange(const std::uint8_t*, const std::uint8_t*) override {}
};

// Collects a stream into a string, which Begin empties.
class StringReceiver : public DataReceiver {
 public:
  StringReceiver() = default;
  explicit StringReceiver(std::string* target) : target_(target) {}
  void SetTarget(std::string* target) { target_ = target; }

  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;

 private:
  std::string* target_ = nullptr;
};

// Appends a stream to a string's present content. End drops the target, so a
// second stream needs SetTarget again.
class StringAppender : public DataReceiver {
 public:
  StringAppender() = default;
  explicit StringAppender(std::string* target) : target_(target) {}
  void SetTarget(std::string* target) { target_ = target; }

  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override { target_ = nullptr; }

 private:
  std::string* target_ = nullptr;
};

// Appends a stream to a byte vector. End drops the target.
class VectorAppender : public DataReceiver {
 public:
  VectorAppender() = default;
  explicit VectorAppender(std::vector<std::uint8_t>* target) : target_(target) {}
  void SetTarget(std::vector<std::uint8_t>* target) { target_ = target; }

  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override { target_ = nullptr; }

 private:
  std::vector<std::uint8_t>* target_ = nullptr;
};

// Hands a stream's bytes to a bare writer (a file writer, for instance).
class FileDataReceiver : public DataReceiver {
 public:
  explicit FileDataReceiver(DataWriter& writer) : writer_(&writer) {}
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override {
    writer_->Receive(begin, end);
  }

 private:
  DataWriter* writer_;
};

// A reader without data; the shared instance is the empty body of requests.
class EmptyDataReader : public DataReader {
 public:
  static EmptyDataReader& Instance();
  bool AtEnd() override { return true; }
  void Read(ByteCursor&) override {}
};

// ReceiveRange for each range in order (no Begin or End).
void ReceiveRanges(DataReceiver& receiver, std::span<const ByteRange> ranges);
// The same between Begin and End.
void ReceiveAllRanges(DataReceiver& receiver, std::span<const ByteRange> ranges);

// Begin; Read into a 4,096-byte buffer and ReceiveRange what came while the
// reader HasData; End. Exceptions pass through without End.
void CopyData(DataReader& reader, DataReceiver& receiver);
[[nodiscard]] std::string ReadAllAsStdString(DataReader& reader);
// The reader's bytes taken as UTF-8 text (not validated).
[[nodiscard]] CopiedUString<UTF8> ReadAllAsUString(DataReader& reader);

// One Filter call over [begin, end) into output; nothing for an empty input.
void ApplyDataFilter(DataFilter& filter, const std::uint8_t* begin, const std::uint8_t* end, ByteCursor& output);
// One Filter call when input and output are both non-empty; the output
// position is not reported back.
void ApplyDataFilter(DataFilter& filter, const std::uint8_t* begin, const std::uint8_t* end,
                     std::uint8_t* outputBegin, std::uint8_t* outputEnd);
void ApplyDataFilter(DataFilter& filter, ByteCursor& input, std::uint8_t* outputBegin, std::uint8_t* outputEnd);

// ReceiveAll of [begin, end) through a DataFilterer over receiver and filter.
void FilterInto(DataReceiver& receiver, const std::uint8_t* begin, const std::uint8_t* end, DataFilter& filter);
void FilterRangesInto(DataReceiver& receiver, std::span<const ByteRange> ranges, DataFilter& filter);
[[nodiscard]] std::string FilterToStdString(const std::uint8_t* begin, const std::uint8_t* end, DataFilter& filter);
[[nodiscard]] CopiedUString<UTF8> FilterToUString(const std::uint8_t* begin, const std::uint8_t* end,
                                                  DataFilter& filter);

// Sum of the lengths; empty ranges count 0.
std::uint64_t TotalLength(std::span<const ByteRange> ranges);
// Copies the ranges one after another into [begin, end), each cut to the room
// left; returns the position after the last byte written.
std::uint8_t* GatherRanges(std::uint8_t* begin, std::uint8_t* end, std::span<const ByteRange> ranges);
// The same into a cursor, advancing it.
void AppendRanges(ByteCursor& cursor, std::span<const ByteRange> ranges);
// The ranges joined into one string.
[[nodiscard]] std::string JoinRanges(std::span<const ByteRange> ranges);

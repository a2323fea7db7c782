#include "foundation/streams/ByteStreams.h"

#include <algorithm>
#include <cstring>

#include "foundation/text/TextReceivers.h"

void ByteRange::CopyTo(ByteCursor& destination) {
  const std::uint64_t n = std::min(Length(), destination.Remaining());
  if (n == 0) return;
  std::memcpy(destination.current, begin, n);
  destination.current += n;
  begin += n;
}

void ByteCursor::AppendFrom(ByteCursor& source) {
  const std::uint64_t n = std::min(Remaining(), source.Remaining());
  if (n == 0) return;
  std::memmove(current, source.current, n);
  current += n;
  source.current += n;
}

// ByteBuffer

ByteBuffer::~ByteBuffer() { FreeOwned(); }

void ByteBuffer::FreeOwned() {
  delete[] owned_begin_;
  owned_begin_ = owned_end_ = nullptr;
}

void ByteBuffer::SetFromBuffer(std::uint8_t* begin, std::uint8_t* end) {
  FreeOwned();
  storage_begin_ = begin;
  storage_end_ = end;
  cursor_ = ByteCursor(begin, end);
}

void ByteBuffer::SetOwnedBuffer(std::uint8_t* begin, std::uint8_t* end, std::uint64_t size) {
  if (static_cast<std::uint64_t>(end - begin) >= size) {
    SetFromBuffer(begin, end);
    return;
  }
  auto* block = new std::uint8_t[size];
  FreeOwned();
  owned_begin_ = block;
  owned_end_ = block + size;
  storage_begin_ = owned_begin_;
  storage_end_ = owned_end_;
  cursor_ = ByteCursor(storage_begin_, storage_end_);
}

void ByteBuffer::Reserve(std::uint64_t n) {
  const std::uint64_t old = StorageSize();
  if (n <= old) return;
  const std::uint64_t size = std::max(2 * old, n);
  auto* block = new std::uint8_t[size];
  const std::uint64_t written = cursor_.Used();
  if (written != 0) std::memcpy(block, cursor_.begin, written);
  FreeOwned();
  owned_begin_ = block;
  owned_end_ = block + size;
  storage_begin_ = owned_begin_;
  storage_end_ = owned_end_;
  cursor_ = ByteCursor(storage_begin_, storage_end_);
  cursor_.current += written;
}

void ByteBuffer::DropFront(std::uint64_t n) {
  if (n == 0) return;
  const std::uint64_t written = cursor_.Used();
  if (n > written) n = written;
  std::memmove(cursor_.begin, cursor_.begin + n, written - n);
  cursor_.current -= n;
}

// DataReader

void DataReader::ReadExactly(std::uint8_t* begin, std::uint8_t* end) {
  ByteCursor cursor(begin, end);
  for (;;) {
    if (!HasData()) {
      if (cursor.IsFull()) return;
      throw NoMoreData();
    }
    if (cursor.IsFull()) return;
    Read(cursor);
  }
}

// DataFilterer

namespace {

// A filter that neither consumes nor produces would spin for ever; that is a
// fault in the filter, not in the data, so it is reported as one.
[[noreturn]] void FilterMadeNoProgress() { throw DataFilterMadeNoProgress(); }

}  // namespace

void DataFilterer::Begin() { output_->Begin(); }

void DataFilterer::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  if (!(begin < end)) return;
  ByteCursor input = ByteCursor::Input(begin, end);
  std::uint8_t buffer[PassSize];
  while (!input.IsFull()) {
    ByteCursor output(buffer, buffer + PassSize);
    const std::uint8_t* before = input.current;
    filter_->Filter(input, output);
    if (input.current == before && output.current == buffer) FilterMadeNoProgress();
    output_->ReceiveRange(buffer, output.current);
  }
}

void DataFilterer::End() {
  while (!filter_->CanEnd()) {
    std::uint8_t buffer[PassSize];
    ByteCursor output(buffer, buffer + PassSize);
    filter_->Finish(output);
    if (output.current == buffer && !filter_->CanEnd()) FilterMadeNoProgress();
    output_->ReceiveRange(buffer, output.current);
  }
  output_->End();
}

// Simple receivers and readers

IgnoreDataReceiver& IgnoreDataReceiver::Instance() {
  static IgnoreDataReceiver instance;
  return instance;
}

void StringReceiver::Begin() { target_->clear(); }

void StringReceiver::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  if (begin < end) target_->append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
}

void StringAppender::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  if (begin < end) target_->append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
}

void VectorAppender::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  if (begin < end) target_->insert(target_->end(), begin, end);
}

EmptyDataReader& EmptyDataReader::Instance() {
  static EmptyDataReader instance;
  return instance;
}

// Utility functions

void ReceiveRanges(DataReceiver& receiver, std::span<const ByteRange> ranges) {
  for (const ByteRange& r : ranges) receiver.ReceiveRange(r.begin, r.end);
}

void ReceiveAllRanges(DataReceiver& receiver, std::span<const ByteRange> ranges) {
  receiver.Begin();
  ReceiveRanges(receiver, ranges);
  receiver.End();
}

void CopyData(DataReader& reader, DataReceiver& receiver) {
  std::uint8_t buffer[4096];
  receiver.Begin();
  while (reader.HasData()) {
    ByteCursor cursor(buffer, buffer + sizeof buffer);
    reader.Read(cursor);
    receiver.ReceiveRange(buffer, cursor.current);
  }
  receiver.End();
}

std::string ReadAllAsStdString(DataReader& reader) {
  std::string result;
  StringReceiver sink(&result);
  CopyData(reader, sink);
  return result;
}

CopiedUString<UTF8> ReadAllAsUString(DataReader& reader) {
  CopiedUString<UTF8> result;
  UStringReceiver<CopiedUString<UTF8>> text(result);
  TextEncodingDataLabeller<UTF8> bytes(text);
  CopyData(reader, bytes);
  return result;
}

void ApplyDataFilter(DataFilter& filter, const std::uint8_t* begin, const std::uint8_t* end, ByteCursor& output) {
  if (!(begin < end)) return;
  ByteCursor input = ByteCursor::Input(begin, end);
  filter.Filter(input, output);
}

void ApplyDataFilter(DataFilter& filter, const std::uint8_t* begin, const std::uint8_t* end,
                     std::uint8_t* outputBegin, std::uint8_t* outputEnd) {
  if (!(begin < end) || !(outputBegin < outputEnd)) return;
  ByteCursor input = ByteCursor::Input(begin, end);
  ByteCursor output(outputBegin, outputEnd);
  filter.Filter(input, output);
}

void ApplyDataFilter(DataFilter& filter, ByteCursor& input, std::uint8_t* outputBegin, std::uint8_t* outputEnd) {
  if (input.IsFull() || !(outputBegin < outputEnd)) return;
  ByteCursor output(outputBegin, outputEnd);
  filter.Filter(input, output);
}

void FilterInto(DataReceiver& receiver, const std::uint8_t* begin, const std::uint8_t* end, DataFilter& filter) {
  DataFilterer filterer(receiver, filter);
  filterer.ReceiveAll(begin, end);
}

void FilterRangesInto(DataReceiver& receiver, std::span<const ByteRange> ranges, DataFilter& filter) {
  DataFilterer filterer(receiver, filter);
  ReceiveAllRanges(filterer, ranges);
}

std::string FilterToStdString(const std::uint8_t* begin, const std::uint8_t* end, DataFilter& filter) {
  std::string result;
  StringReceiver sink(&result);
  FilterInto(sink, begin, end, filter);
  return result;
}

CopiedUString<UTF8> FilterToUString(const std::uint8_t* begin, const std::uint8_t* end, DataFilter& filter) {
  CopiedUString<UTF8> result;
  UStringReceiver<CopiedUString<UTF8>> text(result);
  TextEncodingDataLabeller<UTF8> bytes(text);
  FilterInto(bytes, begin, end, filter);
  return result;
}

std::uint64_t TotalLength(std::span<const ByteRange> ranges) {
  std::uint64_t total = 0;
  for (const ByteRange& r : ranges) total += r.Length();
  return total;
}

std::uint8_t* GatherRanges(std::uint8_t* begin, std::uint8_t* end, std::span<const ByteRange> ranges) {
  ByteCursor cursor(begin, end);
  AppendRanges(cursor, ranges);
  return cursor.current;
}

void AppendRanges(ByteCursor& cursor, std::span<const ByteRange> ranges) {
  for (ByteRange r : ranges) r.CopyTo(cursor);
}

std::string JoinRanges(std::span<const ByteRange> ranges) {
  std::string result(TotalLength(ranges), '\0');
  auto* b = reinterpret_cast<std::uint8_t*>(result.data());
  GatherRanges(b, b + result.size(), ranges);
  return result;
}

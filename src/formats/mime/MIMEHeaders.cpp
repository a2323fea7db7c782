#include "formats/mime/MIMEHeaders.h"

#include "foundation/text/LocaleText.h"

namespace {

const std::uint8_t kTab[] = {'\t'};
const std::uint8_t kColonSpace[] = {':', ' '};

void SendValue(DataReceiver& value, std::span<const ByteRange> ranges) {
  value.Begin();
  ReceiveRanges(value, ranges);
  value.End();
}

void SendFilteredValue(DataReceiver& value, std::span<const ByteRange> ranges, DataFilter& filter) {
  DataFilterer filterer(value, filter);
  filterer.Begin();
  ReceiveRanges(filterer, ranges);
  filterer.End();
}

}  // namespace

IgnoreMessageReceiver& IgnoreMessageReceiver::Instance() {
  static IgnoreMessageReceiver instance;
  return instance;
}

void HeaderLineWriter::LineEnd(std::uint64_t start, std::uint64_t end) {
  target_->LineEnd(start, end);
  target_->LineText(kTab, kTab + 1);
}

void MessageWriter::Begin(std::uint64_t offset) { target_->Begin(offset); }

DataReceiver& MessageWriter::Header(std::uint64_t, const std::uint8_t* nameBegin, const std::uint8_t* nameEnd) {
  target_->LineText(nameBegin, nameEnd);
  target_->LineText(kColonSpace, kColonSpace + 2);
  headerLines_.SetTarget(*target_);
  values_.SetTarget(headerLines_);
  return values_;
}

void MessageWriter::HeaderEnd(std::uint64_t offset) { target_->LineEnd(offset, offset); }

LineReceiver& MessageWriter::Body(std::uint64_t offset) {
  // The empty line that ends the header section.
  target_->LineEnd(offset, offset);
  body_.SetTarget(*target_);
  return body_;
}

void MessageWriter::End(std::uint64_t offset) { target_->End(offset); }

void WriteHeader(MessageReceiver& receiver, ByteRange name, ByteRange value, std::uint64_t start, std::uint64_t end) {
  WriteHeader(receiver, name, std::span<const ByteRange>(&value, 1), start, end);
}

void WriteHeader(MessageReceiver& receiver, ByteRange name, std::span<const ByteRange> value, std::uint64_t start,
                 std::uint64_t end) {
  SendValue(receiver.Header(start, name.begin, name.end), value);
  receiver.HeaderEnd(end);
}

void WriteHeader(MessageReceiver& receiver, ByteRange name, ByteRange value, DataFilter& filter, std::uint64_t start,
                 std::uint64_t end) {
  WriteHeader(receiver, name, std::span<const ByteRange>(&value, 1), filter, start, end);
}

void WriteHeader(MessageReceiver& receiver, ByteRange name, std::span<const ByteRange> value, DataFilter& filter,
                 std::uint64_t start, std::uint64_t end) {
  SendFilteredValue(receiver.Header(start, name.begin, name.end), value, filter);
  receiver.HeaderEnd(end);
}

void WriteHeader(MessageReceiver& receiver, const char* name, UStringRef<UTF8> value) {
  const CopiedUString<Local8Bit> local = UTF8ToLocal8Bit(value);
  WriteHeader(receiver, ByteRange(std::string_view(name)), ByteRange(local.Begin(), local.End()));
}

void WriteHeader(MessageReceiver& receiver, const char* name, UStringRef<UTF8> value, DataFilter& filter) {
  const CopiedUString<Local8Bit> local = UTF8ToLocal8Bit(value);
  WriteHeader(receiver, ByteRange(std::string_view(name)), ByteRange(local.Begin(), local.End()), filter);
}

void WriteEmptyBody(MessageReceiver& receiver, std::uint64_t offset) {
  LineReceiver& body = receiver.Body(offset);
  body.Begin(offset);
  body.End(offset);
}

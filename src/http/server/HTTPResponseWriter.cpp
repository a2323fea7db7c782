/*
 * Serialises a response as HTTP/1.1 bytes onto a borrowed sink. Head lines go straight to the
 * output, while body bytes pass through a tee that feeds both an appender on that output and a
 * byte counter. A chunked body enters one stage earlier, at the chunker, whose framed output goes
 * into the same tee. Calls must run SetOutput, Status, Header, EndOfHeaders, body, End, because
 * the framing is settled by the headers seen before EndOfHeaders.
 */
#include "http/server/HTTPResponseWriter.h"

#include <cstring>

#include "foundation/streams/LineFraming.h"
#include "foundation/numbers/Numerals.h"
#include "http/server/HTTPResponse.h"
#include "platform/net/HTTPReasonPhrases.h"

HTTPResponseReceiver& DefaultHTTPResponseReceiver() {
  static HTTPResponseReceiver instance;
  return instance;
}

// DataTee2

void DataTee2::Begin() {
  first_->Begin();
  second_->Begin();
}

// If the first receiver throws, the second never sees the range; in the writer, the counter
// therefore counts only ranges the appender accepted.
void DataTee2::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  first_->ReceiveRange(begin, end);
  second_->ReceiveRange(begin, end);
}

void DataTee2::End() {
  first_->End();
  second_->End();
}

// DataCounter

void DataCounter::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  const std::uint64_t n = begin < end ? static_cast<std::uint64_t>(end - begin) : 0;
  // Compares against the remaining room, since adding first would wrap round to a small count.
  if (count_ > ~std::uint64_t{0} - n) {
    count_ = ~std::uint64_t{0};
    overflow_ = true;
  } else {
    count_ += n;
  }
}

// HTTPResponseChunker

void HTTPResponseChunker::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  const std::size_t n = begin < end ? static_cast<std::size_t>(end - begin) : 0;
  // Strictly smaller: the buffer never becomes exactly full, so End always
  // has room to decide.
  if (n < BufferSize - fill_) {
    // memcpy must not be given a null pointer even for zero bytes, and an empty range may carry
    // one.
    if (n) std::memcpy(buffer_.data() + fill_, begin, n);
    fill_ += n;
    return;
  }
  // With 1,000 bytes kept, a range of 23 is stored (23 < 24), but one of 24 goes out now as a
  // chunk of 1,024, hex 400. An empty range never gets here, as fill_ stays below BufferSize; a
  // zero-sized chunk would end the body early.
  WriteChunk(begin, end);
}

void HTTPResponseChunker::WriteChunk(const std::uint8_t* begin, const std::uint8_t* end) {
  const std::uint64_t n = begin < end ? static_cast<std::uint64_t>(end - begin) : 0;
  const auto size = HexNumeral64(fill_ + n);
  target_->ReceiveRange(size.Text().Begin(), size.Text().End());
  target_->ReceiveRange(CRLFText.Begin(), CRLFText.End());
  target_->ReceiveRange(buffer_.data(), buffer_.data() + fill_);
  fill_ = 0;
  if (n) target_->ReceiveRange(begin, end);
  target_->ReceiveRange(CRLFText.Begin(), CRLFText.End());
}

void HTTPResponseChunker::End() {
  if (fill_ > 0) WriteChunk(nullptr, nullptr);
  static constexpr std::string_view LastChunk = "0\r\n\r\n";
  const auto* p = reinterpret_cast<const std::uint8_t*>(LastChunk.data());
  target_->ReceiveRange(p, p + LastChunk.size());
}

// HTTPResponseWriter

HTTPResponseWriter::HTTPResponseWriter() {
  // These are pointers to the writer's own members, which is why it cannot be copied.
  tee_.SetTargets(appender_, counter_);
  chunker_.SetTarget(tee_);
}

void HTTPResponseWriter::SetOutput(DataReceiver& output) {
  started_ = false;
  complete_ = false;
  chunked_ = true;
  expectedLength_ = 0;
  chunker_.Reset();
  output_ = &output;
}

DataReceiver& HTTPResponseWriter::RequireOutput() {
  if (output_ == nullptr) throw HTTPWriterOutputCannotBeNull();
  return *output_;
}

// Dereferences output_ unchecked, so callers go through RequireOutput first.
void HTTPResponseWriter::Write(UStringRef<UTF8> text) { output_->ReceiveRange(text.Begin(), text.End()); }

void HTTPResponseWriter::Status(std::uint32_t code, UStringRef<UTF8> reason) {
  DataReceiver& output = RequireOutput();
  // Set before any byte leaves, so a response whose output throws here still counts as started.
  started_ = true;
  status_ = code;
  output.Begin();
  Write(MakeRef("HTTP/1.1 "));
  const auto digits = UnsignedNumeral32(code);
  Write(digits.Text());
  Write(SpaceText);
  Write(reason);
  Write(CRLFText);
}

void HTTPResponseWriter::Header(UStringRef<UTF8> name, UStringRef<UTF8> value) {
  RequireOutput();
  if (!name.IsEmpty() && EqualsIgnoringASCIICase(name, MakeRef("Content-Length"))) {
    chunked_ = false;
    std::uint64_t length = 0;
    // A value that does not parse leaves the expected length unchanged, yet chunking stays off.
    if (ParseUnsignedNumeral64(value, length) == NumeralValid) expectedLength_ = length;
  }
  Write(name);
  Write(MakeRef(": "));
  Write(value);
  Write(CRLFText);
}

DataReceiver& HTTPResponseWriter::EndOfHeaders() {
  DataReceiver& output = RequireOutput();
  if (chunked_) {
    Write(MakeRef("Transfer-Encoding: chunked"));
    Write(CRLFText);
  }
  Write(CRLFText);
  appender_.SetTarget(output);
  return BodyReceiver();
}

DataReceiver& HTTPResponseWriter::BodyReceiver() {
  if (!started_) return IgnoreDataReceiver::Instance();
  if (chunked_) return chunker_;
  return tee_;
}

void HTTPResponseWriter::End() {
  if (output_ == nullptr) return;
  DataReceiver& output = *output_;
  // Forget the output first: a throwing End must not leave a second End
  // writing to it again.
  output_ = nullptr;
  output.End();
  // With 10 bytes announced, a count of 9 is incomplete and 12 is complete. If output.End throws,
  // complete_ keeps the false from SetOutput.
  complete_ = chunked_ || counter_.Count() >= expectedLength_;
}

void HTTPResponseWriter::PutHeader(HTTPResponseReceiver& receiver, UStringRef<UTF8> name, UStringRef<UTF8> value) {
  receiver.Header(name, value);
}

void HTTPResponseWriter::WriteHeaders(HTTPResponseReceiver& receiver, const HTTPHeaderMap& headers) {
  for (const auto& [name, values] : headers) {
    for (const auto& value : values) PutHeader(receiver, name.Ref(), value.Ref());
  }
}

void HTTPResponseWriter::WriteAll(HTTPResponseReceiver& receiver, std::uint32_t code, UStringRef<UTF8> reason,
                                  const HTTPHeaderMap& headers, UStringRef<UTF8> body) {
  receiver.Status(code, reason);
  WriteHeaders(receiver, headers);
  if (!headers.Has(MakeRef("Content-Length"))) {
    // Must precede EndOfHeaders: passing through Header is what turns the writer's chunking off.
    const auto length = UnsignedNumeral64(body.Length());
    PutHeader(receiver, MakeRef("Content-Length"), length.Text());
  }
  DataReceiver& sink = receiver.EndOfHeaders();
  sink.ReceiveAll(body.Begin(), body.End());
  receiver.End();
}

void HTTPResponseWriter::WriteResponse(HTTPResponseReceiver& receiver, const HTTPResponse& response) {
  const auto code = static_cast<std::uint32_t>(response.status);
  WriteAll(receiver, code, GetHTTPReasonPhrase(code), response.headers, response.body.Ref());
}

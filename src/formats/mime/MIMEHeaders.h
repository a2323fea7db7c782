#pragma once
// The header section of MIME-style messages, the writing side and the shared
// pieces. (Reading is HeaderMaker and MessageMaker in foundation/streams/LineFraming.h:
// fields come out with lower-cased names and continuation lines joined.)
//
// - IgnoreMessageReceiver: a MessageReceiver that drops a whole message.
// - MessageWriter: a MessageReceiver that writes fields and body lines back
//   as lines; a value holding line breaks is folded onto continuation lines
//   that start with a TAB.
// - WriteHeader / WriteEmptyBody: hand one complete field, or an empty body,
//   to any MessageReceiver.
//
//   std::string out;
//   StringReceiver sink(&out);
//   LineFlattener crlf(CRLFText.Begin(), CRLFText.End(), sink);
//   MessageWriter writer;
//   writer.SetTarget(crlf);
//   writer.Begin(0);
//   WriteHeader(writer, "Content-Type", "text/plain");
//   WriteEmptyBody(writer, 0);
//   writer.End(0);                 // "Content-Type: text/plain\r\n\r\n"
#include <cstdint>
#include <span>
#include <string_view>

#include "foundation/streams/ByteStreams.h"
#include "foundation/streams/LineFraming.h"
#include "foundation/streams/LineReceivers.h"
#include "foundation/text/UStringRef.h"

class IgnoreMessageReceiver : public MessageReceiver {
 public:
  static IgnoreMessageReceiver& Instance();

  void Begin(std::uint64_t) override {}
  DataReceiver& Header(std::uint64_t, const std::uint8_t*, const std::uint8_t*) override {
    return IgnoreDataReceiver::Instance();
  }
  void HeaderEnd(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t) override { return IgnoreLineReceiver::Instance(); }
  void End(std::uint64_t) override {}
};

// Passes a value's lines to the target; after every line end a TAB starts the
// continuation line. Begin and End are the writer's business and are dropped.
class HeaderLineWriter : public LineReceiver {
 public:
  void SetTarget(LineReceiver& target) { target_ = &target; }
  void LineText(const std::uint8_t* begin, const std::uint8_t* end) override { target_->LineText(begin, end); }
  void LineEnd(std::uint64_t start, std::uint64_t end) override;

 private:
  LineReceiver* target_ = nullptr;
};

// Passes body lines into the message's own line stream (Begin and End dropped).
class MessageBodyWriter : public LineReceiver {
 public:
  void SetTarget(LineReceiver& target) { target_ = &target; }
  void LineText(const std::uint8_t* begin, const std::uint8_t* end) override { target_->LineText(begin, end); }
  void LineEnd(std::uint64_t start, std::uint64_t end) override { target_->LineEnd(start, end); }

 private:
  LineReceiver* target_ = nullptr;
};

// Writes a message as lines: "name: value" per field, an empty line, the body.
// The owner sets the target before the first call; one writer may write
// several messages in turn.
class MessageWriter : public MessageReceiver {
 public:
  MessageWriter() = default;
  MessageWriter(const MessageWriter&) = delete;
  MessageWriter& operator=(const MessageWriter&) = delete;
  void SetTarget(LineReceiver& target) { target_ = &target; }

  void Begin(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t offset, const std::uint8_t* nameBegin, const std::uint8_t* nameEnd) override;
  void HeaderEnd(std::uint64_t offset) override;
  LineReceiver& Body(std::uint64_t offset) override;
  void End(std::uint64_t offset) override;

 private:
  LineReceiver* target_ = nullptr;
  LineMaker values_;
  HeaderLineWriter headerLines_;
  MessageBodyWriter body_;
};

// One complete field: Header(start, name), the value (Begin, bytes, End),
// HeaderEnd(end). Values given as several ranges go out one after another; a
// filter (a Base64 encoder, say) sits between them and the value's receiver.
void WriteHeader(MessageReceiver& receiver, ByteRange name, ByteRange value, std::uint64_t start = 0,
                 std::uint64_t end = 0);
void WriteHeader(MessageReceiver& receiver, ByteRange name, std::span<const ByteRange> value, std::uint64_t start = 0,
                 std::uint64_t end = 0);
void WriteHeader(MessageReceiver& receiver, ByteRange name, ByteRange value, DataFilter& filter,
                 std::uint64_t start = 0, std::uint64_t end = 0);
void WriteHeader(MessageReceiver& receiver, ByteRange name, std::span<const ByteRange> value, DataFilter& filter,
                 std::uint64_t start = 0, std::uint64_t end = 0);
inline void WriteHeader(MessageReceiver& receiver, std::string_view name, std::string_view value,
                        std::uint64_t start = 0, std::uint64_t end = 0) {
  WriteHeader(receiver, ByteRange(name), ByteRange(value), start, end);
}
inline void WriteHeader(MessageReceiver& receiver, UStringRef<UTF8> name, UStringRef<UTF8> value,
                        std::uint64_t start = 0, std::uint64_t end = 0) {
  WriteHeader(receiver, ByteRange(name.Begin(), name.End()), ByteRange(value.Begin(), value.End()), start, end);
}
inline void WriteHeader(MessageReceiver& receiver, std::string_view name, std::string_view value, DataFilter& filter,
                        std::uint64_t start = 0, std::uint64_t end = 0) {
  WriteHeader(receiver, ByteRange(name), ByteRange(value), filter, start, end);
}
inline void WriteHeader(MessageReceiver& receiver, UStringRef<UTF8> name, UStringRef<UTF8> value, DataFilter& filter,
                        std::uint64_t start = 0, std::uint64_t end = 0) {
  WriteHeader(receiver, ByteRange(name.Begin(), name.End()), ByteRange(value.Begin(), value.End()), filter, start,
              end);
}
// A C-string name with a UTF-8 value: the value is converted to the locale's
// character set first (a plain copy under a UTF-8 locale); the conversion
// error of the locale when the text cannot be represented there.
void WriteHeader(MessageReceiver& receiver, const char* name, UStringRef<UTF8> value);
void WriteHeader(MessageReceiver& receiver, const char* name, UStringRef<UTF8> value, DataFilter& filter);

// Body(offset), then Begin(offset) and End(offset) on its line receiver.
void WriteEmptyBody(MessageReceiver& receiver, std::uint64_t offset);

#pragma once
// Writing responses. HTTPResponseReceiver is the one interface every response
// goes through: Status, each Header, EndOfHeaders (which answers the sink of
// the body), then End. HTTPResponseWriter serialises a response as HTTP/1.1
// onto any byte sink and picks the body framing by itself: a caller that
// passes a "Content-Length" header gets its body written as it is and
// counted; otherwise the head announces "Transfer-Encoding: chunked" and the
// body is framed by HTTPResponseChunker. The writer records whether the
// response went out complete, which the keep-alive decision needs.
//
//   HTTPResponseWriter writer;
//   writer.SetOutput(connectionSink);
//   HTTPResponseWriter::WriteAll(writer, 200, MakeRef("OK"), headers, body);
//   writer.IsComplete();
//
// The body streams: nothing holds a whole body, the chunker gathers small
// writes in a 1,024-byte buffer and passes large ranges through in one chunk.
//
// Caveat: once the status line is out, a failure can only end the
// connection; everything that can fail belongs before Status.
#include <array>
#include <cstdint>

#include "foundation/streams/ByteStreams.h"
#include "foundation/streams/DataAppender.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/UStringRef.h"
#include "http/server/HTTPHeaderMap.h"

class HTTPResponse;

// Status, Header or EndOfHeaders on a writer without an output.
VLT_DECLARE_EXCEPTION(HTTPWriterOutputCannotBeNull, DebuggableException);

// Receiver of one response. The base does nothing and gives the body to the
// shared IgnoreDataReceiver, so a producer may report into it to drop a
// response.
class HTTPResponseReceiver {
 public:
  virtual ~HTTPResponseReceiver() = default;
  virtual void Status(std::uint32_t /*code*/, UStringRef<UTF8> /*reason*/) {}
  virtual void Header(UStringRef<UTF8> /*name*/, UStringRef<UTF8> /*value*/) {}
  virtual DataReceiver& EndOfHeaders() { return IgnoreDataReceiver::Instance(); }
  virtual void End() {}
};

// The process-wide do-nothing receiver (made on first use, stateless).
HTTPResponseReceiver& DefaultHTTPResponseReceiver();

// Passes every call to two receivers, first then second.
class DataTee2 : public DataReceiver {
 public:
  DataTee2() = default;
  DataTee2(DataReceiver& first, DataReceiver& second) : first_(&first), second_(&second) {}
  void SetTargets(DataReceiver& first, DataReceiver& second) {
    first_ = &first;
    second_ = &second;
  }
  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 private:
  DataReceiver* first_ = nullptr;
  DataReceiver* second_ = nullptr;
};

// Counts the bytes of a stream; Begin starts again at 0. A count that would
// pass 64 bits stays at the largest value with the overflow flag set.
class DataCounter : public DataReceiver {
 public:
  void Begin() override {
    count_ = 0;
    overflow_ = false;
  }
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  std::uint64_t Count() const { return count_; }
  bool Overflowed() const { return overflow_; }

 private:
  std::uint64_t count_ = 0;
  bool overflow_ = false;
};

// Chunked framing. A range shorter than the buffer's free space is kept; any
// other range goes out at once as one chunk together with what was kept (a
// range is never split). End writes what is kept as a last data chunk and
// then the terminating "0\r\n\r\n" (no trailer); it does not end the target.
class HTTPResponseChunker : public DataReceiver {
 public:
  static constexpr std::size_t BufferSize = 1024;

  HTTPResponseChunker() = default;
  explicit HTTPResponseChunker(DataReceiver& target) : target_(&target) {}
  void SetTarget(DataReceiver& target) { target_ = &target; }
  // Forgets kept bytes (a new response).
  void Reset() { fill_ = 0; }

  void Begin() override {}
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 private:
  void WriteChunk(const std::uint8_t* begin, const std::uint8_t* end);

  DataReceiver* target_ = nullptr;
  std::array<std::uint8_t, BufferSize> buffer_;
  std::size_t fill_ = 0;
};

class HTTPResponseWriter : public HTTPResponseReceiver {
 public:
  HTTPResponseWriter();
  HTTPResponseWriter(const HTTPResponseWriter&) = delete;
  HTTPResponseWriter& operator=(const HTTPResponseWriter&) = delete;

  // Starts a response on the output (borrowed until End).
  void SetOutput(DataReceiver& output);

  // Begins the output and writes "HTTP/1.1 <code> <reason>\r\n".
  void Status(std::uint32_t code, UStringRef<UTF8> reason) override;
  // Writes "<name>: <value>\r\n" as given. A "Content-Length" name (any
  // case) switches chunking off; a decimal value becomes the expected length.
  void Header(UStringRef<UTF8> name, UStringRef<UTF8> value) override;
  // Ends the head ("Transfer-Encoding: chunked" first when no length was
  // given) and answers the body sink.
  DataReceiver& EndOfHeaders() override;
  // Ends the output and forgets it. A chunked response is then complete; a
  // counted one when at least the announced bytes went through.
  void End() override;

  // The body sink once started, else the IgnoreDataReceiver.
  DataReceiver& BodyReceiver();
  bool IsStarted() const { return started_; }
  bool IsComplete() const { return complete_; }
  // The code of the status line once written, else 0.
  std::uint32_t StatusCode() const { return status_; }
  bool HasOutput() const { return output_ != nullptr; }

  // These work on any receiver.
  static void PutHeader(HTTPResponseReceiver& receiver, UStringRef<UTF8> name, UStringRef<UTF8> value);
  // Every value of every name, in the map's order; a name without values
  // writes nothing.
  static void WriteHeaders(HTTPResponseReceiver& receiver, const HTTPHeaderMap& headers);
  // A whole response; adds "Content-Length" from the body when the map has
  // none.
  static void WriteAll(HTTPResponseReceiver& receiver, std::uint32_t code, UStringRef<UTF8> reason,
                       const HTTPHeaderMap& headers, UStringRef<UTF8> body);
  // WriteAll of a record, with the reason phrase of its status.
  static void WriteResponse(HTTPResponseReceiver& receiver, const HTTPResponse& response);

 private:
  void Write(UStringRef<UTF8> text);
  DataReceiver& RequireOutput();

  bool started_ = false;
  bool complete_ = false;
  std::uint32_t status_ = 0;
  std::uint64_t expectedLength_ = 0;
  bool chunked_ = true;
  DataCounter counter_;
  DataTee2 tee_;
  HTTPResponseChunker chunker_;
  DataAppender appender_;
  DataReceiver* output_ = nullptr;
};

#pragma once
// The two sides of one HTTP exchange as the client sees them: the request is
// pushed into an HTTPRequestReceiver (method and URL, each header, then the
// body bytes) and the answer is handed to an HTTPResponseReceiver (status,
// each header, the body, end).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ByteStreams.h"
#include "foundation/Exceptions.h"
#include "foundation/UStringRef.h"

// Method codes shared by the requesters and the sender.
enum class HTTPMethod : std::uint8_t { Get = 0, Post = 1, Put = 2, Delete = 3, Head = 4, Connect = 5, Trace = 6, Options = 7 };

// Receiver of one response. The base does nothing and drops the body.
class HTTPResponseReceiver {
 public:
  virtual ~HTTPResponseReceiver() = default;
  virtual void Status(std::uint32_t /*code*/, UStringRef<UTF8> /*reason*/) {}
  virtual void Header(UStringRef<UTF8> /*name*/, UStringRef<UTF8> /*value*/) {}
  virtual DataReceiver& EndOfHeaders() { return IgnoreDataReceiver::Instance(); }
  virtual void End() {}
};

// Builder of one request. Calling order: BeginRequest; per header Header,
// the value through the returned receiver (Begin, bytes, End), EndHeader;
// Body (exactly `size` bytes through the returned receiver); EndRequest.
class HTTPRequestReceiver {
 public:
  virtual ~HTTPRequestReceiver() = default;
  virtual void BeginRequest(HTTPMethod /*method*/, UStringRef<UTF8> /*url*/) {}
  virtual DataReceiver& Header(UStringRef<UTF8> /*name*/) { return IgnoreDataReceiver::Instance(); }
  virtual void EndHeader() {}
  virtual DataReceiver& Body(std::uint64_t /*size*/) { return IgnoreDataReceiver::Instance(); }
  virtual DataReceiver& BodyOfType(std::uint64_t /*size*/, UStringRef<UTF8> /*contentType*/) {
    return IgnoreDataReceiver::Instance();
  }
  virtual void EndRequest() {}
};

// Request headers in the order they are sent.
using HTTPRequestHeaders = std::vector<std::pair<std::string, std::string>>;

// Writes every header onto a request: Header, the value, EndHeader.
void AddRequestHeaders(HTTPRequestReceiver& request, const HTTPRequestHeaders& headers);

struct DynamicThrottleSettings;

// The download throttling headers: "x-vlt-download-bytespersecond" when a
// rate is set, "x-vlt-download-throttlegroup" with a group, and with dynamic
// throttling on "x-vlt-dynamic-enabled", "-maxbytespersecond",
// "-minbytespersecond" and "-percentage".
void AddDownloadThrottleHeaders(HTTPRequestReceiver& request, std::uint64_t limitBytesPerSecond,
                                UStringRef<UTF8> throttleGroup, const DynamicThrottleSettings& dynamic);

// A header line of a response that is not "name: value".
class HTTPResponseHeaderError : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};
// A response line without a status code.
class NoHTTPStatusCode : public DebuggableException {};

// The status code of a response line: the digits after the first run of
// blanks of a line longer than 4 bytes that begins with "HTTP/"; the reason
// phrase runs from the next non-blank to the line's end.
std::uint32_t ParseStatusCode(UStringRef<UTF8> statusLine);
UStringRef<UTF8> ParseReasonPhrase(UStringRef<UTF8> statusLine);

// Calls Header for each "name: value" line of a header block up to the empty
// line; continuation lines (starting with a blank) extend the previous value.
void ReceiveHeaderBlock(HTTPResponseReceiver& receiver, UStringRef<UTF8> block);

// Pull side of a response: status, header block and body.
class HTTPResponseReader {
 public:
  virtual std::uint32_t StatusCode() = 0;
  virtual UStringRef<UTF8> ReasonPhrase() = 0;
  virtual UStringRef<UTF8> HeaderBlock() = 0;
  virtual DataReader& BodyReader() = 0;

  // Status, each header, the body (copied through EndOfHeaders), End.
  void DeliverTo(HTTPResponseReceiver& receiver);

 protected:
  ~HTTPResponseReader() = default;
};

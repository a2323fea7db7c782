#pragma once
// The request side of one HTTP exchange as the client sees it: the request is
// pushed into an HTTPRequestReceiver (method and URL, each header, then the
// body bytes); the answer is pulled from an HTTPResponseReader and handed to
// the server core's HTTPResponseReceiver (status, each header, body, end).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/UStringRef.h"
#include "http/server/HTTPHeaderMap.h"
#include "http/server/HTTPRequest.h"  // HTTPMethod, shared with the server
#include "http/server/HTTPResponseWriter.h"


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
// The same for every value of every name of a header map.
void AddRequestHeaders(HTTPRequestReceiver& request, const HTTPHeaderMap& headers);

struct DynamicThrottleSettings;

// The download throttling headers: "x-vlt-download-bytespersecond" when a
// rate is set, "x-vlt-download-throttlegroup" with a group (only with a
// rate), and with dynamic
// throttling on "x-vlt-dynamic-enabled", "-maxbytespersecond",
// "-minbytespersecond" and "-percentage".
void AddDownloadThrottleHeaders(HTTPRequestReceiver& request, std::uint64_t limitBytesPerSecond,
                                UStringRef<UTF8> throttleGroup, const DynamicThrottleSettings& dynamic);

// Pull side of a response: status, header block and body.
class HTTPResponseReader {
 public:
  virtual std::uint32_t StatusCode() = 0;
  virtual UStringRef<UTF8> ReasonPhrase() = 0;
  virtual UStringRef<UTF8> HeaderBlock() = 0;
  virtual DataReader& BodyReader() = 0;

  // Status (NoHTTPStatusCode, NotANumeral or NumeralTooLarge for a bad
  // status line), each header of the block, the body (through
  // EndOfHeaders), End.
  void DeliverTo(HTTPResponseReceiver& receiver);

 protected:
  ~HTTPResponseReader() = default;
};

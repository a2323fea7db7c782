#include "http/client/HTTPExchange.h"

#include <memory>
#include <string_view>
#include <vector>

#include "http/client/HTTPRequestOptions.h"
#include "http/server/HeaderBlockParsing.h"


void AddRequestHeaders(HTTPRequestReceiver& request, const HTTPRequestHeaders& headers) {
  for (const auto& [name, value] : headers) {
    DataReceiver& v = request.Header(MakeRef(name));
    v.ReceiveAll(value);
    request.EndHeader();
  }
}

void AddRequestHeaders(HTTPRequestReceiver& request, const HTTPHeaderMap& headers) {
  for (const auto& [name, values] : headers) {
    for (const CopiedUString<UTF8>& value : values) {
      DataReceiver& v = request.Header(name.Ref());
      v.ReceiveAll(value.Begin(), value.End());
      request.EndHeader();
    }
  }
}

void AddDownloadThrottleHeaders(HTTPRequestReceiver& request, std::uint64_t limitBytesPerSecond,
                                UStringRef<UTF8> throttleGroup, const DynamicThrottleSettings& dynamic) {
  HTTPRequestHeaders headers;
  // A group only shares a limit: without one it means nothing to the server.
  if (limitBytesPerSecond != 0) {
    headers.emplace_back("x-vlt-download-bytespersecond", std::to_string(limitBytesPerSecond));
    if (!throttleGroup.IsEmpty()) {
      headers.emplace_back("x-vlt-download-throttlegroup", std::string(AsStringView(throttleGroup)));
    }
  }
  if (dynamic.enabled) {
    headers.emplace_back("x-vlt-dynamic-enabled", "1");
    headers.emplace_back("x-vlt-dynamic-maxbytespersecond", std::to_string(dynamic.maxBytesPerSecond));
    headers.emplace_back("x-vlt-dynamic-minbytespersecond", std::to_string(dynamic.minBytesPerSecond));
    headers.emplace_back("x-vlt-dynamic-percentage", std::to_string(dynamic.percentage));
  }
  AddRequestHeaders(request, headers);
}

void HTTPResponseReader::DeliverTo(HTTPResponseReceiver& receiver) {
  const UStringRef<UTF8> reason = ReasonPhrase();
  receiver.Status(StatusCode(), reason);
  const UStringRef<UTF8> block = HeaderBlock();
  ParseHeaderBlockInto(receiver, block.Begin(), block.End());
  // Begin, the body in large pieces, End (CopyData's 4 KiB steps would cost
  // a pump step each on a fast download).
  DataReader& body = BodyReader();
  DataReceiver& sink = receiver.EndOfHeaders();
  // Most answers are a few hundred bytes: a large zeroed buffer for each
  // cost fresh pages (faults, clearing, unmapping) on every request to the
  // parent, and even a small one from the heap costs an allocation (with
  // its page faults while many requests run at once). The first piece is
  // read on the stack, uninitialized; a read that fills it switches to the
  // large piece on the heap.
  constexpr std::size_t FirstPiece = 16 * 1024;
  constexpr std::size_t LargePiece = 256 * 1024;
  std::uint8_t first[FirstPiece];
  std::unique_ptr<std::uint8_t[]> large;
  std::uint8_t* buffer = first;
  std::size_t size = FirstPiece;
  sink.Begin();
  while (body.HasData()) {
    ByteCursor cursor(buffer, buffer + size);
    body.Read(cursor);
    sink.ReceiveRange(buffer, cursor.current);
    if (cursor.current == buffer + size && !large) {
      large.reset(new std::uint8_t[LargePiece]);
      buffer = large.get();
      size = LargePiece;
    }
  }
  sink.End();
  receiver.End();
}

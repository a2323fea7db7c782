#pragma once
// Writing header fields onto an outgoing request: one field, or a block of
// header text as a configuration or a forwarded request holds it.
//
//   AddHeader(request, MakeRef("x-vlt-site"), MakeRef("demo"));
//   ApplyHeaderText(request, MakeRef("a: 1\r\nb: 2\r\n continued\r\n\r\nbody is dropped"));
//
// Header text is read as message headers: CR LF, CR or LF end a line, a line
// starting with a blank continues the field before it, names arrive
// lower-cased, and everything after the first empty line is dropped.
#include "foundation/streams/LineReceivers.h"
#include "foundation/text/UStringRef.h"
#include "http/client/HTTPExchange.h"

// The value delivered whole (Begin, bytes, End), then EndHeader.
void AddHeader(HTTPRequestReceiver& request, UStringRef<UTF8> name, UStringRef<UTF8> value);

// Passes the header fields of a parsed message to a request; the body goes
// nowhere.
class HeadersToRequest : public MessageReceiver {
 public:
  explicit HeadersToRequest(HTTPRequestReceiver& request) : request_(request) {}
  void Begin(std::uint64_t) override {}
  DataReceiver& Header(std::uint64_t offset, const std::uint8_t* nameBegin, const std::uint8_t* nameEnd) override;
  void HeaderEnd(std::uint64_t offset) override;
  LineReceiver& Body(std::uint64_t offset) override;
  void End(std::uint64_t) override {}

 private:
  HTTPRequestReceiver& request_;
};

void ApplyHeaderText(HTTPRequestReceiver& request, UStringRef<UTF8> text);

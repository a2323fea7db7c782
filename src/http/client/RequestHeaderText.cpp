/*
 * Writes header fields onto a request, either one directly or a block of text that runs through
 * LineMaker and MessageMaker into HeadersToRequest, which forwards its fields.
 */
#include "http/client/RequestHeaderText.h"

#include "foundation/streams/LineFraming.h"

void AddHeader(HTTPRequestReceiver& request, UStringRef<UTF8> name, UStringRef<UTF8> value) {
  DataReceiver& receiver = request.Header(name);
  receiver.ReceiveAll(value.Begin(), value.End());
  request.EndHeader();
}

DataReceiver& HeadersToRequest::Header(std::uint64_t, const std::uint8_t* nameBegin, const std::uint8_t* nameEnd) {
  return request_.Header(UStringRef<UTF8>(nameBegin, nameEnd));
}

void HeadersToRequest::HeaderEnd(std::uint64_t) { request_.EndHeader(); }

LineReceiver& HeadersToRequest::Body(std::uint64_t) { return IgnoreLineReceiver::Instance(); }

void ApplyHeaderText(HTTPRequestReceiver& request, UStringRef<UTF8> text) {
  // Declared sink first: locals are destroyed in reverse, so each stage outlives the one feeding
  // it.
  HeadersToRequest headers(request);
  MessageMaker message(headers);
  LineMaker lines(message);
  lines.ReceiveAll(text.Begin(), text.End());
}

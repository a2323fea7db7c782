#pragma once
// What the relay's plug-ins that pass a request on to the parent have in
// common: the parent's answer taken as status and body, the client's body
// bounded and streamed, and the answer when the parent cannot be asked.
//
//   const std::optional<std::uint64_t> length = BoundedBodyLength(context);
//   if (!length) return BodyTooLargeAnswer();
//   try {
//     return ForwardBodyToParent(requester, url.Ref(), context.GetBodyReader(), *length, {}, &context);
//   } catch (const ParentMissingException&) {
//     return HTTPResponse(503, MakeRef("No parent relay is configured"));
//   } catch (...) {
//     return ForwardingFailure("Unable to forward key-exchange: ");
//   }
//
// Every request to the parent made on a plug-in thread is given the request
// as its interruptor: a stopping server ends the wait for a silent parent
// instead of waiting out the time-outs.
#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/errors/Exceptions.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/system/Interruptor.h"
#include "foundation/text/UString.h"
#include "http/client/HTTPRequester.h"
#include "http/server/HTTPResponse.h"
#include "registration/ClientRegisterSettings.h"

class HTTPPlugInInterface;

// Marks the relay's plug-ins whose work is done by the parent.
class PlugInRequestForwarder {
 public:
  virtual ~PlugInRequestForwarder() = default;
};

// ParentMissingException (no parent relay URL configured) is the
// registration settings' own.

// The request's declared body length ("Content-Length"), or none when it is
// over the server's BodySizeLimit setting (read now). Judged from the head
// alone, so an oversized body is refused before a byte of it is read.
std::optional<std::uint64_t> BoundedBodyLength(::HTTPPlugInInterface& context);
// 413 "The request cannot be fulfilled because the maximum size for the HTTP
// body has been reached."
HTTPResponse BodyTooLargeAnswer();

// POSTs the body to the parent with the connect time-out of the settings;
// the parent's status and body, whatever the status (its headers stay
// behind). The requester's exceptions pass; `stop` (the request, on a plug-in
// thread) ends the transfer when it says so.
HTTPResponse ForwardBodyToParent(HTTPRequester& requester, UStringRef<UTF8> url, UStringRef<UTF8> body,
                                 const HTTPRequestHeaders& headers, Interruptor* stop);
// The same with the body read from `body` while it is sent, `length` bytes:
// the client's body goes through without being held whole.
HTTPResponse ForwardBodyToParent(HTTPRequester& requester, UStringRef<UTF8> url, DataReader& body,
                                 std::uint64_t length, const HTTPRequestHeaders& headers, Interruptor* stop);

// Inside a catch handler: 500 with "<prefix><the failure's text>", which
// also goes to the "debug" log. The text names the parent and what failed,
// never the request's credentials. A stop (StopRequest, or the server's
// abort of the request) is no failure to answer: it is thrown on.
HTTPResponse ForwardingFailure(std::string_view prefix);

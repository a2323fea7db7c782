#include "forwarding/upstream/PlugInRequestForwarder.h"

#include "foundation/errors/LogSeam.h"
#include "http/server/CGIParameterMgr.h"
#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPResponseMaker.h"

std::optional<std::uint64_t> BoundedBodyLength(::HTTPPlugInInterface& context) {
  const std::uint64_t length = context.GetHeaders().GetNumber(MakeRef("Content-Length"));
  if (length > ReadBodySizeLimitSetting()) return std::nullopt;
  return length;
}

HTTPResponse BodyTooLargeAnswer() { return HTTPResponse(413, HTTPBodyTooLarge().Message()); }

HTTPResponse ForwardBodyToParent(HTTPRequester& requester, UStringRef<UTF8> url, UStringRef<UTF8> body,
                                 const HTTPRequestHeaders& headers, Interruptor* stop) {
  HTTPResponse answer;
  HTTPResponseMaker maker;
  maker.SetTargetDefaultReceiver(answer);
  requester.ForwardWithConnectTimeout(url, body.Begin(), body.End(), maker, headers, stop);
  return HTTPResponse(answer.status, answer.body.Ref());
}

HTTPResponse ForwardBodyToParent(HTTPRequester& requester, UStringRef<UTF8> url, DataReader& body,
                                 std::uint64_t length, const HTTPRequestHeaders& headers, Interruptor* stop) {
  HTTPResponse answer;
  HTTPResponseMaker maker;
  maker.SetTargetDefaultReceiver(answer);
  // What ForwardWithConnectTimeout does, with the body from a reader.
  requester.Request(HTTPMethod::Post, url, maker, body, length, headers, stop, false, false, DefaultRequestOptions());
  return HTTPResponse(answer.status, answer.body.Ref());
}

HTTPResponse ForwardingFailure(std::string_view prefix) {
  RethrowStopOrAbort();
  CopiedUString<UTF8> text(MakeRef(prefix));
  text.AppendText(CurrentExceptionMessage().Ref());
  LogLine("debug", text.Ref());
  return HTTPResponse(500, text.Ref());
}

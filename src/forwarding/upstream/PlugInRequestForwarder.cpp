#include "forwarding/upstream/PlugInRequestForwarder.h"

#include "foundation/errors/LogSeam.h"
#include "http/server/HTTPResponseMaker.h"

HTTPResponse ForwardBodyToParent(HTTPRequester& requester, UStringRef<UTF8> url, UStringRef<UTF8> body,
                                 const HTTPRequestHeaders& headers) {
  HTTPResponse answer;
  HTTPResponseMaker maker;
  maker.SetTargetDefaultReceiver(answer);
  requester.ForwardWithConnectTimeout(url, body.Begin(), body.End(), maker, headers, nullptr);
  return HTTPResponse(answer.status, answer.body.Ref());
}

HTTPResponse ForwardingFailure(std::string_view prefix) {
  CopiedUString<UTF8> text(MakeRef(prefix));
  text.AppendText(CurrentExceptionMessage().Ref());
  LogLine("debug", text.Ref());
  return HTTPResponse(500, text.Ref());
}

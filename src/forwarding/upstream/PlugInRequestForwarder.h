#pragma once
// What the relay's plug-ins that pass a request on to the parent have in
// common: the parent's answer taken as status and body, and the answer when
// the parent cannot be asked.
//
//   try {
//     return ForwardBodyToParent(requester, url.Ref(), body.Ref());
//   } catch (const ParentMissingException&) {
//     return HTTPResponse(503, MakeRef("No parent relay is configured"));
//   } catch (...) {
//     return ForwardingFailure("Unable to forward key-exchange: ");
//   }
#include <string_view>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"
#include "http/client/HTTPRequester.h"
#include "http/server/HTTPResponse.h"
#include "registration/ClientRegisterSettings.h"

// Marks the relay's plug-ins whose work is done by the parent.
class PlugInRequestForwarder {
 public:
  virtual ~PlugInRequestForwarder() = default;
};

// ParentMissingException (no parent relay URL configured) is the
// registration settings' own.

// POSTs the body to the parent with the connect time-out of the settings;
// the parent's status and body, whatever the status (its headers stay
// behind). The requester's exceptions pass.
HTTPResponse ForwardBodyToParent(HTTPRequester& requester, UStringRef<UTF8> url, UStringRef<UTF8> body,
                                 const HTTPRequestHeaders& headers = {});

// Inside a catch handler: 500 with "<prefix><the failure's text>", which
// also goes to the "debug" log. The text names the parent and what failed,
// never the request's credentials.
HTTPResponse ForwardingFailure(std::string_view prefix);

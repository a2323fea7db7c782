#pragma once
// MailboxPlugIn: the path "mailbox-request", at which clients and child
// relays POST a mailbox request (JSON, plain or deflated with
// "Content-Encoding: deflate") and get the binary mailbox response.
//
// Answers:
//   405  any method but POST (empty body)
//   400  an empty body
//   413  a body, or its inflated form, past the HTTP body size limit, or a
//        document of more values than the JSON parser's default limit
//   500  a request that does not read, or a failure of the mailbox state
//        (empty body; logged "critical")
//   200  "application/octet-stream", the response
// A body that does not inflate or is no JSON is left to the plug-in runner.
//
// Threaded: each request runs on a thread of its own.
#include <memory>

#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPPlugInInterface.h"

class MailboxState;

class MailboxPlugIn : public HTTPPlugIn {
 public:
  explicit MailboxPlugIn(MailboxState& state);
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;
  // The whole answer to one request, on any request context.
  void Serve(HTTPPlugInInterface& request);

 private:
  MailboxState& state_;
};

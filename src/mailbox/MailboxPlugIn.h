#pragma once
// MailboxPlugIn: the path "mailbox-request", at which clients and child
// relays POST a mailbox request (JSON, plain or deflated with
// "Content-Encoding: deflate") and get the binary mailbox response.
//
// Answers:
//   405  any method but POST (empty body)
//   400  an empty body
//   413  a body, or its inflated form, past MaxMailboxRequestBytes (or the
//        HTTP body size limit when that is lower), a document of more than
//        MaxMailboxRequestValues JSON values, or a request naming more
//        computers than a relay asks for at once (MailboxRequestTooLarge)
//   503  the relay's JSON readers have no memory left for the document now
//        (others are being read); the same request may pass later
//   500  a request that does not read, or a failure of the mailbox state
//        (empty body; logged "critical")
//   200  "application/octet-stream", the response
// A body that does not inflate or is no JSON is left to the plug-in runner.
//
// Threaded: each request runs on a thread of its own.
#include <memory>

#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPPlugInInterface.h"
#include "mailbox/MailboxMessages.h"

class MailboxState;

// A request names at most a batch of computers and the client versions
// that go with it: about a megabyte of JSON text at most (more only with
// versions of many components), and far fewer values than the other
// documents the relay reads. Both bounds keep one request, of the many
// threads this plug-in may run at once, to a few megabytes however well its
// body deflates.
inline constexpr std::uint64_t MaxMailboxRequestBytes = 8u << 20;
inline constexpr std::uint64_t MaxMailboxRequestValues =
    4 * (MailboxRequestBatchSize + MaxMailboxRequestClientVersions) + 16;

class MailboxPlugIn : public HTTPPlugIn {
 public:
  explicit MailboxPlugIn(MailboxState& state);
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;
  // The whole answer to one request, on any request context.
  void Serve(HTTPPlugInInterface& request);

 private:
  MailboxState& state_;
};

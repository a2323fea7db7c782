#pragma once
// PostResultsPlugIn serves "PostResults" and "cgi-bin/zodudiveve/PostResults.exe",
// where clients and child relays deliver their reports. Each accepted body is
// taken apart into numbered report files (ReportArchiveProcessor) that are on
// the disk before the sender is answered 200; the report forwarder, which the
// plug-in owns and runs on a thread of its own, moves them to the parent.
// Answers to fast queries (Content-Type "application/x-veltro-zorezazo-query")
// are taken apart the same way but kept in the FastResultStore, which the
// fast results forwarder, on a second thread, empties toward the parent.
//
//   BufferDirCounter bufferEstimate, fastEstimate;
//   table.Register(std::make_unique<PostResultsPlugIn>(bufferEstimate, fastEstimate, stop, requester));
//
// Answers carry "x-veltro-zorezazo-status" ("1" for 200, else "0") and no
// Content-Type:
//   500 "Local client rejected because of failure to post to parent."  (loopback
//       sender while the last post to the parent failed)
//   405 "Only HTTP POSTs are allowed."
//   503 "Overloaded buffer directory. Try again later."  (the forwarding buffer
//       is over its limits)
//   200 (empty)  stored
//   500 <message>  reading or storing failed
#include <memory>

#include "forwarding/queries/PostFastResultsForwarder.h"
#include "forwarding/reports/PostResultsConfiguration.h"
#include "forwarding/reports/PostResultsForwarder.h"
#include "http/server/HTTPPlugIn.h"
#include "platform/threads/Event.h"
#include "platform/threads/Thread.h"

class BufferDirCounter;
class DataReceiver;
class HTTPRequester;

class PostResultsPlugIn : public HTTPPlugIn {
 public:
  static constexpr char QueryContentType[] = "application/x-veltro-zorezazo-query";

  // The estimates and the stop event are borrowed; the stop event is
  // signalled by the destructor to end the forwarder. The fast-directory
  // estimate is accepted for the callers' sake; nothing here counts into it.
  PostResultsPlugIn(BufferDirCounter& forwardingBufferEstimate, BufferDirCounter& fastDirectoryEstimate,
                    Event& stopEvent, HTTPRequester& requester);
  ~PostResultsPlugIn() override;

  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;

  bool IsBufferOverloaded();
  PostResultsConfiguration& Configuration() { return configuration_; }
  ParentPostFailedFlag& ParentPostFailed() { return parentPostFailed_; }

 private:
  void ReceiveResults(legacy::HTTPPlugInInterface& context, DataReceiver& carbonCopy, bool query);

  Event& stopEvent_;
  PostResultsConfiguration configuration_;
  BufferDirCounter& forwardingBufferEstimate_;
  ParentPostFailedFlag parentPostFailed_{false};
  std::unique_ptr<PostResultsForwarder> forwarder_;
  std::unique_ptr<Thread> forwarderThread_;
  // The fast forwarder's own failures do not turn local senders away: only
  // the ordinary forwarder's state decides that.
  ParentPostFailedFlag fastPostFailed_{false};
  std::unique_ptr<PostFastResultsForwarder> fastForwarder_;
  std::unique_ptr<Thread> fastForwarderThread_;
};

// Builds the plug-in for the relay's plug-in table; MissingRegistrySetting
// and the file errors when its directories cannot be set up.
std::unique_ptr<HTTPPlugIn> MakePostResultsPlugIn(BufferDirCounter& forwardingBufferEstimate,
                                                  BufferDirCounter& fastDirectoryEstimate, Event& stopEvent,
                                                  HTTPRequester& requester);

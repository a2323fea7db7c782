#pragma once
// HTTPPlugIn: the base of every object that answers the requests of its URL
// paths, and HTTPPlugInTable, the path → plug-in table the server looks
// requests up in.
//
//   class StatusPlugIn : public HTTPPlugIn {
//    public:
//     StatusPlugIn() : HTTPPlugIn(MakeRef("relay-status"), true) {}
//     void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;
//   };
//   HTTPPlugInTable table;
//   table.Register(std::make_unique<StatusPlugIn>());
//   table.Find(MakeRef("/Relay-Status/x"));   // the StatusPlugIn
//
// A threaded plug-in runs each request on a thread of its own, at most
// ThreadLimit at once (setting "HTTPServer" / "ThreadLimit" / first path,
// default 250); at the limit the client gets 503 "Server too busy". The
// threads are parted fairly (FairShareLimit::QuarterShape): strangers
// together run at most three quarters of them, the rest kept for the tree's
// own requests (the request's standing says whose it is), and one stranger
// peer holds at most a quarter waiting for request bodies. A thread whose
// request's body has arrived whole (or that has none) is served at the
// handler's speed and counts only in the rooms: many computers behind one
// address are many honest requests, not one slow sender
// (legacy::HTTPPlugInInterface::PartWhileBodyArrives); one whose answer
// waits on a client that has stopped taking it waits on that client at a
// full room, but outside the peer's part. When the threads a
// request's rank may run are all taken, a request whose peer holds fewer of
// them waiting than the peer holding most takes the thread of that peer's
// request that waited longest, for its body (which is then answered 503)
// or for its answer to be read (which is cut short) (FairShares.h). A
// refusal, by the limit itself, a part or the room kept for the tree, is
// logged at the default level naming the address: once a minute per peer
// and a few peers a minute, the rest summed up in one line, this machine's
// and the parent's whatever strangers' came before (PeerRefusalLog). A request counts until its answer ends, not until its
// thread does, unless body bytes the handler left unread are still to come:
// the thread then waits for them, and the request counts until it is done
// with them. An inline plug-in runs on the server thread, which serves
// nothing else meanwhile. Whatever a handler throws ends in a log line and
// a closed connection, never in a dead server.
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "foundation/errors/Exceptions.h"
#include "foundation/net/FairShares.h"
#include "foundation/net/PeerRefusalLog.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

struct HTTPRequestParameters;
struct HTTPServerConfiguration;
class HTTPResponseSender;
class ThreadList;
class URLInfo;

namespace legacy {
class HTTPPlugInInterface;
}

// Thrown to a handler whose request is abandoned because the server stops.
class HTTPPlugInAbortException : public DebuggableException, public NonDumpableException {};
// Thrown to a handler whose request made no progress for its time-out.
class HTTPPlugInTimeoutException : public DebuggableException, public NonDumpableException {};
// Thrown to a handler whose request, waiting for its body, was ended to make
// room for another peer's (FairShareReclaimer): like an abandoned request,
// nobody waits for the handler's own answer; the context answers 503.
class HTTPPlugInReclaimedException : public HTTPPlugInAbortException {};

// Called in a catch block of a plug-in that answers failures itself: passes a
// stop (StopRequest) or an abandoned request on, since nobody waits for an
// answer then, and returns for every other failure.
void RethrowStopOrAbort();

class HTTPPlugIn {
 public:
  static constexpr std::uint32_t DefaultThreadLimit = 250;

  // No paths, inline, limit 0.
  HTTPPlugIn();
  HTTPPlugIn(const UStringRef<UTF8>* paths, std::size_t count, bool threaded);
  HTTPPlugIn(UStringRef<UTF8> path, bool threaded) : HTTPPlugIn(&path, 1, threaded) {}
  virtual ~HTTPPlugIn() = default;
  HTTPPlugIn(const HTTPPlugIn&) = delete;
  HTTPPlugIn& operator=(const HTTPPlugIn&) = delete;

  // The request's handler. It may keep the context (move it out) beyond the
  // call; otherwise the caller destroys it, which completes the response.
  virtual void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) = 0;
  // Runs the request inline or on a thread of its own (see above). Plug-ins
  // that answer from the server thread through the sender override it.
  virtual void ServeRequest(const std::shared_ptr<HTTPRequestParameters>& request, HTTPResponseSender& sender,
                            bool& stopping, const HTTPServerConfiguration& configuration, ThreadList& threads);
  // Read by the relay's connection check: 0 depends on the mode, 1 never,
  // 2 always needs a client certificate.
  virtual std::int32_t ClientCertificateClass() const { return 0; }
  virtual bool RequiresRegisteredComputer() const { return true; }
  virtual bool RequiresCertificateCheck() const { return false; }
  // The route label of the request in the metrics: the registered path it
  // matched.
  virtual CopiedUString<UTF8> GetMetricsRoute(const URLInfo& url) const;

  // Runs one request through the handler on the calling thread: builds the
  // context, times the handler, logs what it throws and then shuts the
  // connection down. `answered` runs once when the response ends, before
  // its last bytes are sent. The request's thread slot, when it has one,
  // counts against its peer's part while the body arrives; `answered` keeps
  // it alive until then.
  void RunRequest(const std::shared_ptr<HTTPRequestParameters>& request, bool& stopping,
                  const HTTPServerConfiguration& configuration, std::function<void()> answered = {},
                  FairShareHold* slot = nullptr);
  // One thread slot for a request of `who`, given back when the hold ends
  // or is emptied; null when the plug-in's threads, or the part of them
  // `who` may run, are all taken. A request that waits for its body takes
  // from its peer's part; one whose body has arrived only from the rooms.
  std::shared_ptr<FairShareHold> TryReserveThread(const PeerStanding& who, bool waitsForBody = true);

  // The first registered path that the request path begins with (ASCII case
  // ignored, one leading '/' skipped); empty when none.
  UStringRef<UTF8> FindRegisteredPath(UStringRef<UTF8> path) const;

  const std::vector<CopiedUString<UTF8>>& Paths() const { return paths_; }
  UStringRef<UTF8> FirstPath() const;
  bool IsThreaded() const { return threaded_; }
  std::int32_t ThreadLimit() const { return threadLimit_; }
  std::uint32_t RunningThreads() const;

  // Tests and the settings-less tools set the limit directly.
  void SetThreadLimit(std::int32_t limit);
  // Writes the summary of the refusals of a minute over by `now`, if they
  // have one (PeerRefusalLog::Flush): a lock held only by the refusals
  // themselves, and a comparison.
  void FlushRefusals(std::int64_t now) { refusals_.Flush(now); }

 private:
  std::int32_t threadLimit_ = 0;
  std::vector<CopiedUString<UTF8>> paths_;
  bool threaded_ = false;
  FairShareLimit slots_{FairShareLimit::QuarterShape(0)};
  PeerRefusalLog refusals_;
};

// Paths are registered without a leading '/'; lookups lower-case and
// percent-decode the request path and fall back to parent paths at '/'
// boundaries, so "a/b" also answers "/A/B/c" but not "/ab". Filled before the
// server runs and only read afterwards, so it takes no lock.
class HTTPPlugInTable {
 public:
  HTTPPlugInTable() = default;
  HTTPPlugInTable(const HTTPPlugInTable&) = delete;
  HTTPPlugInTable& operator=(const HTTPPlugInTable&) = delete;

  // A later registration of the same path wins; the table owns every
  // plug-in registered.
  void Register(std::unique_ptr<HTTPPlugIn> plugIn);
  HTTPPlugIn* Find(UStringRef<UTF8> path) const;
  // The summaries of the plug-ins' refusals of a minute over by `now`.
  void FlushRefusals(std::int64_t now) const;

  std::size_t Count() const { return owned_.size(); }

 private:
  std::unordered_map<std::string, HTTPPlugIn*> byPath_;
  std::vector<std::unique_ptr<HTTPPlugIn>> owned_;
};

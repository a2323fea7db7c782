#include "http/server/HTTPServer.h"

#include <openssl/ssl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "formats/json/JSONMemoryBudget.h"
#include "formats/url/URLInfo.h"
#include "foundation/system/Clock.h"
#include "foundation/system/HeapPages.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/errors/OpenSSLError.h"
#include "http/server/HTTPAccessLog.h"
#include "http/server/HTTPResponseJob.h"
#include "http/server/QueryParameters.h"
#include "http/server/ReadingHTTPConnection.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/net/OpenFileLimit.h"
#include "platform/net/SocketCalls.h"
#include "platform/net/TLSCalls.h"

namespace {

// How many connections one readable listener may hand over in one pass.
constexpr int AcceptBurst = 64;
// The longest wait of a pass while a request is on a plug-in thread; an idle
// server sleeps up to IdleWait, or until its next time-out check or the time
// a throttled job may send again, and wakes at once for anything else.
constexpr std::int64_t InFlightWait = 100000;
constexpr std::int64_t IdleWait = 1000000;
constexpr std::int64_t AcceptPause = 100000;
constexpr std::int64_t BusyRetryWait = 100000;
constexpr std::uint32_t BusyRetryLimit = 300;

// Up to four components of 0..65535 separated by '.' or ','; anything else
// gives no components.
std::vector<std::uint32_t> ParseVersion(std::string_view text) {
  std::vector<std::uint32_t> parts;
  std::uint32_t value = 0;
  bool digits = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return {};
      digits = true;
    } else if ((c == '.' || c == ',') && digits && parts.size() < 3) {
      parts.push_back(value);
      value = 0;
      digits = false;
    } else {
      return {};
    }
  }
  if (!digits) return {};
  parts.push_back(value);
  return parts;
}

// Every request allocates and frees a few kilobytes (its record, its reader,
// its header maps). With the allocator's default, a pass that frees the
// memory of a few dozen answers returns the heap's top to the system and the
// next pass maps it back, and in a process with many threads each return
// costs a TLB shoot-down on every core: the server then spends most of its
// time in the kernel. Keeping up to HeapTopKeptBytes (8 MiB) of freed heap at
// the top of each arena, and 4 MiB after a trim, removes that churn: a pass
// returns nothing unless it freed more than 4 MiB. More is not kept: the
// threshold holds for each of the allocator's arenas, and what an arena keeps
// beside the others counts in the process's peak (HeapPages.h).
void KeepFreedHeapForServing() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(HeapTopKeptBytes));
    (void)::mallopt(M_TOP_PAD, 4 << 20);
  });
}

// The metric labels of a static file asked for without a body type: the same
// few texts for nearly every request, made once per method.
const std::string& StaticFileLabels(HTTPMethod method) {
  thread_local std::map<HTTPMethod, std::string> made;
  std::string& labels = made[method];
  if (labels.empty()) {
    labels = FormatMetricLabel("method", AsStringView(HTTPMethodText(method)));
    labels.push_back(',');
    labels.append(FormatMetricLabel("route", "/generic_file_request"));
  }
  return labels;
}

CopiedUString<UTF8> ServerRedactedTarget(const HTTPRequestParameters& request) {
  try {
    return RedactURLTextForLog(request.url.Ref());
  } catch (...) {
    return request.url;
  }
}

// The debug line of a connection its client closed.
void LogClosedByPeer(const HTTPRequestParameters& request) {
  if (IsLogCategoryEnabled(MakeRef("debug"))) {
    LogMessage(MakeRef("debug")) << "Connection closed by remote host -- " << request.clientAddress.ToText().Text();
  }
}

}  // namespace

namespace {

// The parting of the connections: a quarter kept for the tree, and one
// stranger peer's part the configured one, never more than a quarter (the
// relay's start-up lowers the setting so, and says so: PerClientBound).
FairShareLimit::Shape ConnectionShape(const HTTPServerConfiguration& configuration) {
  FairShareLimit::Shape shape = FairShareLimit::QuarterShape(configuration.MaxConnections);
  shape.perPeer = PerClientBound(configuration.MaxConnections, configuration.MaxConnectionsPerClient);
  return shape;
}

}  // namespace

HTTPServer::HTTPServer(HTTPServerConfiguration& configuration, HTTPPlugInTable& plugIns, Event& stopEvent,
                       const ContentTypeLookup* contentTypes, std::vector<ListeningSocket>* listeners)
    : configuration_(configuration),
      plugIns_(plugIns),
      stopEvent_(stopEvent),
      connections_(std::make_shared<FairShareLimit>(ConnectionShape(configuration), "the connections")),
      sender_(configuration, contentTypes),
      listeners_(listeners ? listeners : &ownListeners_),
      // Plug-in requests mostly find a thread that finished an earlier one
      // instead of starting a thread each.
      threads_(PlugInThreadsKeptIdle, PlugInThreadIdleTimeout) {
  KeepFreedHeapForServing();
  handledRequests_ = metrics_
                         .RegisterFamily(metrics_.Counters(), "veltro_http_server_handled_requests_count",
                                         "Number of requests handled by the HTTP Server")
                         ->CounterSeries("");
  acceptedSockets_ = metrics_
                         .RegisterFamily(metrics_.Counters(), "veltro_http_server_accepted_sockets_count",
                                         "Number of accepted sockets by the HTTP Server")
                         ->CounterSeries("");
  activeConnections_ = metrics_
                           .RegisterFamily(metrics_.Gauges(), "veltro_http_server_active_connections",
                                           "Number of currently active connections in the HTTP Server")
                           ->GaugeSeries("");
  // What documents from outside hold of the process's memory for JSON
  // (SharedJSONBudget), set at each write: how near that room is to the
  // point where it turns documents away.
  jsonMemoryInUse_ = metrics_
                         .RegisterFamily(metrics_.Gauges(), "veltro_http_server_json_memory_in_use_bytes",
                                         "Bytes of the memory for JSON from outside that documents hold now")
                         ->GaugeSeries("");
  parsingTime_ = metrics_.RegisterFamily(metrics_.Histograms(), "veltro_http_server_request_parsing_time",
                                         "Accept times per HTTP Server route");
  processingTime_ = metrics_.RegisterFamily(metrics_.Histograms(), "veltro_http_server_handlers_processing_time",
                                            "Processing times per HTTP Server handler");
  if (listeners == nullptr) (void)OpenListeningSockets(configuration_, stopEvent_, ownListeners_);
  if (listeners_->empty()) throw HTTPServerInitalizationError();
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) RaiseLastSocketError();
  poller_.Set(wakeFd_, SocketPoller::Readable);
  sender_.SetWakeFunction(&HTTPServer::Wake, this);
}

HTTPServer::~HTTPServer() {
  stopEvent_.Signal();
  SetStopping();
  try {
    threads_.JoinAll();
  } catch (...) {
  }
  ownListeners_.clear();
  inFlight_.clear();
  lingering_.clear();
  sender_.DropAllJobs();
  sender_.SetWakeFunction(nullptr, nullptr);
  reading_.clear();
  if (tlsContext_) SSL_CTX_free(tlsContext_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void HTTPServer::SetTLSContext(SSL_CTX* context) {
  if (tlsContext_) SSL_CTX_free(tlsContext_);
  tlsContext_ = context;
  // Write jobs offer a socket what the throttle allows and resume from where
  // the socket stopped, like a plain send.
  if (tlsContext_) (void)SSL_CTX_set_mode(tlsContext_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

void HTTPServer::SetStopping() {
  // Plug-in threads read the flag while they run (and are joined only later).
  std::atomic_ref<bool>(stopping_).store(true, std::memory_order_relaxed);
}

void HTTPServer::Wake(void* self) {
  HTTPServer& server = *static_cast<HTTPServer*>(self);
  // Whatever the caller handed over before this is seen by the pass that
  // the pending wake-up starts, as that pass looks only after clearing it.
  if (server.wakePending_.exchange(true)) return;
  const std::uint64_t one = 1;
  (void)!::write(server.wakeFd_, &one, sizeof one);
}

void HTTPServer::DrainWake() {
  std::uint64_t count;
  (void)!::read(wakeFd_, &count, sizeof count);
  // Cleared after the read: a wake-up written in between is not drained
  // while its flag still stands, which would silence every later one.
  wakePending_.store(false);
  // The pass reads what plug-in threads left (posted steps under a lock,
  // finished requests through their use counts) only after this point.
  // ThreadSanitizer does not model a standalone fence (GCC refuses one in
  // its builds).
#ifndef __SANITIZE_THREAD__
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

std::uint64_t HTTPServer::ActiveConnectionCount() const { return readingCount_ + inFlight_.size(); }

void HTTPServer::WriteMetrics(UTextReceiver<UTF8>& receiver) {
  activeConnections_.Set(static_cast<std::int64_t>(ActiveConnectionCount()));
  jsonMemoryInUse_.Set(static_cast<std::int64_t>(SharedJSONBudget().InUse()));
  metrics_.WriteText(receiver);
}

void HTTPServer::UpdateListenInterest() {
  // A connection that waits on its peer (an idle kept-alive one, one whose
  // head is not in) may make way for a new one.
  const bool room = ActiveConnectionCount() < configuration_.MaxConnections || idle_.Count() > 0 ||
                    connections_->Reclaimable() > 0;
  const bool listen = room && (acceptPausedUntil_ == 0 || Now() >= acceptPausedUntil_);
  if (listen) acceptPausedUntil_ = 0;
  if (listen == listening_) return;
  for (ListeningSocket& listener : *listeners_) poller_.Set(listener.Descriptor(), listen ? SocketPoller::Readable : 0);
  listening_ = listen;
}

void HTTPServer::Run() {
  if (tlsContext_ != nullptr && IsLogCategoryEnabled(MakeRef("debug"))) {
    std::string ciphers;
    if (STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(tlsContext_)) {
      for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
        if (!ciphers.empty()) ciphers.push_back(' ');
        ciphers.append(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i)));
      }
    }
    if (!configuration_.BindAddressList.IsEmpty()) {
      LogMessage(MakeRef("debug")) << "HTTPS server bound to " << configuration_.BindAddressList.Ref() << " on port "
                                   << configuration_.PortNumber << " uses the following TLS ciphers: " << ciphers;
    } else {
      LogMessage(MakeRef("debug")) << "HTTPS server on port " << configuration_.PortNumber
                                   << " uses the following TLS ciphers: " << ciphers;
    }
  }
  // The stop event has no descriptor to poll: a watcher thread turns its
  // signal into a wake-up of the poll, so the loop sleeps while idle.
  Event runEnded;
  std::thread watcher([this, &runEnded] {
    if (Event::WaitForEither(stopEvent_, runEnded, UnlimitedWaitAbove + 1) == &stopEvent_) Wake(this);
  });
  struct JoinWatcher {
    Event& ended;
    std::thread& thread;
    ~JoinWatcher() {
      ended.Signal();
      thread.join();
    }
  } joinWatcher{runEnded, watcher};

  std::uint32_t retries = 0;
  while (!stopEvent_.Wait(0)) {
    try {
      UpdateListenInterest();
      const std::int64_t now = Now();
      sender_.PreparePoll(poller_, now);
      poller_.Wait(PassWait(now));
      PumpSockets(Now());
      retries = 0;
    } catch (const SocketBusyError&) {
      if (retries == 0) {
        LogMessage(MakeRef("debug")) << "SocketBusyError encountered, retrying for up to 30 seconds.";
        retries = 1;
      } else if (retries > BusyRetryLimit) {
        LogMessage(MakeRef("critical")) << "SocketBusyError persisted for 30 seconds, exiting.";
        SetStopping();
        throw;
      } else {
        ++retries;
      }
      (void)stopEvent_.Wait(BusyRetryWait);
      continue;
    }
    try {
      ReportServedFiles();
    } catch (const SocketBusyError&) {
      LogMessage(MakeRef("debug")) << "SocketBusyError encountered, retrying for up to 30 seconds.";
      retries = 1;
      (void)stopEvent_.Wait(BusyRetryWait);
    }
  }
  SetStopping();
}

std::int64_t HTTPServer::PassWait(std::int64_t now) const {
  // Pipelined bytes are parsed at once; a throttled job wakes the loop when
  // it may send again.
  if (!leftover_.empty()) return 0;
  std::int64_t wait = inFlight_.empty() ? IdleWait : InFlightWait;
  if (sender_.HasThrottledJobs()) wait = std::min(wait, sender_.ThrottleWait(now));
  if (acceptPausedUntil_ != 0) wait = std::min(wait, std::max<std::int64_t>(acceptPausedUntil_ - now, 0));
  if (readingCount_ > 0) wait = std::min(wait, std::max<std::int64_t>(nextTimeOutCheck_ - now, 0));
  if (!lingering_.empty()) wait = std::min(wait, std::max<std::int64_t>(nextLingerDeadline_ - now, 0));
  return wait;
}

void HTTPServer::ReportServedFiles() {
  ServedFileList started = sender_.TakeStarted();
  ServedFileList failed = sender_.TakeFailed();
  ServedFileList completed = sender_.TakeCompleted();
  if (!started.empty()) OnFilesStarted(started);
  if (!failed.empty()) OnFilesFailed(failed);
  if (!completed.empty()) OnFilesCompleted(completed);
}

void HTTPServer::PumpSockets(std::int64_t now) {
  OnPumpSockets(poller_);
  for (int fd : poller_.Ready()) {
    if (fd == wakeFd_) {
      DrainWake();
      continue;
    }
    // A ready listener's newcomers come in once the connections are read
    // (below).
    const bool listener = std::any_of(listeners_->begin(), listeners_->end(),
                                      [fd](const ListeningSocket& l) { return l.Descriptor() == fd; });
    if (!listener && !lingering_.empty() && DrainLingering(fd, now)) continue;
    // A connection whose request is in flight stays registered for reading
    // until it reports bytes nobody reads yet (a pipelining client): only
    // then is it silenced, so the common request costs no interest change.
    if (!listener && (static_cast<std::size_t>(fd) >= reading_.size() || !reading_[fd])) {
      if (poller_.Wanted(fd) == SocketPoller::Readable) {
        poller_.Set(fd, 0);
      } else if (poller_.Wanted(fd) == 0) {
        // Silenced and still reported: the connection was reset or hung up,
        // which the poll reports whatever the interest. It leaves the poll
        // set until its request is taken back, or every pass would wake up.
        poller_.Forget(fd);
      }
    }
  }
  threads_.ReapFinished();
  sender_.RunPostedSteps();
  sender_.Pump(poller_, now);
  // Connections with pipelined leftovers first, then the readable ones.
  leftoverNext_.swap(leftover_);
  leftover_.clear();
  bool served = false;
  for (int fd : leftoverNext_) {
    if (fd >= 0 && static_cast<std::size_t>(fd) < reading_.size() && reading_[fd]) {
      ServeConnection(fd, now, poller_.IsReadable(fd));
      served = true;
    }
  }
  for (int fd : poller_.Ready()) {
    if (fd >= 0 && static_cast<std::size_t>(fd) < reading_.size() && reading_[fd] && poller_.IsReadable(fd)) {
      if (std::find(leftoverNext_.begin(), leftoverNext_.end(), fd) != leftoverNext_.end()) continue;
      ServeConnection(fd, now, true);
      served = true;
    }
  }
  leftoverNext_.clear();
  if (served) ServeLateRequests();
  // A newcomer is judged by what the open connections hold waiting, so it
  // comes in only once the pass has read what the poll reported of them:
  // until it is read, a kept-alive connection whose client's next request
  // has come, or whose client has closed it, still counts as idle. Judged
  // before, a newcomer at its address's part or at a full room would close
  // such a connection as the idle one to make way, its request unanswered,
  // and the computers behind one address, asking faster than a loaded
  // server reads, would find their departed connections and unread requests
  // counted as waiting against their own newcomers. The poll is
  // level-triggered: after a late look the listener is still reported.
  for (ListeningSocket& l : *listeners_) {
    if (poller_.IsReadable(l.Descriptor())) Accept(l, now);
  }
  sender_.WriteFreshJobs(now);
  TakeBackFinished(now);
  if (now >= nextTimeOutCheck_) CheckReadTimeOuts(now);
  if (!lingering_.empty() && now >= nextLingerDeadline_) CloseLateLingering(now);
}

void HTTPServer::ServeLateRequests() {
  // Answers leave together at the end of a pass, so a request that arrived
  // while the pass served the others would wait for the rest of this pass
  // and then for the whole next one: under load that is the slowest answer
  // of all. One more look, without waiting, lets it join this pass's
  // answers. The poll is level-triggered: whatever else it reports now
  // (writable jobs, the wake-up, a silenced connection) is reported again by
  // the next pass's poll and handled there; a listener's newcomers come in
  // right after this look (PumpSockets).
  if (poller_.Wait(0) == 0) return;
  const std::int64_t now = Now();
  for (int fd : poller_.Ready()) {
    if (fd >= 0 && static_cast<std::size_t>(fd) < reading_.size() && reading_[fd] && poller_.IsReadable(fd)) {
      ServeConnection(fd, now, true);
    }
  }
}

void HTTPServer::Accept(ListeningSocket& listener, std::int64_t now) {
  const int ceiling = ConnectionDescriptorCeiling();
  for (int i = 0; i < AcceptBurst && (ActiveConnectionCount() < configuration_.MaxConnections ||
                                      idle_.Count() > 0 || connections_->Reclaimable() > 0);
       ++i) {
    try {
      // No descriptor left is told by value: with none, the handling must
      // need none, and an exception object is no help (the sanitizer checks
      // calls on one with a pipe of its own).
      bool noDescriptorLeft = false;
      std::optional<Socket> accepted = listener.TryAccept(tlsContext_, &noDescriptorLeft);
      if (noDescriptorLeft) {
        // A lingering connection holds a descriptor and no place: it goes
        // before a new connection waits for one.
        if (CloseOldestLingering()) continue;
        AcceptFailed(now, MakeRef("no file descriptor left"));
        return;
      }
      // The queue is empty: the usual end of a pass's accepts.
      if (!accepted) {
        acceptFailure_.clear();
        return;
      }
      Socket socket = std::move(*accepted);
      std::shared_ptr<ConnectionAdmission> admission = Admit(socket);
      if (!admission) {
        acceptFailure_.clear();
        acceptedSockets_.Increment();
        // Taken from the listen queue and closed at once: left waiting there,
        // the surplus of one client would hold back every other client's.
        socket.Close();
        continue;
      }
      if (socket.Descriptor() >= ceiling && !MoveBelowCeiling(socket, ceiling, admission->Hold())) {
        // Closed at once rather than kept: the process's last descriptors
        // are not the connections' to take.
        socket.Close();
        AcceptFailed(now, MakeRef("no file descriptor left"));
        return;
      }
      acceptFailure_.clear();
      // The descriptor number may have served a closed connection before.
      poller_.Forget(socket.Descriptor());
      acceptedSockets_.Increment();
      // Responses leave in whole pieces (a head, then the body), so waiting
      // for the client's acknowledgement before sending a short last piece
      // only adds the client's delayed-ACK time to every answer.
      const int noDelay = 1;
      (void)::setsockopt(socket.Descriptor(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
      auto connection = std::make_unique<ReadingHTTPConnection>(std::move(socket), configuration_, now);
      connection->Request()->admission = std::move(admission);
      AddReading(std::move(connection));
    } catch (const SocketError& e) {
      if (e.Code() != EAGAIN && e.Code() != EWOULDBLOCK) AcceptFailed(now, CurrentExceptionMessage().Ref());
      return;
    } catch (const SocketClosedError&) {
      LogMessage(MakeRef("debug")) << "PumpSockets accept error: " << CurrentExceptionMessage().Ref();
      return;
    } catch (const SocketBusyError&) {
      return;
    } catch (...) {
      AcceptFailed(now, CurrentExceptionMessage().Ref());
      return;
    }
  }
}

std::shared_ptr<ConnectionAdmission> HTTPServer::Admit(const Socket& socket) {
  auto admission = std::make_shared<ConnectionAdmission>(connections_, AdmissionStanding(socket));
  FairShareHold& hold = admission->Hold();
  // A new connection has sent nothing yet: it counts against its peer's
  // part until its first request is in. At a full room the take makes room
  // from the address holding most connections waiting, when it holds more
  // than this one's; those it took are closed before anything else.
  const auto take = [this, &hold] {
    const bool taken = hold.TryTake(1);
    CloseReclaimed();
    return taken;
  };
  if (take()) return admission;
  const PeerStanding& who = hold.Standing();
  // Judged by the refused take.
  const PeerRank rank = who.Rank();
  const IPAddress& peer = who.Address();
  if (rank != PeerRank::Own && hold.PeerAtPart()) {
    // At its part, the peer's own idle connections make way for its new
    // one, the one that waited longest first: behind one address are many
    // computers, each asking on a connection of its own. A peer whose
    // connections all wait for a head, a handshake or a body gets no more.
    while (hold.PeerAtPart()) {
      if (!CloseIdleOf(FairSharePeerKey::Of(peer))) {
        NoteConnectionRefused(who, true);
        return nullptr;
      }
    }
    if (take()) return admission;
  }
  // The rooms are full and no address holds more waiting than this one's.
  while (CloseIdleFor(hold)) {
    if (take()) return admission;
  }
  NoteConnectionRefused(who, false);
  return nullptr;
}

bool HTTPServer::CloseIdleFor(const FairShareHold& newcomer) {
  if (CloseIdleOf(FairSharePeerKey::Of(newcomer.Standing().Address()))) return true;
  if (newcomer.Standing().KnownRank() != PeerRank::Own || idle_.Oldest() < 0) return false;
  CloseIdle(idle_.Oldest());
  return true;
}

void HTTPServer::CloseReclaimed() {
  while (reclaimed_ != nullptr) {
    ReadingHTTPConnection* connection = reclaimed_;
    reclaimed_ = connection->NextReclaimed();
    const std::shared_ptr<HTTPRequestParameters> request = connection->Request();
    const int fd = request->socket.Descriptor();
    NoteConnectionReclaimed(*request);
    if (fd < 0 || static_cast<std::size_t>(fd) >= reading_.size() || reading_[fd].get() != connection) continue;
    // Forgotten while the number is still this connection's, and closed
    // now: the new connection may need the descriptor.
    poller_.Forget(fd);
    request->socket.Shutdown();
    RemoveReading(fd);
  }
  for (HTTPResponseJob* job = sender_.TakeReclaimedJobs(); job != nullptr; job = job->NextReclaimed()) {
    HTTPRequestParameters& request = *job->Request();
    NoteConnectionReclaimed(request);
    const int fd = request.socket.Descriptor();
    if (fd < 0) continue;
    // The answer is cut short and its client reads nothing: the rest the
    // kernel holds is dropped with the connection rather than sent after
    // the close. The job ends at the sender's next pass.
    poller_.Forget(fd);
    request.socket.DiscardUnsentOnClose();
    request.socket.Shutdown();
  }
}

void HTTPServer::NoteConnectionReclaimed(const HTTPRequestParameters& request) {
  const IPAddress& peer = request.admission ? request.admission->Hold().Standing().Address() : request.clientAddress;
  if (connectionReclaims_.Due(peer, Now())) {
    LogMessage(MakeRef("critical"))
        << "Connections of " << peer.ToText().Text()
        << " that wait for a request head, a TLS handshake, their next request or their answer to be read are "
           "closed to make room for other addresses: the connections are all taken, and the address holds the "
           "most of them waiting ("
        << connections_->WaitingOf(peer) + 1
        << "). Connections of one address closed so are logged once a minute";
  } else if (IsLogCategoryEnabled(MakeRef("debug"))) {
    LogMessage(MakeRef("debug")) << "Waiting connection of " << peer.ToText().Text()
                                 << " closed to make room for another address";
  }
}

void HTTPServer::NoteConnectionRefused(const PeerStanding& who, bool byPart) {
  const IPAddress& peer = who.Address();
  // Judged by the refused take: this machine's or the parent's refusal is
  // told past the minute's cap.
  if (!connectionRefusals_.Due(who, Now())) {
    if (IsLogCategoryEnabled(MakeRef("debug"))) {
      LogMessage(MakeRef("debug")) << "Too many connections from " << peer.ToText().Text() << ", connection closed";
    }
    return;
  }
  const FairShareLimit::Shape shape = connections_->GetShape();
  const PeerRank rank = who.KnownRank();
  LogMessage line(MakeRef("critical"));
  line << "Connections of " << peer.ToText().Text();
  if (rank == PeerRank::Own) line << ", this machine or its parent,";
  line << " are closed: ";
  if (rank == PeerRank::Own) {
    line << "all the connections (" << shape.capacity
         << ") are taken, and none of them waits for another address. VLTRelay / HTTPServer / MaxConnections "
            "raises them";
  } else if (byPart) {
    line << "the address holds its part of the connections (" << shape.PartOf(rank)
         << ") with connections that wait for a request head, a TLS handshake or a request body, none of them "
            "idle. VLTRelay / HTTPServer / MaxConnectionsPerClient raises the part (to a quarter of "
            "MaxConnections at most)";
  } else {
    line << "the connections other computers than this one and its parent may hold (" << shape.RoomOf(rank)
         << ") are all taken, and no other address holds more of them waiting for it. VLTRelay / HTTPServer / "
            "MaxConnections ("
         << shape.capacity << ") raises them";
  }
  line << "; refusals of one address are logged once a minute";
}

bool HTTPServer::CloseIdleOf(const FairSharePeerKey& peer) {
  const int fd = idle_.OldestOf(peer);
  if (fd < 0) return false;
  CloseIdle(fd);
  return true;
}

void HTTPServer::CloseIdle(int fd) {
  const std::shared_ptr<HTTPRequestParameters> request = reading_[fd]->Request();
  if (IsLogCategoryEnabled(MakeRef("debug"))) {
    LogMessage(MakeRef("debug")) << "Idle connection of " << request->clientAddress.ToText().Text()
                                 << " closed to make room for a new one";
  }
  // Forgotten while the number is still this connection's, and closed now:
  // the new connection may need the descriptor.
  poller_.Forget(fd);
  request->socket.Shutdown();
  RemoveReading(fd);
}

bool HTTPServer::KeepWithinPart(HTTPRequestParameters& request) {
  if (!request.admission) return true;
  // Back from its request, a kept-alive connection waits for its client
  // again: it counts against its peer's part, and where the part is full
  // the peer's own connection that has been idle longest makes way.
  FairShareHold& hold = request.admission->Hold();
  hold.SetParted(false);
  // Judged before it waits: admitted unjudged, as a stranger's, it would
  // otherwise wait as one, and be taken for a stranger's newcomer.
  hold.Rerank();
  const IPAddress& peer = hold.Standing().Address();
  while (!hold.TryPart()) {
    if (!CloseIdleOf(FairSharePeerKey::Of(peer))) {
      NoteConnectionRefused(hold.Standing(), true);
      return false;
    }
  }
  return true;
}

bool HTTPServer::MoveBelowCeiling(Socket& socket, int ceiling, FairShareHold& newcomer) {
  // A lingering connection holds a descriptor and no place: it goes first,
  // and nobody's place is taken for the number.
  if (!CloseOldestLingering()) {
    const bool reclaimed = newcomer.ReclaimOne();
    CloseReclaimed();
    if (!reclaimed && !CloseIdleFor(newcomer)) return false;
  }
  // The lowest free number: the closed connection's, unless another part of
  // the process took it meanwhile.
  int lower = ::fcntl(socket.Descriptor(), F_DUPFD_CLOEXEC, 0);
  if (lower < 0) return false;
  if (lower >= ceiling) {
    ::close(lower);
    return false;
  }
  // No TLS object is made before the first read: the copy is the socket.
  Socket moved(lower, tlsContext_, socket.Peer(), socket.DetectsPlain());
  socket.Close();
  socket = std::move(moved);
  return true;
}

void HTTPServer::CountIdle(int fd) {
  ReadingHTTPConnection& connection = *reading_[fd];
  const bool idle = connection.IsIdleKeptAlive();
  if (idle == connection.countedIdle) return;
  connection.countedIdle = idle;
  const HTTPRequestParameters& request = *connection.Request();
  if (request.admission) {
    request.admission->Hold().SetReclaimable(&connection,
                                             idle ? FairShareWaiting::Stalled : FairShareWaiting::InProgress);
  }
  if (!idle) {
    idle_.Remove(fd);
    return;
  }
  idle_.Add(fd, FairSharePeerKey::Of(request.admission ? request.admission->Hold().Standing().Address()
                                                       : request.clientAddress));
}

void HTTPServer::AcceptFailed(std::int64_t now, UStringRef<UTF8> message) {
  // A connection that cannot be accepted (no descriptor left, say) keeps its
  // listener readable: without a pause the loop would spin instead of
  // serving the connections it has. The failure is logged once as it
  // starts: the tries after each pause fail alike for as long as it lasts.
  acceptPausedUntil_ = now + AcceptPause;
  const std::string_view text = AsStringView(message);
  if (text == acceptFailure_) return;
  acceptFailure_.assign(text);
  LogMessage(MakeRef("critical")) << "PumpSockets accept error: " << message;
}

void HTTPServer::AddReading(std::unique_ptr<ReadingHTTPConnection> connection) {
  const int fd = connection->Request()->socket.Descriptor();
  if (fd < 0) return;
  if (static_cast<std::size_t>(fd) >= reading_.size()) reading_.resize(static_cast<std::size_t>(fd) + 64);
  // Bytes of the next request may wait in the connection's own buffer, or
  // in its TLS object: the descriptor reports neither.
  const bool leftover = connection->HasUnparsedBytes() || connection->Request()->socket.HasPendingTLSData();
  // While it is read it waits on its client: its place may be taken for
  // another address's connection (CloseReclaimed).
  connection->SetReclaimedList(&reclaimed_);
  // An idle kept-alive connection has nothing under way: any newcomer may
  // take its place. One whose head or handshake is coming is under way.
  if (connection->Request()->admission) {
    connection->Request()->admission->Hold().SetReclaimable(
        connection.get(), connection->IsIdleKeptAlive() ? FairShareWaiting::Stalled : FairShareWaiting::InProgress);
  }
  reading_[fd] = std::move(connection);
  ++readingCount_;
  CountIdle(fd);
  poller_.Set(fd, SocketPoller::Readable);
  if (leftover) leftover_.push_back(fd);
}

void HTTPServer::RemoveReading(int fd) {
  if (!reading_[fd]) return;
  if (reading_[fd]->countedIdle) idle_.Remove(fd);
  // Before the connection ends: its record (and its place) may live on
  // with a plug-in.
  const std::shared_ptr<HTTPRequestParameters>& request = reading_[fd]->Request();
  if (request->admission) request->admission->Hold().SetReclaimable(nullptr);
  reading_[fd].reset();
  --readingCount_;
}

void HTTPServer::ServeConnection(int fd, std::int64_t now, bool readable) {
  ReadingHTTPConnection& connection = *reading_[fd];
  const std::shared_ptr<HTTPRequestParameters> request = connection.Request();
  try {
    if (connection.HasUnparsedBytes()) connection.ParseUnparsedBytes();
    if ((readable || request->socket.HasPendingTLSData()) && !connection.IsDone()) connection.ReadFromSocket(now);
    if (connection.IsComplete()) {
      const std::int64_t start = connection.RequestStartTime();
      RemoveReading(fd);
      DispatchRequest(request, start);
    } else if (connection.IsDone()) {
      // Forgotten while the number is still this connection's: once closed,
      // another thread may open a file under it at once.
      poller_.Forget(fd);
      request->socket.Shutdown();
      RemoveReading(fd);
    } else {
      // Bytes of its head (or handshake) came: of its peer's connections
      // that wait, it is the last to make way.
      if (readable && request->admission) request->admission->Hold().Progressed();
      CountIdle(fd);
    }
    return;
  } catch (const HTTPRequestError& e) {
    RemoveReading(fd);
    try {
      // Taken back like a dispatched request once its refusal is out, so a
      // derived server is told of it too; the connection then ends.
      request->headRefused = true;
      inFlight_.push_back(request);
      sender_.SendResponse(request, MakeJSONErrorResponse(e.Status()), false);
      return;
    } catch (...) {
      LogConnectionFailure(*request);
    }
  } catch (const SocketClosedError&) {
    // The end of most connections: caught by its type here, as rethrowing it
    // to sort it out costs a second unwinding on every close.
    LogClosedByPeer(*request);
  } catch (...) {
    LogConnectionFailure(*request);
  }
  // Only a descriptor that is still open is forgotten (and before it is
  // closed): a closed number may already be another thread's file.
  if (request->socket.Descriptor() == fd) poller_.Forget(fd);
  request->socket.Shutdown();
  if (static_cast<std::size_t>(fd) < reading_.size() && reading_[fd]) RemoveReading(fd);
}

// Only inside a catch block: the log lines of a connection that failed.
void HTTPServer::LogConnectionFailure(const HTTPRequestParameters& request) {
  // Every connection a client closes passes here: the texts are made only
  // for a line that is written.
  const bool debug = IsLogCategoryEnabled(MakeRef("debug"));
  const char* reason = "PumpSockets read error with client";
  try {
    throw;
  } catch (const SocketClosedError&) {
    LogClosedByPeer(request);
    return;
  } catch (const SSL_read_Failed&) {
    reason = "OpenSSL read connection failed";
  } catch (const OpenSSLError&) {
    LogMessage(MakeRef("audit-ssl"), 0, 2, UStringRef<UTF8>(), 7, 15, 6)
        << "OpenSSL connection failed " << request.clientAddress.ToText().Text() << ": "
        << CurrentExceptionMessage().Ref();
    reason = "OpenSSL connection failed";
  } catch (...) {
  }
  if (debug) {
    LogMessage(MakeRef("debug")) << reason << " -- " << request.clientAddress.ToText().Text() << ": "
                                 << CurrentExceptionMessage().Ref();
  }
}

Socket HTTPServer::ReleaseConnection(const std::shared_ptr<HTTPRequestParameters>& request) {
  if (request->socket.Descriptor() != -1) poller_.Forget(request->socket.Descriptor());
  return std::move(request->socket);
}

void HTTPServer::TakeBackFinished(std::int64_t now) {
  for (std::size_t i = 0; i < inFlight_.size();) {
    std::shared_ptr<HTTPRequestParameters>& request = inFlight_[i];
    if (request.use_count() > 1) {
      ++i;
      continue;
    }
    // Whatever the last other holder wrote into the record is visible now.
    // ThreadSanitizer does not model a standalone fence (GCC refuses one in
    // its builds); what it sees are the acquire loads of the plug-in's last
    // stores just below.
#ifndef __SANITIZE_THREAD__
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    // A plug-in thread that ended the connection says so through the socket
    // (release after its Hangup, acquire here), an ordering that tools which
    // do not model the fence above can see too.
    const bool hungUp = request->socket.IsHungUp();
    const std::int64_t handlerTime = request->handlerTime.load();
    OnRequestEnded(*request);
    if (!request->metricLabels.IsEmpty() && handlerTime > 0) {
      processingTime_
          ->HistogramSeries(std::string(AsStringView(request->metricLabels.Ref())), MetricsBucketBounds())
          .Observe(static_cast<double>(handlerTime) / 1000000.0);
    }
    // A plug-in that ended the connection left its descriptor open: the
    // number is given back only here, after the poller stopped watching it,
    // so no newer connection that gets the number can be mistaken for it.
    if (hungUp && (request->lingerBytes == 0 || !Linger(*request, now))) {
      poller_.Forget(request->socket.HeldDescriptor());
      request->socket.Close();
    }
    if (request->takeOver && request->socket.Descriptor() != -1) {
      // Handed over whole: the poller forgets the number first, as the new
      // owner may close it on another thread at once.
      poller_.Forget(request->socket.Descriptor());
      const std::function<void(Socket&&)> takeOver = std::move(request->takeOver);
      try {
        takeOver(std::move(request->socket));
      } catch (...) {
        LogMessage(MakeRef("critical")) << "Connection hand-over failed: " << CurrentExceptionMessage().Ref();
      }
      request->socket.Shutdown();
    }
    if (request->socket.Descriptor() != -1 && request->admission && request->admission->Hold().Reclaimed()) {
      // Its place went to another address while its body arrived: it was
      // answered 503 and ends.
      poller_.Forget(request->socket.Descriptor());
      request->socket.Shutdown();
    }
    if (request->socket.Descriptor() != -1 && (request->headRefused || !request->DiscardBufferedBody())) {
      // The rest of a body nobody read is still to come on the socket; read
      // as the next request it would be one the client's proxies never saw.
      // After a refused head there is no telling where the next one starts.
      poller_.Forget(request->socket.Descriptor());
      request->socket.Shutdown();
    }
    if (request->socket.Descriptor() != -1) {
      const ByteRange left = request->BodyWindow();
      try {
        auto next = std::make_unique<ReadingHTTPConnection>(std::move(request->socket), configuration_, now,
                                                            left.begin, left.end);
        next->Request()->admission = std::move(request->admission);
        next->MarkKeptAlive();
        if (KeepWithinPart(*next->Request())) {
          AddReading(std::move(next));
        } else {
          poller_.Forget(next->Request()->socket.Descriptor());
          next->Request()->socket.Shutdown();
        }
      } catch (...) {
        if (IsLogCategoryEnabled(MakeRef("debug"))) {
          LogMessage(MakeRef("debug")) << "PumpSockets read error with client -- "
                                       << request->clientAddress.ToText().Text() << ": "
                                       << CurrentExceptionMessage().Ref();
        }
      }
    }
    request = std::move(inFlight_.back());
    inFlight_.pop_back();
  }
}

bool HTTPServer::Linger(HTTPRequestParameters& request, std::int64_t now) {
  const int fd = request.socket.HeldDescriptor();
  if (fd < 0) return false;
  // Whose it is as the connections judged it (a tunnel's stream is its far
  // end's), judged at most once.
  const PeerStanding& who = request.admission ? request.admission->Hold().Standing() : request.standing;
  Lingering& lingering = lingering_.emplace_back(lingerPlaces_, who, lingerReclaimed_);
  lingering.self = std::prev(lingering_.end());
  const bool placed = lingering.place.TryTake(1);
  // A take at full places ends the connection gone longest without bytes
  // of the address holding most; it is closed before anything else.
  while (lingerReclaimed_ != nullptr) {
    Lingering& taken = *lingerReclaimed_;
    lingerReclaimed_ = taken.nextReclaimed;
    NoteLingerRefused(taken.place.Standing(), true, false);
    CloseLingering(taken);
  }
  if (!placed) {
    NoteLingerRefused(lingering.place.Standing(), false, lingering.place.PeerAtPart());
    lingering_.erase(lingering.self);
    return false;
  }
  const std::int64_t drain = configuration_.LeftoverBodyDrainTime;
  const std::int64_t deadline = now + drain;
  if (lingering_.size() == 1 || deadline < nextLingerDeadline_) nextLingerDeadline_ = deadline;
  if (static_cast<std::size_t>(fd) >= lingeringAt_.size()) lingeringAt_.resize(static_cast<std::size_t>(fd) + 64);
  lingering.socket = std::move(request.socket);
  lingering.left = std::min(request.lingerBytes, LingerByteBound);
  // The drain time in hand, and never more: the bytes a client sent early
  // buy no silence past it.
  lingering.pace = BodyPace(drain, configuration_.BodyMinimumRate, drain);
  lingering.judged = now;
  lingering.deadline = deadline;
  // Its client's bytes are its progress: of its address's lingering
  // connections, the one gone longest without them makes way first.
  lingering.place.SetReclaimable(&lingering, FairShareWaiting::InProgress);
  lingeringAt_[static_cast<std::size_t>(fd)] = &lingering;
  poller_.Set(fd, SocketPoller::Readable);
  return true;
}

bool HTTPServer::DrainLingering(int fd, std::int64_t now) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= lingeringAt_.size()) return false;
  Lingering* const found = lingeringAt_[static_cast<std::size_t>(fd)];
  if (found == nullptr) return false;
  Lingering& lingering = *found;
  std::uint8_t dropped[16384];
  std::uint64_t read = 0;
  // Whether the client is done: it sent all it declared (nothing is left
  // unread to turn the close into a reset), ended its side, or failed.
  bool done = true;
  while (lingering.left > 0) {
    if (read >= LingerBytesPerPass) {
      done = false;
      break;
    }
    const std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof dropped, lingering.left));
    const ssize_t n = ::recv(fd, dropped, most, MSG_DONTWAIT);
    if (n > 0) {
      read += static_cast<std::uint64_t>(n);
      lingering.left -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    done = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  if (!done) {
    // The time since the last look was spent waiting for the client, and
    // what it sent meanwhile pays for more: its deadline moves later (the
    // earliest one kept stays a bound below it).
    lingering.pace.Waited(now - lingering.judged);
    lingering.pace.Arrived(read);
    lingering.judged = now;
    lingering.deadline = now + lingering.pace.Left();
    done = lingering.deadline <= now;
    if (read > 0) lingering.place.Progressed();
  }
  if (done) CloseLingering(lingering);
  return true;
}

void HTTPServer::CloseLingering(Lingering& lingering) {
  Socket& socket = lingering.socket;
  const int fd = socket.HeldDescriptor();
  if (fd >= 0 && static_cast<std::size_t>(fd) < lingeringAt_.size()) lingeringAt_[static_cast<std::size_t>(fd)] = nullptr;
  poller_.Forget(fd);
  socket.Close();
  // Before the record ends: its place is given back with it.
  lingering.place.SetReclaimable(nullptr);
  lingering_.erase(lingering.self);
}

void HTTPServer::NoteLingerRefused(const PeerStanding& who, bool reclaimed, bool byPart) {
  const IPAddress& peer = who.Address();
  if (!lingerRefusals_.Due(who, Now())) {
    if (IsLogCategoryEnabled(MakeRef("debug"))) {
      LogMessage(MakeRef("debug")) << "Connection of " << peer.ToText().Text()
                                   << " closed without waiting for the rest of its request body";
    }
    return;
  }
  const FairShareLimit::Shape shape = lingerPlaces_.GetShape();
  LogMessage line(MakeRef("critical"));
  line << "Connections of " << peer.ToText().Text()
       << " whose requests were answered 503 to make room are closed without waiting for the rest of their "
          "bodies, so their clients may not read the answer: ";
  if (reclaimed) {
    line << "the connections that wait so are all taken, and the address holds the most of them";
  } else if (byPart) {
    line << "the address holds its part of the connections that wait so (" << shape.PartOf(who.KnownRank()) << ")";
  } else {
    line << "the connections that wait so (" << shape.RoomOf(who.KnownRank())
         << (who.KnownRank() == PeerRank::Stranger ? " for strangers" : " for relays below and strangers")
         << ") are all taken, and no other address holds more of them";
  }
  line << "; such connections of one address are logged once a minute";
}

void HTTPServer::CloseLateLingering(std::int64_t now) {
  std::int64_t next = 0;
  for (auto at = lingering_.begin(); at != lingering_.end();) {
    Lingering& lingering = *at++;
    if (lingering.deadline <= now) {
      CloseLingering(lingering);
      continue;
    }
    if (next == 0 || lingering.deadline < next) next = lingering.deadline;
  }
  nextLingerDeadline_ = next;
}

bool HTTPServer::CloseOldestLingering() {
  if (lingering_.empty()) return false;
  CloseLingering(lingering_.front());
  return true;
}

void HTTPServer::CheckReadTimeOuts(std::int64_t now) {
  // A minute of refusals is summed up now, not only at the next refusal:
  // the connections', the plug-ins' threads' (a handful of plug-ins) and
  // the process's memory for JSON from outside, whose readers have no timer
  // of their own. Each is a lock only the refusals themselves hold, and a
  // summary is a line handed to the log's queue.
  connectionRefusals_.Flush(now);
  connectionReclaims_.Flush(now);
  lingerRefusals_.Flush(now);
  plugIns_.FlushRefusals(now);
  SharedJSONBudget().FlushRefusals(now);
  for (std::size_t fd = 0; fd < reading_.size(); ++fd) {
    ReadingHTTPConnection* connection = reading_[fd].get();
    if (connection == nullptr) continue;
    connection->CheckReadTimeOut(now);
    if (connection->IsDone() && !connection->IsComplete()) {
      poller_.Forget(static_cast<int>(fd));
      connection->Request()->socket.Shutdown();
      RemoveReading(static_cast<int>(fd));
    }
  }
  // Time-outs are seconds long; looking a few times per time-out is enough.
  const std::int64_t shortest = std::min(configuration_.ReadTimeOut, configuration_.RequestHeadTimeOut);
  const std::int64_t step = std::clamp<std::int64_t>(shortest / 4, 1000, 1000000);
  nextTimeOutCheck_ = now + step;
}

bool HTTPServer::ClientVersionAllowsRedirect(const HTTPHeaderMap& headers) {
  std::vector<std::uint32_t> version;
  const auto agent = headers.FirstValue(MakeRef("User-Agent"));
  if (agent && !agent->IsEmpty()) {
    std::string_view text = AsStringView(*agent);
    if (text.find("Veltro") != std::string_view::npos || text.find("VLTRelay") != std::string_view::npos) {
      if (!text.empty() && text.back() == ')') text.remove_suffix(1);
      const std::size_t space = text.rfind(' ');
      version = ParseVersion(space == std::string_view::npos ? text : text.substr(space + 1));
    }
  }
  if (std::all_of(version.begin(), version.end(), [](std::uint32_t c) { return c == 0; })) return true;
  static constexpr std::uint32_t Minimum[4] = {10, 0, 7, 0};
  for (std::size_t i = 0; i < version.size() && i < 4; ++i) {
    if (version[i] != Minimum[i]) return version[i] > Minimum[i];
  }
  return true;
}

void HTTPServer::DispatchRequest(const std::shared_ptr<HTTPRequestParameters>& request, std::int64_t startTime) {
  handledRequests_.Increment();
  OnRequest(*request);
  // Judged by the address the hooks settled on (a tunnel stream's far end,
  // not the tunnel's end on this machine), and only when a shared limit
  // would otherwise turn the request away.
  request->standing = PeerStanding(request->clientAddress, peerJudge_);
  // Its request in, the connection is served at the server's speed and
  // leaves its peer's part, unless the body is still to come: the request's
  // context keeps it parted until the body has arrived.
  request->bodyArrivedAtDispatch = request->BodyArrived();
  if (request->admission) request->admission->Hold().SetParted(!request->bodyArrivedAtDispatch);
  if (PreDispatch(request, stopping_, configuration_)) return;
  const URLInfo url(request->url.Ref());
  const UStringRef<UTF8> path = url.HasPath() ? url.Path() : UStringRef<UTF8>();
  if (path.IsEmpty() || path.Begin()[0] != '/') {
    sender_.SendErrorPage(request, 404, false);
    return;
  }
  LogHTTPRequest(configuration_, request->method, request->url.Ref(), request->clientAddress);
  if (IsLogCategoryEnabled(MakeRef("debug"))) {
    LogMessage(MakeRef("debug")) << ServerRedactedTarget(*request).Ref() << " - " << request->clientAddress.ToText().Text();
  }
  inFlight_.push_back(request);
  HTTPPlugIn* plugIn = plugIns_.Find(path);

  const auto contentType = request->headers.FirstValue(MakeRef("Content-Type"));
  const bool typed = contentType && !contentType->IsEmpty();
  std::string built;
  if (plugIn != nullptr || typed) {
    built = FormatMetricLabel("method", AsStringView(HTTPMethodText(request->method)));
    built.push_back(',');
    built.append(plugIn ? FormatMetricLabel("route", AsStringView(plugIn->GetMetricsRoute(url).Ref()))
                        : FormatMetricLabel("route", "/generic_file_request"));
    if (typed) {
      built.push_back(',');
      built.append(FormatMetricLabel("contentType", MetricMediaTypeLabel(AsStringView(*contentType))));
    }
  }
  const std::string& labels = (plugIn != nullptr || typed) ? built : StaticFileLabels(request->method);
  parsingTime_->HistogramSeries(labels, MetricsBucketBounds())
      .Observe(static_cast<double>(Now() - startTime) / 1000000.0);
  request->metricLabels = CopiedUString<UTF8>(MakeRef(labels));

  switch (CheckConnection(*request, plugIn)) {
    case 2:
      if (plugIn) {
        plugIn->ServeRequest(request, sender_, stopping_, configuration_, threads_);
      } else {
        ServeStaticFile(request);
      }
      break;
    case 1:
      sender_.SendErrorPage(request, 403, false);
      break;
    case 0:
      if (ClientVersionAllowsRedirect(request->headers)) {
        sender_.SendResponse(request, MakeHTTPSRedirectResponse(url, request->headers), false);
      } else {
        sender_.SendErrorPage(request, 403, false);
      }
      break;
    default:
      break;
  }
}

void HTTPServer::SendHookResponse(const std::shared_ptr<HTTPRequestParameters>& request, HTTPResponse&& response) {
  inFlight_.push_back(request);
  sender_.SendResponse(request, std::move(response), false);
}

void HTTPServer::ServeStaticFile(const std::shared_ptr<HTTPRequestParameters>& request) {
  const std::int64_t start = MonotonicMicroseconds();
  struct Timing {
    HTTPRequestParameters& request;
    std::int64_t start;
    ~Timing() { request.handlerTime.store(MonotonicMicroseconds() - start); }
  } timing{*request, start};
  if (!configuration_.ServeStaticFiles) {
    sender_.SendErrorPage(request, 501, false);
  } else if (request->method != HTTPMethod::Get) {
    sender_.SendErrorPage(request, 405, false);
  } else {
    const URLInfo url(request->url.Ref());
    sender_.ServeFileUnderRoot(request, url.Path(), MakeRef("utf-8"), false, false);
  }
}

#pragma once
// HTTPServer: the relay's HTTP(S) server. The thread that calls Run owns
// every socket: it accepts connections, reads request heads, dispatches each
// complete request (to a derived server's hooks, the plug-in registered for
// its path, or the static files under ServerRootPath), drives the write jobs
// of the response sender and reads the next request of a kept-alive
// connection, pipelined bytes first.
//
//   HTTPPlugInTable plugIns;  plugIns.Register(...);
//   ContentTypeTable types;
//   HTTPServer server(configuration, plugIns, stopEvent, &types);
//   server.Run();                        // until stopEvent is signalled
//
// Plug-in threads never touch the server's lists: they hand a request back
// by dropping their share of it, and end a connection with Socket::Hangup,
// never by closing its descriptor: this thread closes it once its poller has
// forgotten the number.
//
// A connection is admitted as it is accepted, by its own peer (for a
// tunnel's stream, the peer the derived server names: AdmissionStanding), to
// a FairShareLimit over MaxConnections: one stranger peer holds at most
// MaxConnectionsPerClient (never more than a quarter of them), strangers
// together leave a quarter to the tree, a relay registered below holds at
// most half, and strangers and relays together leave an eighth to this
// machine and the parent, which take from all of them. A peer's part counts
// only the connections that wait for the peer: one whose request head (its
// TLS handshake included) is not in yet, one whose request body is still
// arriving, one kept alive and idle. A connection whose request is being
// served counts only in the rooms, so that the computers behind one address
// (an office NAT) are served together while a stranger's slow ones stay
// within its part; so does one whose answer its client has taken nothing of
// for a moment (AnswerStall), which waits on its client at a full room
// (below) but is the relay's work, not the peer's: a site downloading over a
// slow link is not refused its next computer for it. At its part a peer's
// own idle connection that waited longest makes way for its new one (and for
// one of its connections that falls idle); a peer whose connections all wait
// on it otherwise gets no more. When a room is full, a newcomer is served
// from the connections that wait on another address (FairShares.h): from the
// address holding most of them waiting, where it holds at least two more
// than the newcomer's address: its kept-alive connection idle longest
// (ending it loses nothing), else its connection gone longest without
// progress (a head or a handshake not in yet, an answer left unread, which
// is cut short, a body still arriving, whose request is then answered 503
// and whose client may send the rest of its body at the minimum body rate
// before the close, as it must to read the answer); else an idle kept-alive
// connection, the one idle longest, of any address. So a handful of
// addresses never keeps another out, honest slow clients that hold one each
// keep their places (a newcomer is then refused), and this machine's and the
// parent's connections are never taken for others. Where none makes way, the
// newcomer's own address's idle connection that waited longest does (for
// this machine and the parent, the idle one that waited longest of all). A
// connection that finds neither is closed at once, and so is one that would
// take one of the last eighth of the process's descriptors
// (ConnectionDescriptorCeiling) unless a waiting one makes way: those are
// left to the rest of the process, however many clients come. A kept-alive
// connection is judged before it waits again, so it waits as what its peer
// is (a relay's, this machine's), not as a stranger's. A refusal, and the
// connections of an address closed to make room, are logged at the default
// level, once a minute per address. While MaxConnections connections are
// read or in flight and none of them waits on its peer, new ones wait in
// the listen queue. Readiness comes from epoll, so idle keep-alive
// connections cost nothing between requests.
//
// A connection is read for its next request only once the body its request
// declared has been read: a body that no handler read is discarded when it
// arrived with the head, else the connection closes (its bytes would
// otherwise be parsed as a request).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/errors/Exceptions.h"
#include "foundation/net/FairShares.h"
#include "foundation/net/PeerRefusalLog.h"
#include "foundation/system/Clock.h"
#include "foundation/text/TextReceivers.h"
#include "http/server/BodyPace.h"
#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPRequest.h"
#include "http/server/HTTPResponseSender.h"
#include "http/server/IdleConnections.h"
#include "http/server/MetricsRegistry.h"
#include "http/server/SocketPoller.h"
#include "platform/threads/Event.h"
#include "platform/net/ListeningSocket.h"
#include "platform/threads/ThreadList.h"

class ContentTypeLookup;
class ReadingHTTPConnection;

class HTTPServerInitalizationError : public DebuggableException, public NonDumpableException {};

class HTTPServer {
 public:
  // Opens the configured listening sockets unless `listeners` is given;
  // HTTPServerInitalizationError when there is none. `contentTypes` (may be
  // null) must outlive the server.
  HTTPServer(HTTPServerConfiguration& configuration, HTTPPlugInTable& plugIns, Event& stopEvent,
             const ContentTypeLookup* contentTypes = nullptr,
             std::vector<ListeningSocket>* listeners = nullptr);
  virtual ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Takes a TLS server context over (freeing the previous one).
  void SetTLSContext(SSL_CTX* context);
  // The loop; returns once the stop event is signalled.
  void Run();
  std::uint64_t ActiveConnectionCount() const;
  void DropAllResponseJobs() { sender_.DropAllJobs(); }
  // Sets the gauges read at each write (the active connections, the memory
  // for JSON from outside in use) and writes the registry.
  virtual void WriteMetrics(UTextReceiver<UTF8>& receiver);

  // Ranks the peers of the limits requests share: this machine and the
  // parent, relays registered below, strangers (null: everybody is a
  // stranger). Not owned; set before Run and outlives the server.
  void SetPeerJudge(const PeerJudge* judge) { peerJudge_ = judge; }
  const PeerJudge* GetPeerJudge() const { return peerJudge_; }

  HTTPResponseSender& Sender() { return sender_; }
  // The connections' places, as their peers hold them.
  const FairShareLimit& ConnectionLimit() const { return *connections_; }
  MetricsRegistry& Metrics() { return metrics_; }
  const std::vector<ListeningSocket>& Listeners() const { return *listeners_; }

  // The client version rule of a connection that fails the connection check:
  // true when the HTTPS redirect applies (no version, or at least 10.0.7).
  static bool ClientVersionAllowsRedirect(const HTTPHeaderMap& headers);

 protected:
  // Whose connection it is for the connection limit, as it is accepted:
  // its own peer, judged by the peer judge. A derived server names the far
  // end for a connection that carries another's (a tunnel's stream).
  virtual PeerStanding AdmissionStanding(const Socket& socket) { return PeerStanding(socket.Peer(), peerJudge_); }
  // Hooks of a derived server; the base does nothing (CheckConnection allows).
  virtual void OnRequest(HTTPRequestParameters& /*request*/) {}
  virtual void OnPumpSockets(const SocketPoller& /*poller*/) {}
  // 0 the connection misses the plug-in's requirements, 1 refuse, 2 allow.
  virtual std::int32_t CheckConnection(HTTPRequestParameters& /*request*/, HTTPPlugIn* /*plugIn*/) { return 2; }
  virtual bool PreDispatch(const std::shared_ptr<HTTPRequestParameters>& /*request*/, bool& /*stopping*/,
                           HTTPServerConfiguration& /*configuration*/) {
    return false;
  }
  // Each dispatched request once nothing but the server holds it any more
  // (its answer is out, or was given up), before its connection is read
  // again or closed; answerStatus tells what it was answered. A head the
  // server refused before it was a request (an unknown method, a malformed
  // line) is told the same way once its refusal is out, with headRefused
  // set (and refusedLine, when the request line itself was refused). Runs
  // on the server thread and must neither wait nor throw.
  virtual void OnRequestEnded(const HTTPRequestParameters& /*request*/) {}
  virtual void OnFilesCompleted(const ServedFileList& /*files*/) {}
  virtual void OnFilesFailed(const ServedFileList& /*files*/) {}
  virtual void OnFilesStarted(const ServedFileList& /*files*/) {}

  // The time of the server's passes (MonotonicMicroseconds): what it judges
  // its time-outs and the minutes of its refusal lines by. A test's server
  // runs it ahead, while it serves nothing, to see what later passes do.
  virtual std::int64_t Now() const { return MonotonicMicroseconds(); }

  // Answers a request from a derived server's PreDispatch. Once the answer
  // is out the connection is read for its next request, as after a plug-in.
  void SendHookResponse(const std::shared_ptr<HTTPRequestParameters>& request, HTTPResponse&& response);

  // Takes a connection out of the server in a derived server's PreDispatch
  // (a tunnel takes it over). The poller forgets the number first: the new
  // owner may close it on another thread at once, and a later poll report
  // for the number must not reach the server.
  Socket ReleaseConnection(const std::shared_ptr<HTTPRequestParameters>& request);

  void DispatchRequest(const std::shared_ptr<HTTPRequestParameters>& request, std::int64_t startTime);
  void ServeStaticFile(const std::shared_ptr<HTTPRequestParameters>& request);

 private:
  struct Slot;

  void PumpSockets(std::int64_t now);
  void Accept(ListeningSocket& listener, std::int64_t now);
  // The accepted connection's place among the connections, a waiting one
  // closed to make room where the rule allows; null when it is refused.
  std::shared_ptr<ConnectionAdmission> Admit(const Socket& socket);
  // Closes the connections whose places a take reclaimed (reading ones,
  // and those whose answers waited on their clients), with their line.
  void CloseReclaimed();
  // The line of a connection closed to make room, once a minute per peer.
  void NoteConnectionReclaimed(const HTTPRequestParameters& request);
  // Where the rule makes no room for a newcomer (no address holds more
  // connections waiting than its own): its own address's idle connection
  // that waited longest makes way, and for this machine or the parent the
  // idle one that waited longest of all. False when there is none.
  bool CloseIdleFor(const FairShareHold& newcomer);
  // Closes the peer's idle kept-alive connection that waited longest;
  // false when it has none.
  bool CloseIdleOf(const FairSharePeerKey& peer);
  void CloseIdle(int fd);
  // A kept-alive connection back from its request, before it is read
  // again: brought into its peer's part, the peer's longest idle ones
  // closed to make room; false when its peer has no room for it even so.
  bool KeepWithinPart(HTTPRequestParameters& request);
  // The line of a connection refused by its peer's part (or by the room
  // the others may hold), once a minute per peer at the default level.
  void NoteConnectionRefused(const PeerStanding& who, bool byPart);
  // A connection given a descriptor at or past the ceiling: a waiting one
  // closed for it (as a full room would), it takes the number that freed.
  // False when it cannot.
  bool MoveBelowCeiling(Socket& socket, int ceiling, FairShareHold& newcomer);
  // Keeps idle_ in step with the reading connection at fd.
  void CountIdle(int fd);
  // Takes over the hung-up connection of a request answered while its
  // client still sends its body (lingerBytes), to drop what comes until the
  // client is done, ends its side, or falls behind the pace (Lingering);
  // false when its address has no lingering place (the caller then closes
  // it).
  bool Linger(HTTPRequestParameters& request, std::int64_t now);
  // Reads and drops what came by `now` on the lingering connection at fd,
  // closing it when it is done or too slow; false when fd is not one.
  bool DrainLingering(int fd, std::int64_t now);
  struct Lingering;
  void CloseLingering(Lingering& lingering);
  // The line of a connection that lingers no more (or not at all) for
  // another address's, or by its own address's part, once a minute per
  // address.
  void NoteLingerRefused(const PeerStanding& who, bool reclaimed, bool byPart);
  // Closes the lingering connections whose time is up.
  void CloseLateLingering(std::int64_t now);
  // Closes the connection that lingered longest, for a new connection's
  // descriptor; false when none lingers.
  bool CloseOldestLingering();
  void AddReading(std::unique_ptr<ReadingHTTPConnection> connection);
  // Serves one reading connection; true when it is done (and was removed).
  void ServeConnection(int fd, std::int64_t now, bool readable);
  void RemoveReading(int fd);
  // After a pass has read its requests: serves the connections whose
  // request came while it did, before the pass's answers are written.
  void ServeLateRequests();
  void LogConnectionFailure(const HTTPRequestParameters& request);
  void TakeBackFinished(std::int64_t now);
  void CheckReadTimeOuts(std::int64_t now);
  void ReportServedFiles();
  // How long the next poll may wait.
  std::int64_t PassWait(std::int64_t now) const;
  void UpdateListenInterest();
  // Pauses accepting for a moment and logs the failure, unless it is the
  // one logged since accepting last worked.
  void AcceptFailed(std::int64_t now, UStringRef<UTF8> message);
  static void Wake(void* self);
  // Raises stopping_, which plug-in threads read as they run.
  void SetStopping();
  void DrainWake();

  HTTPServerConfiguration& configuration_;
  HTTPPlugInTable& plugIns_;
  const PeerJudge* peerJudge_ = nullptr;
  Event& stopEvent_;
  bool stopping_ = false;
  SSL_CTX* tlsContext_ = nullptr;
  // Reading connections by descriptor.
  std::vector<std::unique_ptr<ReadingHTTPConnection>> reading_;
  // The connections' places, parted among their peers; shared with the
  // admissions that the connections' records hold, which may be released
  // on other threads.
  std::shared_ptr<FairShareLimit> connections_;
  std::uint64_t readingCount_ = 0;
  // Reading connections that are kept alive and idle (countedIdle).
  IdleConnections idle_;
  // Reading connections whose places a take just reclaimed (an intrusive
  // list through the connections), closed when the take is done.
  ReadingHTTPConnection* reclaimed_ = nullptr;
  PeerRefusalLog connectionRefusals_{"the connections"};
  PeerRefusalLog connectionReclaims_{"the connections (waiting ones closed to make room)"};
  // Connections whose answer is out while their client may still send its
  // body (lingerBytes), in the order they began to linger. They hold a
  // descriptor each and no place among the connections: their places went
  // to the newcomers they made way for. So they are few (MostLingering),
  // and a new connection that would take one of the process's last
  // descriptors closes the oldest first.
  //
  // A request taken at a full room while its body arrives is its address's
  // slowest sender: its body may well take longer than the drain time. So
  // a lingering connection keeps the pace the relay asks of a body while it
  // waits for it (BodyPace at BodyMinimumRate), with LeftoverBodyDrainTime
  // in hand and never more: each byte dropped adds its time at the minimum
  // rate, and the time without bytes takes from it. A client that keeps the
  // rate sends its whole body and reads its answer; one that goes silent,
  // or sends slower, is closed (a silent one after the drain time, as with
  // no minimum rate at all). Its deadline, when the time in hand runs out
  // without more bytes, only moves later as bytes come.
  //
  // A client that keeps the rate under a large declared body holds its
  // place for hours, so the places are parted among the addresses as the
  // connections are (lingerPlaces_): one stranger address lingers in a
  // quarter of them at most, strangers together in three quarters, and a
  // few addresses that trickle on every request they were made to give up
  // never hold them all. A connection whose address is at its part closes
  // at once rather than end one of its own that lingers: either way one of
  // the address's clients is reset, and the one lingering is further on
  // with its body. When the places are full, the address holding most gives
  // up its connection gone longest without bytes, where it still holds at
  // least what the newcomer's address will after the take; else the
  // newcomer closes. Each is an index's step (FairShares.h), never a walk.
  struct Lingering final : FairShareReclaimer {
    Lingering(FairShareLimit& places, const PeerStanding& who, Lingering*& reclaimedList)
        : place(places, who), reclaimed(reclaimedList) {}
    // Its place went to another address's lingering connection: closed by
    // the server once the take is done (Linger).
    void Reclaim(const FairShareLimit& /*limit*/) noexcept override {
      nextReclaimed = reclaimed;
      reclaimed = this;
    }

    Socket socket;
    // Bytes still dropped before the close.
    std::uint64_t left = 0;
    BodyPace pace{0, 0, 0};
    // Until when the pace has been charged for the waiting.
    std::int64_t judged = 0;
    std::int64_t deadline = 0;
    // Its address's place among the lingering connections.
    FairShareHold place;
    Lingering*& reclaimed;
    Lingering* nextReclaimed = nullptr;
    // Where it is in lingering_.
    std::list<Lingering>::iterator self;
  };
  // A reclaim of a request whose body is still coming happens once per
  // newcomer at a full room: 64 at a time lets 32 such answers a second be
  // read (at the default drain time of 2 s, more while their clients keep
  // sending); past them, one closes at once. Of the 64, one stranger
  // address lingers in 16 at most, strangers in 48 together, a relay below
  // in 32 (FairShareLimit::QuarterShape).
  static constexpr std::size_t MostLingering = 64;
  // What one lingering connection drops at most in all (a client's upload
  // at LAN speed for the drain time), and in one pass: the server thread
  // reads the rest in later passes, serving the others meanwhile.
  static constexpr std::uint64_t LingerByteBound = 16u << 20;
  static constexpr std::uint64_t LingerBytesPerPass = 64u << 10;
  // The lingering places, parted among their addresses; outlives the
  // holds in lingering_.
  FairShareLimit lingerPlaces_{FairShareLimit::QuarterShape(MostLingering), "the lingering connections"};
  std::list<Lingering> lingering_;
  // The lingering connection of a descriptor, by number: a pass's readable
  // connections are told from them without a look through the list.
  std::vector<Lingering*> lingeringAt_;
  // Lingering connections whose places a take just reclaimed (through
  // nextReclaimed), closed when the take is done.
  Lingering* lingerReclaimed_ = nullptr;
  PeerRefusalLog lingerRefusals_{"the lingering connections"};
  // No later than the earliest deadline among them (valid while any
  // lingers): a deadline that moved later is found when this one passes.
  std::int64_t nextLingerDeadline_ = 0;
  // Connections with a held leftover to parse on the next pass.
  std::vector<int> leftover_;
  std::vector<int> leftoverNext_;
  HTTPResponseSender sender_;
  std::vector<std::shared_ptr<HTTPRequestParameters>> inFlight_;
  std::vector<ListeningSocket> ownListeners_;
  std::vector<ListeningSocket>* listeners_;
  bool listening_ = false;
  // Idle plug-in threads kept for the next requests, and how long each waits.
  // Enough for a storm of hundreds of clients at once (each plug-in runs up
  // to its thread limit, 250 by default): a thread that ends instead is
  // joined, and its stack unmapped, on the server thread, which then serves
  // nobody. An idle thread costs its few touched stack pages, and it ends
  // after the wait.
  static constexpr std::size_t PlugInThreadsKeptIdle = 1024;
  static constexpr std::chrono::milliseconds PlugInThreadIdleTimeout{30000};
  ThreadList threads_;
  SocketPoller poller_;
  int wakeFd_ = -1;
  // Set by the first wake-up since the server last drained the descriptor:
  // the threads that finish while it is still set need not write again.
  std::atomic<bool> wakePending_{false};
  std::int64_t nextTimeOutCheck_ = 0;
  std::int64_t acceptPausedUntil_ = 0;
  // The accept failure logged since accepting last worked; empty while it
  // works.
  std::string acceptFailure_;

  MetricsRegistry metrics_;
  MetricCounter handledRequests_;
  MetricCounter acceptedSockets_;
  MetricGauge activeConnections_;
  MetricGauge jsonMemoryInUse_;
  MetricFamily* parsingTime_ = nullptr;
  MetricFamily* processingTime_ = nullptr;
};

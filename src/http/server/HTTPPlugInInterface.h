#pragma once
// The request context: everything a plug-in's handler sees of one request.
// The method, URL and headers; the client's addresses and certificate; the
// body as a DataReader (bytes that came with the head first, then the
// socket); and a response receiver whose bytes go through a 1,024-byte
// buffer straight to the socket, with the server's security headers added
// (HTTPHeaderInserter).
//
//   void MyPlugIn::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) {
//     HTTPResponseWriter::WriteResponse(context->GetResponseReceiver(), MakeTextResponse(MakeRef("hi")));
//   }   // the caller destroys the context: flush, drain the body, keep-alive or close
//
// Every socket wait is a 10 ms slice: between slices the server's stopping
// flag is checked (HTTPPlugInAbortException) and the time-out of the request
// (60 s unless SetTimeout changes it; 0 waits for ever) is tested
// (HTTPPlugInTimeoutException). The body is framed by Content-Length alone.
//
// A body must also keep a pace, not only a byte now and then: a sender that
// trickles a byte a minute would otherwise hold its plug-in thread, and what
// its request took of the limits requests share, for as long as it pleases.
// The pace counts only the time the context waits for the sender's bytes
// (BodyPace): it starts with BodyGraceTime in hand, each byte adds its time
// at BodyMinimumRate, up to BodyRateWindow, and once the waiting has used it
// up the read times out (HTTPPlugInTimeoutException). The time a handler
// spends on anything else (a lock, the disk, the parent) is the relay's, not
// the sender's, and bytes that arrived meanwhile are read before the pace is
// judged. After the answer, a body left unread is drained for at most
// LeftoverBodyDrainTime; one that is not over by then closes the
// connection.
//
// While the body arrives, what the request holds of the limits requests
// share (its connection's place, its thread, its document's share of the
// JSON budget) waits on its sender, and a full limit may reclaim it for a
// peer that holds less (FairShares.h). The next read then ends the handler
// (HTTPPlugInReclaimedException) and the context answers 503 "Server too
// busy" unless an answer was begun. Most clients send their whole body
// before they read: the context ends only its sending side after the answer
// (the TLS close first), and the server drops what the client still sends
// while it keeps the minimum rate before it closes, so the client reads the
// 503 rather than a reset.
//
// Likewise while the answer waits on its client: once the socket has taken
// none of its bytes for a moment (AnswerStall), the connection's place and
// the thread wait on the client, parted and reclaimable, and each take of
// the client is progress; once the client takes the bytes steadily again
// they leave the part. A reclaim ends the write at its next slice, and the
// connection closes, the answer cut short. A write that finds room takes no
// lock.
//
// One context belongs to one request and one thread.
#include <openssl/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "formats/url/URLInfo.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/net/IPAddress.h"
#include "foundation/system/Interruptor.h"
#include "http/server/BodyPace.h"
#include "http/server/HTTPHeaderInserter.h"
#include "http/server/HTTPHeaderMap.h"
#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPRequest.h"
#include "http/server/HTTPResponseWriter.h"

struct HTTPServerConfiguration;

class HTTPPlugInInterface {
 public:
  HTTPPlugInInterface() = default;
  virtual ~HTTPPlugInInterface() = default;
  HTTPPlugInInterface(const HTTPPlugInInterface&) = delete;
  HTTPPlugInInterface& operator=(const HTTPPlugInInterface&) = delete;

  virtual HTTPMethod GetMethod() = 0;
  virtual const URLInfo& GetURL() = 0;
  virtual const HTTPHeaderMap& GetHeaders() = 0;
  virtual DataReader& GetBodyReader() = 0;
  virtual const IPAddress& GetPeerAddress() = 0;
  // The peer, or the first "X-Forwarded-For" entry when it is an address.
  // Only for what the caller says of itself: nothing that protects against
  // strangers (a bound, a reserve, a trust check) may rest on it.
  virtual IPAddress GetClientAddress();
  // The peer as the limits requests share see it (GetPeerAddress, and its
  // rank).
  virtual PeerStanding GetPeerStanding() { return PeerStanding(GetPeerAddress(), nullptr); }
  // Whether the request came on a stream of a DMZ tunnel: from below this
  // relay, whatever GetPeerAddress says, so never from its parent.
  virtual bool IsDMZTunnelStream() { return false; }
  // For such a stream, the far end of its tunnel (which DMZ relay it came
  // through); none for any other request.
  virtual std::optional<IPAddress> DMZTunnelFarEnd() { return std::nullopt; }
  virtual bool IsSecure() = 0;
  // A new reference (X509_free), or null.
  virtual X509* GetPeerCertificate() = 0;
  // Whether the connection's client certificate was verified: by the
  // relay's access check when it judged the connection (against the relay's
  // trust store), else by the TLS handshake against the context's own store.
  virtual bool IsClientCertificateVerified() = 0;
  virtual HTTPResponseReceiver& GetResponseReceiver() = 0;
  virtual bool IsResponseStarted() = 0;
  virtual void SetTimeout(std::int64_t microseconds) = 0;
  virtual void LogError(UStringRef<UTF8> component, UStringRef<UTF8> error) = 0;
  // A hold of a limit requests share (the request's thread, its connection,
  // its document's share of the JSON budget) that counts against the peer's
  // part only while the request waits for its body (see the context below);
  // without a body to wait for it stays as it is. It must outlive its
  // registration.
  virtual void PartWhileBodyArrives(FairShareHold& /*hold*/) {}
  // A hold that stays as parted as it is but, like the holds above, may be
  // reclaimed for another peer while the body arrives (a document's share
  // of the JSON budget). Its owner ends the registration with ForgetHold
  // before the hold ends, unless the answer ended it first.
  virtual void ReclaimableWhileBodyArrives(FairShareHold& /*hold*/) {}
  virtual void ForgetHold(FairShareHold& /*hold*/) {}
};

namespace legacy {

class HTTPPlugInInterface : public ::HTTPPlugInInterface, public DataReader, public DataReceiver, public Interruptor {
 public:
  static constexpr std::int64_t DefaultTimeout = 60000000;
  static constexpr std::int64_t WaitSlice = 10000;
  static constexpr std::size_t OutputBufferSize = 1024;

  HTTPPlugInInterface(std::shared_ptr<HTTPRequestParameters> request, const HTTPServerConfiguration& configuration,
                      const bool& stopping);
  // Ends the answer as End does, then keeps the connection or shuts it
  // down. Swallows every failure.
  ~HTTPPlugInInterface() override;

  // ::HTTPPlugInInterface
  HTTPMethod GetMethod() override { return request_->method; }
  const URLInfo& GetURL() override { return url_; }
  const HTTPHeaderMap& GetHeaders() override { return request_->headers; }
  DataReader& GetBodyReader() override { return *this; }
  const IPAddress& GetPeerAddress() override;
  IPAddress GetClientAddress() override;
  PeerStanding GetPeerStanding() override { return request_->standing; }
  bool IsDMZTunnelStream() override { return request_->throughDMZTunnel; }
  std::optional<IPAddress> DMZTunnelFarEnd() override {
    if (!request_->throughDMZTunnel) return std::nullopt;
    return request_->dmzTunnelFarEnd;
  }
  bool IsSecure() override { return request_->socket.IsTLS(); }
  X509* GetPeerCertificate() override { return request_->socket.GetPeerCertificate(); }
  bool IsClientCertificateVerified() override;
  HTTPResponseReceiver& GetResponseReceiver() override { return inserter_; }
  bool IsResponseStarted() override { return writer_.IsStarted(); }
  void SetTimeout(std::int64_t microseconds) override { timeout_ = microseconds; }
  void LogError(UStringRef<UTF8> component, UStringRef<UTF8> error) override;
  // A peer's part bounds what it holds without progress, not requests
  // served at full speed: a registered hold is parted while body bytes are
  // still to come, leaves the part once the handler has read the whole body
  // (at once when it came with the head or waits whole in the socket), and
  // is parted again while a body left unread is drained after the answer.
  // The context registers its connection's place itself. Registrations end
  // with the answer (SetAnsweredAction).
  void PartWhileBodyArrives(FairShareHold& hold) override;
  void ReclaimableWhileBodyArrives(FairShareHold& hold) override;
  void ForgetHold(FairShareHold& hold) override;
  // Whether a hold of the request was reclaimed for another peer.
  bool Reclaimed() const noexcept { return reclaimer_.reclaimed.load(std::memory_order_acquire); }

  // Interruptor
  void Check() override {
    CheckAbort();
    CheckReclaimed();
  }
  void CheckAbort();

  // DataReader: the request body.
  bool AtEnd() override;
  void Read(ByteCursor& cursor) override;
  void Rewind() override {}

  // DataReceiver: the raw response bytes. End finishes the answer: with a
  // body still to come, all of it but its last byte goes out, the rest of
  // the body is drained, and the last byte follows.
  void Begin() override {}
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

  const std::shared_ptr<HTTPRequestParameters>& Request() const { return request_; }
  // Nothing of the declared body is left to wait for: all of it was read,
  // or the rest came with the head.
  bool BodyArrived() const;
  const HTTPResponseWriter& Writer() const { return writer_; }

  // Runs once, when the response ends and before its last bytes go to the
  // socket (or when the context ends without that): a client that reads the
  // answer and asks again at once finds the request already counted done.
  // When body bytes are still to come at that point, it runs only once they
  // are read (or given up on, after LeftoverBodyDrainTime), before the
  // answer's last byte.
  void SetAnsweredAction(std::function<void()> action) { answered_ = std::move(action); }

 private:
  bool TimedOut() const;
  void Touch();
  void Flush();
  // The end of the answer, with what is left of the body (see End).
  void FinishAnswer();
  // Reads and drops the rest of the body, for LeftoverBodyDrainTime at
  // most; never throws.
  void DrainLeftoverBody();
  // The bytes of the declared body the client may still send, as they go
  // on the wire (HTTPRequestParameters::lingerBytes).
  std::uint64_t BodyStillToCome() const;
  void Answered();
  // Parts the registered holds, or takes them out of the part.
  void SetAwaitingBody(bool awaiting) noexcept;
  // What the holds registered to part while the body arrives name as their
  // reclaimer now: the request's while its body arrives or its answer
  // waits on its client, unless one of them was reclaimed; else none.
  FairShareReclaimer* ReclaimerNow() noexcept;
  // The same for the holds reclaimable only while the body arrives.
  FairShareReclaimer* BodyReclaimerNow() noexcept;
  // Ends the handler of a request whose hold was reclaimed.
  void CheckReclaimed();
  // The line of a reclaimed request and, when its body was still coming,
  // its 503.
  void AnswerReclaimed(bool answerUnread) noexcept;
  // The flush found no room for a whole slice, or the socket took bytes
  // after such a slice.
  void AnswerHeld();
  void AnswerTaken();
  // The connection's place and the thread come to wait on the client, or
  // stop waiting.
  void SetAnswerWaits(bool waits) noexcept;
  // The connection's place when the registrations no longer include it
  // (the answer ended, its last bytes still going); else null.
  FairShareHold* UnregisteredAdmission() noexcept;
  // Ends a write whose waiting place was taken for another peer.
  [[noreturn]] void EndReclaimedAnswer();
  // The end of an answer a reclaim cut short: its line, and a connection
  // that closes without sending the rest.
  void CutAnswer() noexcept;

  // Told by a limit that reclaimed one of the request's holds; runs on the
  // thread of the take that needed the room.
  struct Reclaimer : FairShareReclaimer {
    void Reclaim(const FairShareLimit& limit) noexcept override {
      by.store(&limit, std::memory_order_relaxed);
      reclaimed.store(true, std::memory_order_release);
    }
    std::atomic<bool> reclaimed{false};
    std::atomic<const FairShareLimit*> by{nullptr};
  };

  std::shared_ptr<HTTPRequestParameters> request_;
  URLInfo url_;
  const HTTPServerConfiguration& configuration_;
  const bool* stopping_;
  std::int64_t lastActivity_;
  BodyPace pace_;
  // When draining the rest of the body ends; 0 while it is not drained.
  std::int64_t drainDeadline_ = 0;
  std::int64_t timeout_ = DefaultTimeout;
  std::size_t outputFill_ = 0;
  std::array<std::uint8_t, OutputBufferSize> output_;
  HTTPResponseWriter writer_;
  HTTPHeaderMap pending_;
  HTTPHeaderInserter inserter_;
  std::uint64_t bodyRead_ = 0;
  std::function<void()> answered_;
  // Whether the handler still waits for body bytes from the sender.
  bool awaitingBody_ = false;
  // Whether the client holds the answer back: the stall's clock runs from
  // the first slice a flush found no room (no clock is read while the
  // socket takes what it is offered), and the answer waits on the client
  // once a moment passed so.
  AnswerStall stall_{0};
  bool stallClock_ = false;
  bool answerWaits_ = false;
  // A write was ended because a place of the request was reclaimed: the
  // answer is cut short, and the connection closes at once.
  bool answerReclaimed_ = false;
  // The reclaim's line was written.
  bool reclaimTold_ = false;
  std::vector<FairShareHold*> partedHolds_;
  // Reclaimable while the body arrives, left parted as they are.
  std::vector<FairShareHold*> reclaimableHolds_;
  // The registered holds stop naming it (Answered) before it ends.
  Reclaimer reclaimer_;
};

}  // namespace legacy

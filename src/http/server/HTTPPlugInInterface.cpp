#include "http/server/HTTPPlugInInterface.h"

#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "foundation/system/Clock.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/net/PeerRefusalLog.h"
#include "http/server/HTTPResponse.h"
#include "http/server/QueryParameters.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/net/Socket.h"
#include "platform/net/SocketCalls.h"

namespace {

// Offers a plain socket the bytes without waiting: true when it took some.
// False when its buffer is full (or the call was interrupted), the one case
// worth a wait for room; other failures raise what a send would.
bool SendIfRoom(int fd, ByteRange& unsent) {
  const ssize_t n = ::send(fd, unsent.begin, unsent.Length(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) {
    unsent.begin += n;
    return n > 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
  RaiseLastSocketError();
}

// The lines of requests ended to make room for another peer: once a minute
// per address, a few a minute in all. Never destroyed: requests may end
// while the process exits.
PeerRefusalLog& ReclaimedRequestLog() {
  static PeerRefusalLog* const log = new PeerRefusalLog("the requests ended to make room");
  return *log;
}

IPAddress ForwardedFor(const HTTPHeaderMap& headers, const IPAddress& peer) {
  const auto value = headers.FirstValue(MakeRef("X-Forwarded-For"));
  if (!value || value->IsEmpty()) return peer;
  const std::uint8_t* end = value->Begin();
  while (end < value->End() && *end != ',') ++end;
  IPAddress forwarded(UStringRef<UTF8>(value->Begin(), end));
  return forwarded.IsValid() ? forwarded : peer;
}

}  // namespace

IPAddress HTTPPlugInInterface::GetClientAddress() { return ForwardedFor(GetHeaders(), GetPeerAddress()); }

namespace legacy {

HTTPPlugInInterface::HTTPPlugInInterface(std::shared_ptr<HTTPRequestParameters> request,
                                         const HTTPServerConfiguration& configuration, const bool& stopping)
    : request_(std::move(request)),
      url_(request_->url.Ref()),
      configuration_(configuration),
      stopping_(&stopping),
      lastActivity_(MonotonicMicroseconds()),
      pace_(configuration.BodyGraceTime, configuration.BodyMinimumRate, configuration.BodyRateWindow),
      inserter_(writer_, pending_, configuration.UseSecureHeaders),
      awaitingBody_(!request_->bodyArrivedAtDispatch) {
  writer_.SetOutput(*this);
  if (request_->admission) PartWhileBodyArrives(request_->admission->Hold());
}

HTTPPlugInInterface::~HTTPPlugInInterface() {
  try {
    FinishAnswer();
  } catch (...) {
  }
  if (answerReclaimed_) CutAnswer();
  Answered();
  // Before the request goes back to the server, which then owns the
  // connection's place, and before the reclaimer ends.
  SetAnswerWaits(false);
  // Released before the context lets the request go: the server reads it
  // once it holds the request alone.
  if (writer_.IsStarted())
    request_->answerStatus.store(static_cast<std::int32_t>(writer_.StatusCode()), std::memory_order_release);
  request_->FinishConnection(configuration_, writer_);
}

void HTTPPlugInInterface::FinishAnswer() {
  if (Reclaimed()) {
    if (answerWaits_ || answerReclaimed_) {
      // Its client stopped taking the answer, and its place went to
      // another peer: the answer ends where it stands (CutAnswer).
      answerReclaimed_ = true;
      return;
    }
    // Its body is not read: the connection closes after the answer. The
    // client may still be sending the body, as most clients do before they
    // read; a close on bytes still coming would reset the connection and
    // lose the answer. So only the sending side ends here (the TLS close
    // first), and the server drops what still comes while the client keeps
    // the minimum body rate before it closes (HTTPServer's lingering
    // connections).
    AnswerReclaimed(false);
    Answered();
    Flush();
    // Counted once, while the socket is still the request's: the 503's own
    // end comes back here (End), and so does the context's, after the
    // hangup, when the TLS object is gone and the count would leave out
    // what TLS adds (the client, still sending, would be reset).
    if (request_->socket.Descriptor() != -1) {
      request_->lingerBytes = BodyStillToCome();
      request_->socket.Hangup();
    }
    return;
  }
  if (BodyArrived()) {
    Answered();
    Flush();
    return;
  }
  // A body still to come is read (and dropped) first: until it is, the
  // request counts against the plug-in's threads, or clients that declare
  // a body and send it slowly would each hold a thread beyond the limit.
  // All of the answer but its last byte goes out before: a client that
  // reads the answer before it sends the rest still has it. The last byte
  // goes once the request counts done, so a client that sent its whole body
  // and asks again as soon as it has the answer finds the thread free.
  if (outputFill_ > 1) {
    const std::uint8_t last = output_[outputFill_ - 1];
    --outputFill_;
    Flush();
    output_[0] = last;
    outputFill_ = 1;
  }
  // Waiting for a sender that is done with its request: without progress.
  SetAwaitingBody(true);
  DrainLeftoverBody();
  Answered();
  Flush();
  // Made way for another peer while the rest came: the client, sending it,
  // reads the answer before the close (as a reclaimed request's 503 above).
  if (Reclaimed()) {
    request_->lingerBytes = BodyStillToCome();
    request_->socket.Hangup();
  }
}

void HTTPPlugInInterface::DrainLeftoverBody() {
  try {
    // One that holds the rest back holds the thread only this long, and
    // then its connection closes.
    drainDeadline_ = MonotonicMicroseconds() + configuration_.LeftoverBodyDrainTime;
    std::array<std::uint8_t, 1024> sink;
    while (!AtEnd() && request_->socket.Descriptor() != -1) {
      ByteCursor cursor(sink.data(), sink.data() + sink.size());
      Read(cursor);
    }
  } catch (...) {
  }
}

std::uint64_t HTTPPlugInInterface::BodyStillToCome() const {
  const std::uint64_t declared = request_->headers.GetNumber(MakeRef("Content-Length"));
  const std::uint64_t have = bodyRead_ + request_->BodyWindow().Length();
  if (have >= declared) return 0;
  // Far past what is ever drained (the server bounds that), and far from
  // overflow below.
  const std::uint64_t left = std::min<std::uint64_t>(declared - have, std::uint64_t{1} << 60);
  if (!request_->socket.IsTLS()) return left;
  // A TLS record carries up to 16 KiB with a few dozen bytes of its own
  // (more for small records or block ciphers): counted generously, as a
  // client that is done sending closes its end anyway.
  return left + left / 8 + 16384;
}

bool HTTPPlugInInterface::BodyArrived() const {
  const std::uint64_t declared = request_->headers.GetNumber(MakeRef("Content-Length"));
  return bodyRead_ >= declared || request_->BodyWindow().Length() >= declared - bodyRead_;
}

void HTTPPlugInInterface::End() { FinishAnswer(); }

void HTTPPlugInInterface::Answered() {
  // Before the action, which may end what keeps a registered hold alive;
  // and before the reclaimer ends, which the holds must stop naming.
  for (FairShareHold* hold : partedHolds_) hold->SetReclaimable(nullptr);
  for (FairShareHold* hold : reclaimableHolds_) hold->SetReclaimable(nullptr);
  partedHolds_.clear();
  reclaimableHolds_.clear();
  // The answer's last bytes may still wait on its client: the connection's
  // place waits with them.
  if (answerWaits_) {
    if (FairShareHold* admission = UnregisteredAdmission()) {
      admission->SetReclaimable(ReclaimerNow(), FairShareWaiting::InProgress, FairShareWaitsIn::PartOrRooms);
    }
  }
  if (!answered_) return;
  const std::function<void()> action = std::move(answered_);
  answered_ = nullptr;
  try {
    action();
  } catch (...) {
    // Counting a request done does not fail its answer.
  }
}

void HTTPPlugInInterface::CheckAbort() {
  // The server thread raises the flag while this thread runs.
  if (std::atomic_ref<bool>(const_cast<bool&>(*stopping_)).load(std::memory_order_relaxed)) throw HTTPPlugInAbortException();
}

const IPAddress& HTTPPlugInInterface::GetPeerAddress() {
  CheckAbort();
  return request_->clientAddress;
}

IPAddress HTTPPlugInInterface::GetClientAddress() {
  CheckAbort();
  HTTPRequestParameters& r = *request_;
  if (!r.forwardedClientAddressSet) {
    r.forwardedClientAddress = ForwardedFor(r.headers, r.clientAddress);
    r.forwardedClientAddressSet = true;
  }
  return r.forwardedClientAddress;
}

bool HTTPPlugInInterface::IsClientCertificateVerified() {
  const Socket& socket = request_->socket;
  if (!socket.IsTLS()) return false;
  // The relay's contexts accept every certificate in the handshake and
  // carry no trust store of their own, so there the handshake's result says
  // nothing: the relay's access check records its own verdict.
  switch (socket.CertificateState()) {
    case 1:
      return true;
    case 2:
      return false;
    default:
      return socket.PeerCertificateVerifyResult() == X509_V_OK;
  }
}

void HTTPPlugInInterface::LogError(UStringRef<UTF8> component, UStringRef<UTF8> error) {
  if (!IsLogCategoryEnabled(MakeRef("debug"))) return;
  CopiedUString<UTF8> url;
  try {
    url = RedactURLForLog(url_);
  } catch (...) {
    url = request_->url;
  }
  LogMessage(MakeRef("debug")) << "(" << request_->clientAddress.ToText().Text() << ")" << component << "("
                               << url.Ref() << ")" << error;
}

void HTTPPlugInInterface::PartWhileBodyArrives(FairShareHold& hold) {
  if (std::find(partedHolds_.begin(), partedHolds_.end(), &hold) == partedHolds_.end()) partedHolds_.push_back(&hold);
  // Its reclaimer first: a hold whose body is in must not wait, outside its
  // part, for a moment with a reclaimer that answers it 503.
  hold.SetReclaimable(ReclaimerNow(), FairShareWaiting::InProgress, FairShareWaitsIn::PartOrRooms);
  hold.SetParted(awaitingBody_);
}

void HTTPPlugInInterface::ReclaimableWhileBodyArrives(FairShareHold& hold) {
  if (std::find(reclaimableHolds_.begin(), reclaimableHolds_.end(), &hold) == reclaimableHolds_.end()) {
    reclaimableHolds_.push_back(&hold);
  }
  hold.SetReclaimable(BodyReclaimerNow());
}

void HTTPPlugInInterface::ForgetHold(FairShareHold& hold) {
  hold.SetReclaimable(nullptr);
  partedHolds_.erase(std::remove(partedHolds_.begin(), partedHolds_.end(), &hold), partedHolds_.end());
  reclaimableHolds_.erase(std::remove(reclaimableHolds_.begin(), reclaimableHolds_.end(), &hold),
                          reclaimableHolds_.end());
}

void HTTPPlugInInterface::SetAwaitingBody(bool awaiting) noexcept {
  if (awaiting == awaitingBody_) return;
  awaitingBody_ = awaiting;
  FairShareReclaimer* const reclaimer = ReclaimerNow();
  // Reclaimers first, as PartWhileBodyArrives sets them.
  for (FairShareHold* hold : partedHolds_) {
    hold->SetReclaimable(reclaimer, FairShareWaiting::InProgress, FairShareWaitsIn::PartOrRooms);
    hold->SetParted(awaiting);
  }
  FairShareReclaimer* const bodyReclaimer = BodyReclaimerNow();
  for (FairShareHold* hold : reclaimableHolds_) hold->SetReclaimable(bodyReclaimer);
}

FairShareReclaimer* HTTPPlugInInterface::ReclaimerNow() noexcept {
  // A reclaimed request waits for nothing any more: its holds stay out.
  return (awaitingBody_ || answerWaits_) && !Reclaimed() ? &reclaimer_ : nullptr;
}

FairShareReclaimer* HTTPPlugInInterface::BodyReclaimerNow() noexcept {
  return awaitingBody_ && !Reclaimed() ? &reclaimer_ : nullptr;
}

FairShareHold* HTTPPlugInInterface::UnregisteredAdmission() noexcept {
  if (!request_->admission) return nullptr;
  FairShareHold& hold = request_->admission->Hold();
  return std::find(partedHolds_.begin(), partedHolds_.end(), &hold) == partedHolds_.end() ? &hold : nullptr;
}

void HTTPPlugInInterface::SetAnswerWaits(bool waits) noexcept {
  if (waits == answerWaits_) return;
  answerWaits_ = waits;
  FairShareReclaimer* const reclaimer = ReclaimerNow();
  // The peer's waiting work, which a full room may take back, but outside
  // its part: the answer is the relay's, its client only slow to take it,
  // and the peer's new takes are not refused for it. The holds stay parted
  // only while the body still arrives.
  for (FairShareHold* hold : partedHolds_) {
    hold->SetReclaimable(reclaimer, FairShareWaiting::InProgress, FairShareWaitsIn::PartOrRooms);
  }
  if (FairShareHold* admission = UnregisteredAdmission()) {
    admission->SetReclaimable(waits ? reclaimer : nullptr, FairShareWaiting::InProgress,
                              FairShareWaitsIn::PartOrRooms);
  }
}

void HTTPPlugInInterface::AnswerHeld() {
  const std::int64_t now = MonotonicMicroseconds();
  if (!stallClock_) {
    // The socket was taking bytes until the slice just waited.
    stall_ = AnswerStall(now - WaitSlice);
    stallClock_ = true;
    return;
  }
  if (stall_.Held(now) == AnswerStall::Change::Waits) SetAnswerWaits(true);
}

void HTTPPlugInInterface::AnswerTaken() {
  switch (stall_.Took(MonotonicMicroseconds())) {
    case AnswerStall::Change::Progressed:
      for (FairShareHold* hold : partedHolds_) hold->Progressed();
      if (FairShareHold* admission = UnregisteredAdmission()) admission->Progressed();
      return;
    case AnswerStall::Change::Flows:
      SetAnswerWaits(false);
      stallClock_ = false;
      // A take just before the holds stopped waiting still ends the write.
      if (Reclaimed()) EndReclaimedAnswer();
      return;
    default:
      // Taken within the moment: the socket keeps up, and the clock stops.
      if (!stall_.Waiting()) stallClock_ = false;
      return;
  }
}

void HTTPPlugInInterface::CutAnswer() noexcept {
  if (!reclaimTold_) AnswerReclaimed(true);
  outputFill_ = 0;
  // What the kernel still holds of the answer is dropped with the
  // connection, not sent to a client that reads nothing; and the
  // connection is not kept, whatever the writer has been given.
  request_->socket.DiscardUnsentOnClose();
  request_->socket.Hangup();
}

void HTTPPlugInInterface::EndReclaimedAnswer() {
  answerReclaimed_ = true;
  throw HTTPPlugInReclaimedException();
}

void HTTPPlugInInterface::CheckReclaimed() {
  if (Reclaimed()) throw HTTPPlugInReclaimedException();
}

void HTTPPlugInInterface::AnswerReclaimed(bool answerUnread) noexcept {
  reclaimTold_ = true;
  try {
    const FairShareLimit* by = reclaimer_.by.load(std::memory_order_relaxed);
    const IPAddress& peer = request_->standing.Address();
    if (ReclaimedRequestLog().Due(peer, MonotonicMicroseconds())) {
      LogMessage(MakeRef("critical"))
          << "A request of " << peer.ToText().Text() << " to " << RedactURLForLog(url_).Ref()
          << (answerUnread ? " is ended: its answer was not being read when "
                           : " is ended with 503: its body was still arriving when ")
          << (by != nullptr && !by->Name().empty() ? by->Name() : std::string("a limit requests share"))
          << " ran full, and its address held the most of it waiting; the room went to an address holding "
             "less. Such requests of one address are logged once a minute";
    } else if (IsLogCategoryEnabled(MakeRef("debug"))) {
      LogMessage(MakeRef("debug")) << "A request of " << peer.ToText().Text()
                                   << (answerUnread ? " whose answer was not being read is ended"
                                                    : " waiting for its body is ended with 503")
                                   << " to make room for another address";
    }
  } catch (...) {
    // The answer goes out without its line.
  }
  if (answerUnread) return;
  try {
    if (!writer_.IsStarted()) {
      HTTPResponseWriter::WriteResponse(inserter_, MakeTextResponse(503, MakeRef("Server too busy")));
    }
  } catch (...) {
    // The connection closes all the same.
  }
}

bool HTTPPlugInInterface::TimedOut() const {
  return timeout_ != 0 && MonotonicMicroseconds() - lastActivity_ > timeout_;
}

void HTTPPlugInInterface::Touch() {
  if (timeout_ != 0) lastActivity_ = MonotonicMicroseconds();
}

bool HTTPPlugInInterface::AtEnd() {
  return bodyRead_ >= request_->headers.GetNumber(MakeRef("Content-Length"));
}

void HTTPPlugInInterface::Read(ByteCursor& cursor) {
  CheckAbort();
  CheckReclaimed();
  const ByteRange window = request_->BodyWindow();
  // Never read past the declared body: the bytes after it belong to the
  // next request on the connection.
  const std::uint64_t declaredLength = request_->headers.GetNumber(MakeRef("Content-Length"));
  const std::uint64_t bodyLeft = declaredLength > bodyRead_ ? declaredLength - bodyRead_ : 0;
  const std::uint64_t fromWindow =
      std::min<std::uint64_t>(std::min<std::uint64_t>(window.Length(), cursor.Remaining()), bodyLeft);
  if (fromWindow > 0) {
    std::memcpy(cursor.current, window.begin, fromWindow);
    cursor.current += fromWindow;
    request_->ConsumeBodyWindow(fromWindow);
    bodyRead_ += fromWindow;
    request_->bodyBytesRead += fromWindow;
  }
  pace_.Arrived(fromWindow);
  const std::uint64_t left = declaredLength > bodyRead_ ? declaredLength - bodyRead_ : 0;
  if (left == 0) SetAwaitingBody(false);
  if (cursor.IsFull() || left == 0) return;
  Socket& socket = request_->socket;
  if (socket.Descriptor() == -1) throw SocketClosedError();
  // Draining after the answer is bounded as a whole, however fast the rest
  // comes: the answer is out, and the thread is wanted elsewhere.
  if (drainDeadline_ != 0 && MonotonicMicroseconds() >= drainDeadline_) throw HTTPPlugInTimeoutException();
  bool readable = socket.HasPendingTLSData();
  if (!readable) {
    // The only time charged to the sender: the wait for its bytes.
    const std::int64_t before = MonotonicMicroseconds();
    readable = WaitForReadable(socket.Descriptor(), WaitSlice);
    pace_.Waited(MonotonicMicroseconds() - before);
    // Reclaimed while it waited: the sender's bytes are no longer wanted.
    CheckReclaimed();
  }
  if (readable) {
    ByteCursor bounded(cursor.current, cursor.current + std::min<std::uint64_t>(left, cursor.Remaining()), cursor.begin);
    const std::uint64_t n = socket.Read(bounded);
    bodyRead_ += n;
    request_->bodyBytesRead += n;
    cursor.current = bounded.current;
    // Judged once what arrived is counted: a sender whose bytes come just
    // often enough that no wait for them ends empty (or whose TLS records
    // decrypt to nothing) still keeps the pace. A body that is whole now
    // makes nobody wait any more.
    pace_.Arrived(n);
    if (bodyRead_ >= declaredLength) {
      SetAwaitingBody(false);
    } else if (pace_.Spent()) {
      throw HTTPPlugInTimeoutException();
    } else if (n > 0) {
      // Its sender's bytes came: of the work its peer holds waiting, this
      // request is now the last a full room takes. A lock per read that
      // cost a call into the system already.
      for (FairShareHold* hold : partedHolds_) hold->Progressed();
      for (FairShareHold* hold : reclaimableHolds_) hold->Progressed();
    }
    Touch();
    return;
  }
  // A wait that found nothing: whatever had arrived was read first.
  if (TimedOut() || pace_.Spent()) throw HTTPPlugInTimeoutException();
}

void HTTPPlugInInterface::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  while (begin < end) {
    CheckAbort();
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(end - begin), output_.size() - outputFill_);
    std::memcpy(output_.data() + outputFill_, begin, n);
    outputFill_ += n;
    begin += n;
    if (outputFill_ == output_.size()) Flush();
  }
}

void HTTPPlugInInterface::Flush() {
  ByteRange unsent(output_.data(), output_.data() + outputFill_);
  // A plain socket is offered the bytes first: a small answer nearly always
  // fits in the socket's buffer, and a wait for room that is there already
  // costs a poll per answer. Only a full buffer is waited for. TLS keeps its
  // wait first: its bytes go through the TLS object, which reports a full
  // socket in its own way.
  const bool plain = !request_->socket.IsTLS();
  while (!unsent.IsEmpty()) {
    CheckAbort();
    // The place of an answer that waited on its client went to another
    // peer: the write ends here.
    if (answerWaits_ && Reclaimed()) EndReclaimedAnswer();
    if (request_->socket.Descriptor() == -1) throw SocketClosedError();
    if (plain && SendIfRoom(request_->socket.Descriptor(), unsent)) {
      if (stallClock_) AnswerTaken();
      continue;
    }
    if (WaitForWritable(request_->socket.Descriptor(), WaitSlice)) {
      const std::uint8_t* const before = unsent.begin;
      request_->socket.Send(unsent);
      if (stallClock_ && unsent.begin != before) AnswerTaken();
    } else {
      // A whole slice without room: the client holds the answer back.
      AnswerHeld();
      // A reclaimed request's own answer is not waited for: it goes now or
      // not at all.
      if (Reclaimed()) EndReclaimedAnswer();
      if (TimedOut()) throw HTTPPlugInTimeoutException();
    }
  }
  Touch();
  outputFill_ = 0;
}

}  // namespace legacy

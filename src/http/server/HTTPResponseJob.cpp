#include "http/server/HTTPResponseJob.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "foundation/system/Clock.h"
#include "foundation/errors/LogSeam.h"
#include "http/server/HTTPHeaderMap.h"
#include "http/server/HTTPRequest.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/net/Socket.h"
#include "platform/net/SocketCalls.h"

namespace {

// A throttled job sends early by at most this much, so that it is polled
// only when it may send within the next slice.
constexpr std::int64_t ThrottleSlice = 15000;
// One pass writes at most this much for one job, so that one fast client
// cannot hold the loop.
constexpr std::uint64_t PassLimit = 4u << 20;
// The policy's "no limit": the largest byte count per second, per microsecond.
constexpr double NoRateLimit = 18446744073709551615.0 / 1000000.0;

}  // namespace

void AsyncSocketWriter::Write(ByteRange& range, bool more) {
  if (range.IsEmpty()) return;
  if (socket_.Descriptor() == -1) throw SocketClosedError();
  if (socket_.IsTLS()) {
    socket_.Send(range);
    return;
  }
  const ssize_t n = ::send(socket_.Descriptor(), range.begin, range.Length(),
                           MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    RaiseLastSocketError();
  }
  range.begin += n;
}

std::int64_t AsyncSocketWriter::WriteFile(int fd, std::uint64_t& offset, std::uint64_t count) {
  if (socket_.Descriptor() == -1) throw SocketClosedError();
  if (socket_.IsTLS()) return -1;
  off_t position = static_cast<off_t>(offset);
  const ssize_t n = ::sendfile(socket_.Descriptor(), fd, &position, static_cast<std::size_t>(count));
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    if (errno == EINVAL || errno == ENOSYS) return -1;  // a file system without sendfile
    RaiseLastSocketError();
  }
  if (n == 0 && count > 0) {
    // The file ended before the announced length: it shrank while sent.
    throw SocketClosedError();
  }
  offset = static_cast<std::uint64_t>(position);
  return n;
}

HTTPResponseJob::HTTPResponseJob(std::shared_ptr<HTTPRequestParameters> request,
                                 std::unique_ptr<AsyncDataReader> reader,
                                 const HTTPServerConfiguration& configuration, DownloadThrottleRequest throttle,
                                 bool report)
    : request_(std::move(request)),
      reader_(std::move(reader)),
      writer_(request_->socket),
      configuration_(configuration),
      throttle_(std::move(throttle)),
      lastActivity_(MonotonicMicroseconds()),
      report_(report),
      stall_(lastActivity_) {
  pacing_.Start();
}

HTTPResponseJob::~HTTPResponseJob() {
  if (!done_) pacing_.End();
  EndWait();
}

void HTTPResponseJob::Reclaim(const FairShareLimit& /*limit*/) noexcept {
  reclaimed_ = true;
  if (reclaimedList_ == nullptr) return;
  nextReclaimed_ = *reclaimedList_;
  *reclaimedList_ = this;
}

void HTTPResponseJob::WaitOnClient() {
  if (!request_->admission) return;
  // Its address's waiting work, which a full room may take back, but
  // outside the address's part: the answer is the relay's, the client only
  // slow to take it (a site behind one address downloading over a slow
  // link), and the address's new connections are not refused for it.
  request_->admission->Hold().SetReclaimable(this, FairShareWaiting::InProgress, FairShareWaitsIn::PartOrRooms);
  waiting_ = true;
}

void HTTPResponseJob::EndWait() noexcept {
  if (!waiting_) return;
  waiting_ = false;
  request_->admission->Hold().SetReclaimable(nullptr);
}

int HTTPResponseJob::Descriptor() const { return request_->socket.Descriptor(); }

bool HTTPResponseJob::IsDynamic() const { return configuration_.DynamicThrottleEnabled && throttle_.dynamicEnabled; }

namespace {

// The share, narrowed by what the client asked for when that is lower (or
// the share is unlimited).
std::uint64_t Narrowed(std::uint64_t share, std::uint64_t requested) {
  if (requested == 0) return share;
  return share == 0 ? requested : std::min(share, requested);
}

double PerMicrosecond(std::uint64_t bytesPerSecond) {
  return bytesPerSecond == 0 ? NoRateLimit : static_cast<double>(bytesPerSecond) / 1000000.0;
}

}  // namespace

void HTTPResponseJob::SetRates(std::uint64_t dynamicMaxShare, std::uint64_t dynamicMinShare,
                               std::uint64_t staticShare, const std::map<std::string, std::uint32_t>& groups,
                               double percentageShare) {
  std::uint64_t requested = throttle_.bytesPerSecond;
  if (requested != 0 && !throttle_.group.IsEmpty()) {
    const auto found = groups.find(std::string(AsStringView(throttle_.group.Ref())));
    if (found != groups.end() && found->second > 0) requested = std::max<std::uint64_t>(requested / found->second, 1);
  }
  rate_ = Narrowed(staticShare, requested);
  DynamicThrottlePolicy& policy = pacing_.Policy();
  if (IsDynamic()) {
    double fraction = percentageShare;
    if (throttle_.dynamicPercentage != 0) {
      const double asked = throttle_.dynamicPercentage / 100.0;
      fraction = fraction <= 0 ? asked : std::min(fraction, asked);
    }
    policy.SetMaximumRate(PerMicrosecond(Narrowed(dynamicMaxShare, throttle_.dynamicMaxBytesPerSecond)));
    pacing_.Throttle().SetMinimumRate(
        static_cast<double>(Narrowed(dynamicMinShare, throttle_.dynamicMinBytesPerSecond)) / 1000000.0);
    policy.SetFraction(fraction <= 0 ? 1.0 : std::min(fraction, 1.0));
    paced_ = true;
  } else {
    policy.SetMaximumRate(PerMicrosecond(rate_));
    paced_ = rate_ != 0;
  }
}

std::uint64_t HTTPResponseJob::Allowed(std::int64_t now) {
  // An unpaced job would be charged nothing; it skips the throttle and
  // writes what the socket takes, up to the per-pass limit.
  if (!paced_) return PassLimit;
  TimeDebtDataThrottle& throttle = pacing_.Throttle();
  if (throttle.NextSendTime() > now + ThrottleSlice) return 0;
  return throttle.SendBudget();
}

bool HTTPResponseJob::WantsToWrite(std::int64_t now) {
  if (reader_->AtEnd()) return false;
  if (Allowed(now) == 0) {
    lastActivity_ = now;
    // Held back by its own pace, not by the client.
    stall_.Restart(now);
    return false;
  }
  return true;
}

void HTTPResponseJob::WriteStep(std::int64_t now) {
  if (done_) return;
  const std::uint64_t allowed = reader_->AtEnd() ? 0 : Allowed(now);
  std::uint64_t sent = 0;
  // Keep writing while the socket takes everything offered.
  while (sent < allowed && !reader_->AtEnd()) {
    const std::uint64_t n = reader_->Read(writer_, allowed - sent);
    if (n == 0) break;
    sent += n;
  }
  if (allowed != 0 && paced_) pacing_.Throttle().RecordSent(now, sent, allowed);
  if (sent > 0) {
    written_ += sent;
    lastActivity_ = now;
    switch (stall_.Took(now)) {
      case AnswerStall::Change::Progressed:
        if (waiting_) request_->admission->Hold().Progressed();
        break;
      case AnswerStall::Change::Flows:
        EndWait();
        break;
      default:
        break;
    }
  }
  // A dynamically throttled client confirms what it received: its job ends
  // on the confirmation of the last byte (ReadStep).
  if (reader_->AtEnd() && (!WantsToRead() || AllConfirmed())) Finish();
}

bool HTTPResponseJob::AllConfirmed() const {
  return reader_->AtEnd() && pacing_.Policy().BytesArrived() >= written_;
}

void HTTPResponseJob::ReadStep(std::int64_t now) {
  // Only dynamically throttled clients talk back: their arrival reports, one
  // version byte and then 8-byte records. The record that confirms the last
  // byte ends the stream, and so does a request where a report would start
  // (a client that asks again without reporting everything); what follows
  // is the client's next request on this connection and goes back to the
  // request's window, from which the server reads the next request.
  HTTPRequestParameters& request = *request_;
  const ByteRange window = request.BodyWindow();
  const std::size_t kept = window.Length();
  // Read no more than the window can take back.
  std::uint8_t buffer[HTTPRequestParameters::ReceiveBufferSize];
  const std::size_t room = std::min(sizeof buffer, request.buffer.size() - kept);
  if (room == 0) {
    // A client that sent a whole buffer of its next requests ahead: its
    // reports cannot be told from them, so they are not read at all and the
    // job ends when its bytes are out.
    reportsClosed_ = true;
    if (reader_->AtEnd()) Finish();
    return;
  }
  ByteCursor cursor(buffer, buffer + room);
  const std::uint64_t n = request.socket.Read(cursor);
  if (n > 0) lastActivity_ = now;
  std::uint64_t fed = 0;
  while (fed < n && !AllConfirmed()) {
    if (reportBytes_ == 0 || (reportBytes_ - 1) % 8 == 0) {
      // Where the stream or a record starts, a method token's first letter
      // is the client's next request: the version byte is 0, and a record
      // starting with a letter would report more than a gigabyte arriving
      // at once. One byte decides, so a request split over reads is told at
      // its first piece. Nothing after it is a report.
      if (buffer[fed] >= 'A' && buffer[fed] <= 'Z') {
        reportsClosed_ = true;
        break;
      }
    }
    // Up to the end of the version byte or of the current record.
    const std::uint64_t toBoundary = reportBytes_ == 0 ? 1 : 8 - (reportBytes_ - 1) % 8;
    const std::uint64_t step = std::min(toBoundary, n - fed);
    pacing_.Arrivals().ReceiveRange(buffer + fed, buffer + fed + step);
    fed += step;
    reportBytes_ += step;
  }
  if (fed < n) {
    // The next request's first bytes, behind any already in the window.
    std::uint8_t* const start = request.buffer.data();
    if (kept != 0 && window.begin != start) std::memmove(start, window.begin, kept);
    std::memcpy(start + kept, buffer + fed, static_cast<std::size_t>(n - fed));
    request.bodyBegin = start;
    request.bodyRead = start;
    request.bodyEnd = start + kept + (n - fed);
  }
  if (reader_->AtEnd() && (!WantsToRead() || AllConfirmed())) Finish();
}

void HTTPResponseJob::CheckWriteTimeOut(std::int64_t now) {
  if (done_) return;
  if (now - lastActivity_ > configuration_.WriteTimeOut) {
    Finish();
    return;
  }
  // Bytes wait for the client, not for the throttle (WantsToWrite restarts
  // the count then): one comparison a pass until a moment has gone by.
  if (!reader_->AtEnd() && stall_.Held(now) == AnswerStall::Change::Waits) WaitOnClient();
}

void HTTPResponseJob::Finish() {
  if (done_) return;
  if (IsLogCategoryEnabled(MakeRef("debug"))) {
    LogMessage(MakeRef("debug")) << "Closing HTTP connection on " << request_->clientAddress.ToText().Text();
  }
  pacing_.End();
  bool keep = configuration_.UseKeepAlive && request_->method == HTTPMethod::Get && reader_->AtEnd();
  if (keep) {
    const auto connection = request_->headers.FirstValue(MakeRef("Connection"));
    keep = !(connection && EqualsIgnoringASCIICase(*connection, MakeRef("Close")));
  }
  if (!keep) request_->socket.Shutdown();
  done_ = true;
}

#include "http/server/HTTPResponseJob.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "foundation/Clock.h"
#include "foundation/LogSeam.h"
#include "http/server/HTTPHeaderMap.h"
#include "http/server/HTTPRequest.h"
#include "platform/HTTPServerConfiguration.h"
#include "platform/Socket.h"
#include "platform/SocketCalls.h"

namespace {

// A throttled job sends early by at most this much, so that it is polled
// only when it may send within the next slice.
constexpr std::int64_t ThrottleSlice = 15000;
constexpr std::uint64_t Unlimited = std::numeric_limits<std::uint64_t>::max();
// One pass writes at most this much for one job, so that one fast client
// cannot hold the loop.
constexpr std::uint64_t PassLimit = 4u << 20;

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
      report_(report) {}

int HTTPResponseJob::Descriptor() const { return request_->socket.Descriptor(); }

bool HTTPResponseJob::IsDynamic() const { return configuration_.DynamicThrottleEnabled && throttle_.dynamicEnabled; }

void HTTPResponseJob::SetRates(std::uint64_t /*dynamicMaxShare*/, std::uint64_t /*dynamicMinShare*/,
                               std::uint64_t staticShare, const std::map<std::string, std::uint32_t>& groups,
                               double /*percentageShare*/) {
  std::uint64_t rate = staticShare;
  if (throttle_.bytesPerSecond != 0) {
    std::uint64_t requested = throttle_.bytesPerSecond;
    if (!throttle_.group.IsEmpty()) {
      const auto found = groups.find(std::string(AsStringView(throttle_.group.Ref())));
      if (found != groups.end() && found->second > 0) requested = std::max<std::uint64_t>(requested / found->second, 1);
    }
    rate = staticShare != 0 ? std::min(staticShare, requested) : requested;
  }
  rate_ = rate;
}

std::uint64_t HTTPResponseJob::Allowed(std::int64_t now) const {
  if (rate_ == 0) return PassLimit;
  if (paidUntil_ > now + ThrottleSlice) return 0;
  // What one slice and a half at the rate is worth, at least one byte.
  return std::max<std::uint64_t>(rate_ * (ThrottleSlice + ThrottleSlice / 2) / 1000000, 1);
}

bool HTTPResponseJob::WantsToWrite(std::int64_t now) {
  if (Allowed(now) == 0) {
    lastActivity_ = now;
    return false;
  }
  return !reader_->AtEnd();
}

void HTTPResponseJob::WriteStep(std::int64_t now) {
  const std::uint64_t allowed = Allowed(now);
  if (allowed == 0) return;
  std::uint64_t sent = 0;
  // Keep writing while the socket takes everything offered.
  while (sent < allowed && !reader_->AtEnd()) {
    const std::uint64_t n = reader_->Read(writer_, allowed - sent);
    if (n == 0) break;
    sent += n;
    if (rate_ != 0) break;
  }
  if (sent > 0) {
    written_ += sent;
    lastActivity_ = now;
    if (rate_ != 0) {
      const std::int64_t cost = static_cast<std::int64_t>(sent * 1000000 / rate_);
      paidUntil_ = std::max(paidUntil_, now) + cost;
    }
  }
  // Dynamic throttling (the client confirming what it received) is not
  // offered, so every job ends when its last byte is out.
  if (reader_->AtEnd()) Finish();
}

void HTTPResponseJob::ReadStep(std::int64_t now) {
  // Only dynamically throttled clients talk back; their reports are not
  // evaluated, but a close is noticed.
  std::uint8_t buffer[1024];
  ByteCursor cursor(buffer, buffer + sizeof buffer);
  request_->socket.Read(cursor);
  lastActivity_ = now;
  if (reader_->AtEnd()) Finish();
}

void HTTPResponseJob::CheckWriteTimeOut(std::int64_t now) {
  if (!done_ && now - lastActivity_ > configuration_.WriteTimeOut) Finish();
}

void HTTPResponseJob::Finish() {
  if (done_) return;
  if (IsLogCategoryEnabled(MakeRef("debug"))) {
    LogMessage(MakeRef("debug")) << "Closing HTTP connection on " << request_->clientAddress.ToText().Text();
  }
  bool keep = configuration_.UseKeepAlive && request_->method == HTTPMethod::Get && reader_->AtEnd();
  if (keep) {
    const auto connection = request_->headers.FirstValue(MakeRef("Connection"));
    keep = !(connection && EqualsIgnoringASCIICase(*connection, MakeRef("Close")));
  }
  if (!keep) request_->socket.Shutdown();
  done_ = true;
}

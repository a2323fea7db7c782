#include <boost/asio/post.hpp>

#include "foundation/errors/LogSeam.h"
#include "http/tunnel/Tube.h"

namespace {

// Cancels a wait still pending when its holder goes; that should not happen
// once the tube was shut down, so it is reported.
void CancelAtDestruction(boost::asio::steady_timer& timer, const char* line) noexcept {
  try {
    if (timer.cancel() > 0) LogMessage("critical") << line;
  } catch (...) {
    try {
      timer.cancel();
    } catch (...) {
      // Nothing more can be done while destroying.
    }
  }
}

}  // namespace

DMZPinger::DMZPinger(Tube& tube, std::chrono::nanoseconds period)
    : tube_(tube), timer_(tube.Loop()), period_(period) {}

DMZPinger::~DMZPinger() { CancelAtDestruction(timer_, "Pinger was still scheduled at destruction time"); }

void DMZPinger::Schedule() {
  timer_.expires_after(period_);
  std::weak_ptr<char> alive = alive_;
  timer_.async_wait([this, alive](const boost::system::error_code& error) {
    if (!alive.expired()) OnTimer(error);
  });
}

void DMZPinger::Cancel() { timer_.cancel(); }

void DMZPinger::OnTimer(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;
  if (error) {
    if (IsLogCategoryEnabled("debug")) LogMessage("debug") << "DMZPinger: " << error.message();
    return;
  }
  if (!tube_.IsOpen()) return;
  std::weak_ptr<char> alive = alive_;
  // The writer runs the completion on the tube's loop, so the next ping is
  // scheduled there too: the timer is never touched from the writer's thread.
  tube_.SendPing([this, alive](const boost::system::error_code& written) {
    if (!alive.expired()) OnPingWritten(written);
  });
}

void DMZPinger::OnPingWritten(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;
  if (error) {
    if (IsLogCategoryEnabled("debug")) LogMessage("debug") << "DMZPinger: " << error.message();
    return;
  }
  if (IsLogCategoryEnabled("debug"))
    LogMessage("debug") << "DMZPinger: Ping sent successfully to " << tube_.RemoteAddress();
  // Not after the tube has shut down: nothing would cancel the new wait.
  if (tube_.IsOpen()) Schedule();
}

KeepAliveTimer::KeepAliveTimer(Tube& tube, std::chrono::nanoseconds timeout)
    : tube_(tube), timer_(tube.Loop()), timeout_(timeout) {}

KeepAliveTimer::~KeepAliveTimer() {
  CancelAtDestruction(timer_, "Keep alive was still scheduled at destruction time");
}

void KeepAliveTimer::Start() {
  timer_.expires_after(timeout_);
  Wait();
}

void KeepAliveTimer::Wait() {
  std::weak_ptr<char> alive = alive_;
  timer_.async_wait([this, alive](const boost::system::error_code& error) {
    if (!alive.expired()) OnExpired(error);
  });
}

void KeepAliveTimer::Restart() {
  if (!tube_.IsOpen()) return;
  // Setting the new deadline cancels the pending wait; a deadline that has
  // already fired is only moved (the tube is shutting down then).
  const bool wasPending = timer_.expires_after(timeout_) > 0;
  if (wasPending) Wait();
}

void KeepAliveTimer::Cancel() { timer_.cancel(); }

void KeepAliveTimer::OnExpired(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;
  tube_.Shutdown();
  LogMessage("critical") << "The connection keep-alive timer has expired";
}

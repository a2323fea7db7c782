#include "notifications/ExchangeWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "foundation/errors/Exceptions.h"
#include "http/client/CurlError.h"
#include "http/client/TransferRoom.h"

namespace {

// The transfer library's code for a transfer that waited out a time-out:
// whatever it waited on (a handshake, an answer) held it.
constexpr std::int32_t TimedOut = 28;

// The longest one wait lasts: a stop is seen within it.
constexpr std::int64_t LongestWait = 1'000'000;

// poll()'s wait for a number of microseconds, rounded up to whole
// milliseconds so a step due in 300 µs is not polled for at once in vain.
int PollMilliseconds(std::int64_t microseconds) {
  return static_cast<int>((std::clamp<std::int64_t>(microseconds, 0, LongestWait) + 999) / 1000);
}

}  // namespace

ExchangeEnd FailedExchangeEnd(const StartedExchange* exchange) {
  ExchangeEnd end;
  end.failure = std::string(AsStringView(CurrentExceptionMessage().Ref()));
  try {
    throw;
  } catch (const TransferReclaimed&) {
    end.reclaimed = true;
  } catch (const curl::Error& e) {
    const bool wentOut = exchange != nullptr && exchange->SinceRequestWentOut() >= 0;
    end.timedOut = e.TransferCode() == TimedOut;
    end.unreachable = !wentOut && !end.timedOut;
    if (exchange != nullptr) {
      end.connectTook = exchange->ConnectTook();
      end.connectionStood = exchange->ConnectionStood();
    }
  } catch (...) {
  }
  return end;
}

ExchangeWatch::ExchangeWatch() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wake_ < 0) throw ExceptionPL(MakeRef("The exchange watch cannot make its wake-up descriptor"));
}

ExchangeWatch::~ExchangeWatch() {
  // The exchanges go first: each closes its connection.
  carried_.clear();
  handedOver_.clear();
  ::close(wake_);
}

void ExchangeWatch::Watch(std::unique_ptr<StartedExchange>& exchange, Ended ended, TakeBackFlag takeBack) {
  // Before it is handed over: one ended from elsewhere meanwhile has
  // nothing to wake yet, and is stepped with the others once carried.
  exchange->SetWaker(this);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    handedOver_.push_back(Entry{std::move(exchange), std::move(ended), std::move(takeBack)});
    ++watched_;
    work_.Signal();
  }
  Wake();
}

void ExchangeWatch::TakeBack(const TakeBackFlag& takeBack) noexcept {
  if (!takeBack) return;
  takeBack->store(true);
  Wake();
}

void ExchangeWatch::Wake() noexcept {
  const std::uint64_t one = 1;
  // A full counter already wakes the poll.
  (void)::write(wake_, &one, sizeof one);
}

std::size_t ExchangeWatch::Watched() {
  std::lock_guard<std::mutex> hold(mutex_);
  return watched_;
}

void ExchangeWatch::Run(Event& stop) {
  std::vector<pollfd> sockets;
  // Where each carried exchange's sockets start in `sockets`; one more at
  // the end.
  std::vector<std::size_t> firsts;
  std::vector<Entry> ended;
  std::vector<ExchangeEnd> ends;
  while (!stop.Wait(0)) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      for (Entry& entry : handedOver_) carried_.push_back(std::move(entry));
      handedOver_.clear();
      if (carried_.empty()) {
        // Under the lock: an exchange handed over after this signals again.
        work_.Reset();
        return;
      }
    }
    sockets.assign(1, pollfd{wake_, POLLIN, 0});
    firsts.clear();
    std::int64_t within = LongestWait;
    for (const Entry& entry : carried_) {
      firsts.push_back(sockets.size());
      entry.exchange->WaitingFor(sockets);
      within = std::min(within, entry.TakenBack() ? 0 : entry.exchange->NextStepWithin());
    }
    firsts.push_back(sockets.size());
    if (::poll(sockets.data(), sockets.size(), PollMilliseconds(within)) < 0 && errno != EINTR)
      throw ExceptionPL(MakeRef("The exchange watch cannot wait for its sockets"));
    if (sockets[0].revents != 0) {
      std::uint64_t count = 0;
      (void)::read(wake_, &count, sizeof count);
    }

    // Each exchange steps with what poll found for its own sockets; those
    // that end leave the watch.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < carried_.size(); ++i) {
      Entry& entry = carried_[i];
      const std::span<const pollfd> ready(sockets.data() + firsts[i], firsts[i + 1] - firsts[i]);
      bool done = false;
      ExchangeEnd end;
      const bool takenBack = entry.TakenBack();
      try {
        // One taken back takes what its sockets hold first: an answer
        // already there waited for nobody, and dropped, the same news would
        // be sent again.
        const bool arrived =
            std::any_of(ready.begin(), ready.end(), [](const pollfd& p) { return p.revents != 0; });
        if ((!takenBack || arrived) && entry.exchange->Step(ready)) {
          end.status = entry.exchange->Status();
          end.answerTook = entry.exchange->AnswerTook();
          done = true;
        }
      } catch (...) {
        end = FailedExchangeEnd(entry.exchange.get());
        done = true;
      }
      if (takenBack && end.status == 0) {
        end = ExchangeEnd();
        end.failure = "Its place was taken back for another peer's exchange";
        end.takenBack = true;
        done = true;
      }
      if (done) {
        ended.push_back(std::move(entry));
        ends.push_back(std::move(end));
      } else if (kept != i) {
        carried_[kept++] = std::move(entry);
      } else {
        ++kept;
      }
    }
    carried_.resize(kept);
    if (ended.empty()) continue;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      watched_ -= ended.size();
    }
    for (std::size_t i = 0; i < ended.size(); ++i) {
      // The connection closes before its end is told.
      ended[i].exchange.reset();
      ended[i].ended(ends[i]);
    }
    ended.clear();
    ends.clear();
  }
}

#pragma once
// ExchangeWatch: carries started HTTP exchanges (StartedExchange) to their
// answers on one thread, waiting on all their sockets at once: an exchange
// whose server is slow to answer holds a connection here, not a thread. The
// news for the child relays goes this way, so a child on a busy machine or
// a slow link may take its time to answer (for as long as its transfer may
// stay silent), and a hung one holds no notifier meanwhile.
//
//   ExchangeWatch watch;
//   std::unique_ptr<StartedExchange> exchange = requester.StartRequest(...);
//   watch.Watch(exchange, [](const ExchangeEnd& end) { ... });
//   // one thread, woken by watch.WorkEvent():
//   watch.Run(stop);
//
// It takes every exchange handed to it, so that no caller ever waits for
// one: what bounds them is what its callers start. Each holds a connection,
// and the requester gives each a place among the relay's transfers, whose
// descriptors start-up sized; the news for the child relays has one
// exchange in flight per child at most. An exchange whose place is taken
// back for another peer's transfer (its server held most of a full room)
// wakes the watch, which ends it at once, its connection closed, as failed.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/client/HTTPRequester.h"
#include "platform/threads/Event.h"

// How an exchange ended: the status of its answer, or none (0) and why.
struct ExchangeEnd {
  std::uint32_t status = 0;
  std::string failure;
  // No answer: its place among the relay's transfers was taken back for
  // another peer's transfer (TransferReclaimed) while it waited.
  bool reclaimed = false;
  // No answer, and the request never went out: the connection was refused,
  // reset or closed before it was made whole (nobody listened, or whatever
  // took the connection let it go), not held until a time-out. The server
  // held nothing of this end's while it lasted.
  bool unreachable = false;
  // No answer, and the exchange waited out a time-out: whatever it waited
  // on (the connection, the handshake, the answer) held it that long. Else
  // its server, or the way to it, let it go without an answer.
  bool timedOut = false;
  // No answer: its watcher took it back (ExchangeWatch::TakeBack).
  bool takenBack = false;
  // With an answer: microseconds from the request going out to the
  // answer's first byte (StartedExchange::AnswerTook); -1 where not known.
  std::int64_t answerTook = -1;
  // No answer: how long making its connection took, and how long the
  // connection then stood before the exchange failed
  // (StartedExchange::ConnectTook, ConnectionStood); -1 where none was made
  // or it is not known.
  std::int64_t connectTook = -1;
  std::int64_t connectionStood = -1;
};

// The end of an exchange that failed with the exception being handled; to
// be called in a catch block. `exchange`: the exchange that failed, where
// one was started (it tells whether its request went out).
ExchangeEnd FailedExchangeEnd(const StartedExchange* exchange = nullptr);

class ExchangeWatch : private StartedExchange::Waker {
 public:
  using Ended = std::function<void(const ExchangeEnd&)>;

  ExchangeWatch();
  ~ExchangeWatch();
  ExchangeWatch(const ExchangeWatch&) = delete;
  ExchangeWatch& operator=(const ExchangeWatch&) = delete;

  // Set (TakeBack) to end an exchange from elsewhere.
  using TakeBackFlag = std::shared_ptr<std::atomic<bool>>;

  // Takes the exchange over (the pointer is left empty); `ended` is called
  // once, on the watching thread, when the exchange has its answer or has
  // failed (or was ended from elsewhere). It must not throw. Once `takeBack`
  // is set, the exchange ends at the watch's next pass: with its answer,
  // where that is there already, else taken back (ExchangeEnd::takenBack),
  // its connection closed.
  void Watch(std::unique_ptr<StartedExchange>& exchange, Ended ended, TakeBackFlag takeBack = {});
  // Sets the flag and wakes the watch; on any thread, it never waits.
  void TakeBack(const TakeBackFlag& takeBack) noexcept;
  // Signalled when an exchange is handed over.
  Event& WorkEvent() { return work_; }
  // Body of the watching task, on one thread: carries the exchanges until
  // none is left or `stop` is signalled, looked at least once a second.
  // Those left at a stop end with the watch, their `ended` not called.
  void Run(Event& stop);
  std::size_t Watched();

 private:
  struct Entry {
    std::unique_ptr<StartedExchange> exchange;
    Ended ended;
    TakeBackFlag takeBack;
    bool TakenBack() const { return takeBack && takeBack->load(); }
  };

  // Wakes the watching thread's poll: called by an exchange ended from
  // another thread, with that thread's locks held, so it takes no lock.
  void Wake() noexcept override;

  std::mutex mutex_;
  std::vector<Entry> handedOver_;  // mutex_: not yet carried
  std::size_t watched_ = 0;        // mutex_: handed over and carried
  // The watching thread's own.
  std::vector<Entry> carried_;
  Event work_;
  // Wakes the watching thread's poll when an exchange is handed over or
  // ended from elsewhere.
  int wake_ = -1;
};

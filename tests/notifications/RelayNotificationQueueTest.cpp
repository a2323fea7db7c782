#include "notifications/RelayNotificationQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <iostream>
#include <limits>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include "NotificationTestSupport.h"
#include "formats/json/JSONObjectReader.h"
#include "formats/json/JSONParser.h"
#include "http/client/CurlError.h"
#include "http/client/HTTPRequester.h"
#include "http/client/RelayHTTPRequester.h"
#include "http/client/TransferRoom.h"
#include "http/server/HTTPResponseMaker.h"
#include "notifications/OutgoingNotificationQueue.h"
#include "notifications/persistent/PersistentRelayFrames.h"
#include "notifications/persistent/PersistentRelayRelayConnections.h"
#include "persistent/PersistentTestSupport.h"
#include "platform/net/NetworkTestSupport.h"
#include "platform/net/OpenFileLimit.h"
#include "relay/ProcessSupport.h"
#include "relay/RelayTestSupport.h"
#include "sites/archives/ZlibFilters.h"
#include "support/LoopbackHTTPServer.h"
#include "support/TestPKI.h"
#include "support/TestSupport.h"

namespace relay_notification_queue_test {

namespace {

constexpr std::uint64_t OwnID = 1;
constexpr std::uint64_t ChildID = 300;

// Stands for the requester: records every request instead of sending it and
// answers as told for the request's host (200 unless told otherwise). Safe to
// call from several notifier threads at once.
class RecordingRequester : public HTTPRequester {
 public:
  enum class Behaviour {
    Answer,  // 200
    Refuse,  // nobody listening (a refused connection): throws at once
    Hang,    // holds the request until Release, then throws
    // Taken in and never answered: throws as the answer wait ends.
    Unanswered,
    // Sent, and waiting for its answer: the exchange handed back goes on
    // until the queue that watches it ends (no test here steps it).
    Pending,
    NoRoom,  // the relay's transfers are all taken: refused before anything is sent
    // Sent, and its place taken back for another peer's transfer before the
    // answer came; the host's next requests are answered.
    Reclaimed,
    // As Pending, but the watch steps it at each pass, which each step
    // tells (Stepped): a test runs the watch one pass at a time.
    Stepped,
  };
  struct Sent {
    std::string url;
    HTTPRequestHeaders headers;
    std::string body;
    bool deploymentRelay = false;
    bool answered = false;
    // How long the POST keeps its place before it may be taken back, and
    // how long it may go without a byte moving.
    std::int64_t grace = 0;
    std::int64_t inactivity = 0;
  };

  void SetBehaviour(const std::string& host, Behaviour behaviour) {
    std::lock_guard<std::mutex> hold(mutex_);
    behaviours_[host] = behaviour;
  }
  // The host's next started requests behave as listed, one each, then as
  // the last of them.
  void Script(const std::string& host, std::vector<Behaviour> behaviours) {
    std::lock_guard<std::mutex> hold(mutex_);
    scripts_[host].assign(behaviours.begin(), behaviours.end());
  }
  // Every started request is refused for want of a place while the room is
  // full, whatever its host.
  void SetRoomFull(bool full) {
    std::lock_guard<std::mutex> hold(mutex_);
    roomFull_ = full;
  }
  // Runs in each started request before it is answered (or taken back):
  // the time the child takes, on a clock the test moves.
  void OnStart(std::function<void()> during) {
    std::lock_guard<std::mutex> hold(mutex_);
    onStart_ = std::move(during);
  }
  // The next `count` requests fail: with the status, or without an answer:
  // with 0 they find nobody listening, with NoAnswer they are taken in and
  // never answered; `during` runs inside each failed request.
  static constexpr std::uint32_t NoAnswer = 1;
  void FailNext(std::uint32_t count, std::uint32_t status, std::function<void()> during = {}) {
    std::lock_guard<std::mutex> hold(mutex_);
    failures_ = count;
    failureStatus_ = status;
    duringFailure_ = std::move(during);
  }
  // Hung requests fail now, and later ones no longer hang.
  void Release() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      released_ = true;
    }
    releasedChanged_.notify_all();
  }

  std::vector<Sent> SentTo(const std::string& host) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<Sent> out;
    for (const Sent& s : sent_)
      if (HostOf(s.url) == host) out.push_back(s);
    return out;
  }
  std::size_t AnsweredTo(const std::string& host) {
    std::size_t n = 0;
    for (const Sent& s : SentTo(host)) n += s.answered ? 1 : 0;
    return n;
  }
  // The most requests to the host that were in flight at one time.
  std::size_t MostInFlight(const std::string& host) {
    std::lock_guard<std::mutex> hold(mutex_);
    return mostInFlight_[host];
  }
  // Starts refused for want of a transfer's place.
  std::size_t RefusedForRoom(const std::string& host) {
    std::lock_guard<std::mutex> hold(mutex_);
    return refusedForRoom_[host];
  }
  std::vector<Sent> All() {
    std::lock_guard<std::mutex> hold(mutex_);
    return sent_;
  }
  // Signalled by each step of a Stepped exchange.
  Event& Stepped() { return stepped_; }
  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    sent_.clear();
  }

  void Send(HTTPMethod, UStringRef<UTF8> url, HTTPResponseReceiver& receiver, DataReader& body, std::uint64_t,
            const HTTPRequestHeaders& headers, Interruptor*, bool, bool, const HTTPRequestOptions& options) override {
    Sent sent{std::string(AsStringView(url)), headers, {}, options.deploymentRelay, false, options.waitsOnGrace,
              options.inactivityTimeout};
    std::uint8_t buffer[4096];
    while (!body.AtEnd()) {
      ByteCursor cursor(buffer, buffer + sizeof buffer);
      body.Read(cursor);
      sent.body.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(cursor.current - buffer));
    }
    const std::string host = HostOf(sent.url);
    std::unique_lock<std::mutex> hold(mutex_);
    const std::size_t index = sent_.size();
    sent_.push_back(std::move(sent));
    mostInFlight_[host] = std::max(mostInFlight_[host], ++inFlight_[host]);
    const Behaviour behaviour = behaviours_.count(host) != 0 ? behaviours_[host] : Behaviour::Answer;
    if (behaviour == Behaviour::Hang) releasedChanged_.wait(hold, [&] { return released_; });
    std::uint32_t failureStatus = 0;
    std::function<void()> during;
    const bool fails = behaviour != Behaviour::Answer || failures_ > 0;
    if (behaviour == Behaviour::Answer && failures_ > 0) {
      --failures_;
      failureStatus = failureStatus_;
      during = duringFailure_;
    }
    sent_[index].answered = !fails;
    --inFlight_[host];
    hold.unlock();

    if (during) during();
    if (fails && (behaviour == Behaviour::Unanswered || behaviour == Behaviour::Hang || failureStatus == NoAnswer))
      throw curl::Error(28, "Operation timed out with 0 bytes received");
    if (fails && failureStatus == 0) throw curl::Error(7, "Failed to connect: Connection refused");
    receiver.Status(fails ? failureStatus : 200, MakeRef(fails ? "Refused" : "OK"));
    (void)receiver.EndOfHeaders();
    receiver.End();
  }

  // Recorded and answered as Send does, on the calling thread (a hung
  // request holds it); the exchange handed back has its status already.
  std::unique_ptr<StartedExchange> StartRequest(HTTPMethod method, UStringRef<UTF8> url, std::string body,
                                                const HTTPRequestHeaders& headers,
                                                const HTTPRequestOptions& options) override {
    std::function<void()> during;
    bool reclaimed = false;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      const std::string host = HostOf(std::string(AsStringView(url)));
      if (auto script = scripts_.find(host); script != scripts_.end() && !script->second.empty() && !roomFull_) {
        behaviours_[host] = script->second.front();
        script->second.pop_front();
      }
      if (roomFull_ || (behaviours_.count(host) != 0 && behaviours_[host] == Behaviour::NoRoom)) {
        ++refusedForRoom_[host];
        throw TransferRoomFull(std::string("No transfer could start: the room is full"));
      }
      during = onStart_;
      const bool stepped = behaviours_.count(host) != 0 && behaviours_[host] == Behaviour::Stepped;
      const bool pending = stepped || (behaviours_.count(host) != 0 && behaviours_[host] == Behaviour::Pending);
      if (pending || (behaviours_.count(host) != 0 && behaviours_[host] == Behaviour::Reclaimed)) {
        reclaimed = !pending;
        if (reclaimed) behaviours_[host] = Behaviour::Answer;
        sent_.push_back(Sent{std::string(AsStringView(url)), headers, body, options.deploymentRelay, false,
                             options.waitsOnGrace, options.inactivityTimeout});
      }
      if (pending) {
        class Waiting : public StartedExchange {
         public:
          explicit Waiting(Event* stepped) : stepped_(stepped) {}
          bool Step(std::span<const pollfd>) override {
            if (stepped_ != nullptr) stepped_->Signal();
            return false;
          }
          std::uint32_t Status() override { return 0; }
          void WaitingFor(std::vector<pollfd>&) const override {}
          std::int64_t NextStepWithin() const override { return stepped_ != nullptr ? 0 : 1'000'000; }

         private:
          Event* stepped_;
        };
        return std::make_unique<Waiting>(stepped ? &stepped_ : nullptr);
      }
    }
    if (during) during();
    class Answered : public StartedExchange {
     public:
      explicit Answered(std::uint32_t status, bool reclaimed = false) : status_(status), reclaimed_(reclaimed) {}
      bool Step(std::span<const pollfd>) override {
        if (reclaimed_) throw TransferReclaimed(std::string("The transfer's place was taken back"));
        return true;
      }
      std::uint32_t Status() override { return status_; }
      void WaitingFor(std::vector<pollfd>&) const override {}
      std::int64_t NextStepWithin() const override { return 0; }

     private:
      std::uint32_t status_;
      bool reclaimed_;
    };
    if (reclaimed) return std::make_unique<Answered>(0, true);
    HTTPResponse answer;
    HTTPResponseMaker maker;
    maker.SetTargetDefaultReceiver(answer);
    const auto* begin = reinterpret_cast<const std::uint8_t*>(body.data());
    SendHTTPRequestFromRange(*this, method, url, begin, begin + body.size(), maker, options, headers);
    return std::make_unique<Answered>(answer.status);
  }

 private:
  static std::string HostOf(const std::string& url) {
    const std::size_t begin = url.find("://") + 3;
    return url.substr(begin, url.find(':', begin) - begin);
  }

  std::mutex mutex_;
  std::condition_variable releasedChanged_;
  bool released_ = false;
  std::map<std::string, Behaviour> behaviours_;
  std::map<std::string, std::deque<Behaviour>> scripts_;
  std::map<std::string, std::size_t> inFlight_;
  std::map<std::string, std::size_t> mostInFlight_;
  std::map<std::string, std::size_t> refusedForRoom_;
  bool roomFull_ = false;
  std::function<void()> onStart_;
  std::vector<Sent> sent_;
  std::uint32_t failures_ = 0;
  std::uint32_t failureStatus_ = 0;
  std::function<void()> duringFailure_;
  Event stepped_;
};

using notifytest::Inflated;

ForwardedClientMessage Forwarded(std::uint32_t command, std::uint64_t dest) {
  ForwardedClientMessage m;
  m.message.command = command;
  m.dest = dest;
  return m;
}

// A clock the test moves by hand; it stands still otherwise, so a target's
// pause never ends on its own while a test runs.
class HandClock {
 public:
  RelayNotificationQueue::Clock Reader() {
    return [this] { return now_.load(); };
  }
  void Advance(std::int64_t microseconds) { now_ += microseconds; }

 private:
  std::atomic<std::int64_t> now_{1'000'000'000};
};

// The notifier threads, the retry timer and the answer watch run as the
// task scheduler runs them: each waits for its event and runs its task body
// until stopped.
class NotifierThreads {
 public:
  NotifierThreads(RelayNotificationQueue& queue, int count) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this, &queue] {
        Loop(queue.WorkEvent(), [&] {
          ++busy_;
          struct Idle {
            std::atomic<int>& busy;
            ~Idle() { --busy; }
          } idle{busy_};
          queue.RunRelayNotifier(stop_);
        });
      });
    threads_.emplace_back([this, &queue] { Loop(queue.RetryEvent(), [&] { queue.RunRetryTimer(stop_); }); });
    threads_.emplace_back([this, &queue] { Loop(queue.AnswerEvent(), [&] { queue.RunAnswerWatch(stop_); }); });
  }
  ~NotifierThreads() {
    stop_.Signal();
    for (std::thread& t : threads_) t.join();
  }
  // Notifier threads inside their task body now (delivering, or waiting
  // for a delivery to end).
  int Busy() const { return busy_.load(); }

 private:
  void Loop(Event& event, const std::function<void()>& body) {
    while (Event::WaitForEither(stop_, event, UnlimitedWaitAbove + 1) == &event) {
      try {
        body();
      } catch (...) {
      }
    }
  }

  Event stop_;
  std::atomic<int> busy_{0};
  std::vector<std::thread> threads_;
};

// Hung requests fail at the end of the scope, before the threads are joined.
struct ReleaseAtEnd {
  RecordingRequester& requester;
  ~ReleaseAtEnd() { requester.Release(); }
};

std::set<std::uint32_t> ForwardedCommands(const RelayNotification& n) {
  std::set<std::uint32_t> commands;
  for (const ForwardedClientMessage& m : n.forwarded) commands.insert(m.message.command);
  return commands;
}

// A child relay of a test: its computer ID and registered address.
struct Child {
  std::uint64_t id;
  std::string address;
};

std::string NotifyURL(const Child& c) { return "https://" + c.address + ":52311/notify"; }

// For its scope, the registration list tells the queue of each registration.
class WatchedRegistrations {
 public:
  WatchedRegistrations(RelayRegistrationList& list, RelayNotificationQueue& queue) : list_(list) {
    list_.SetWatcher(&queue);
  }
  ~WatchedRegistrations() { list_.SetWatcher(nullptr); }
  WatchedRegistrations(const WatchedRegistrations&) = delete;
  WatchedRegistrations& operator=(const WatchedRegistrations&) = delete;

 private:
  RelayRegistrationList& list_;
};

// The relay's transfers are full but for one place at a time: at each step
// a place frees for one POST (the room is full again as it starts), the
// clock moves a recheck on and the notifier runs, until nothing is held.
// The URLs of the answered POSTs, in the order each first went.
std::vector<std::string> OrderOfPlaces(RelayNotificationQueue& queue, RecordingRequester& requester, HandClock& clock,
                                       const RelayNotificationLimits& limits, Event& stop) {
  std::vector<std::string> order;
  for (int step = 0; step < 8 && queue.HeldSize().entries != 0; ++step) {
    requester.OnStart([&] { requester.SetRoomFull(true); });
    requester.SetRoomFull(false);
    clock.Advance(limits.turnRecheck);
    (void)queue.WakeDueTargets();
    queue.RunRelayNotifier(stop);
    for (const RecordingRequester::Sent& sent : requester.All())
      if (sent.answered && std::find(order.begin(), order.end(), sent.url) == order.end()) order.push_back(sent.url);
  }
  return order;
}

constexpr char ChildAddress[] = "10.1.0.9";
constexpr std::uint64_t SecondChildID = 301;
constexpr char SecondChildAddress[] = "10.1.0.10";

class RelayQueue : public ::testing::Test {
 protected:
  RelayQueue() : list_(notifytest::OpenRegistrationList(folder_.Path(), OwnID)) {
    notifytest::RegisterComputer(*list_, ChildID, 0, ChildAddress, "", true);
    notifytest::RegisterComputer(*list_, 4711, ChildID, "10.2.0.1");
    notifytest::RegisterComputer(*list_, 4800, 0, "10.1.0.20", "", false, true);
    notifytest::RegisterComputer(*list_, SecondChildID, 0, SecondChildAddress, "", true);
    notifytest::RegisterComputer(*list_, 4712, SecondChildID, "10.2.0.2");
  }

  testsupport::ScratchDirectory folder_;
  std::unique_ptr<RelayRegistrationList> list_;
  RecordingRequester requester_;
  Event stop_;
  const RelayNotificationQueue::Targets child_{{RelayNotificationTarget::ChildRelay, ChildID}};
  const RelayNotificationQueue::Targets secondChild_{{RelayNotificationTarget::ChildRelay, SecondChildID}};
};

TEST_F(RelayQueue, NotificationsForOneTargetMergeIntoOneBatchTakenInTargetOrder) {
  RelayNotificationQueue queue(*list_, ClientRegisterSettings(), requester_, nullptr);
  const RelayNotificationQueue::Targets child{{RelayNotificationTarget::ChildRelay, ChildID}};
  const RelayNotificationQueue::Targets agent{{RelayNotificationTarget::Halyard, 0}};
  queue.AddLocalSiteVersion(child, MakeRef("http://site/a"), ManyVersionFromText(MakeRef("1")));
  queue.AddLocalSiteVersion(child, MakeRef("http://site/a"), ManyVersionFromText(MakeRef("2")));
  FastQuery first, second;
  first.queryId = second.queryId = 9;
  first.queryBody = CopiedUString<UTF8>(MakeRef("first"));
  second.queryBody = CopiedUString<UTF8>(MakeRef("second"));
  queue.AddQuery(child, first);
  queue.AddQuery(child, second);
  queue.AddIndexedDownload(agent, 5);
  queue.AddForwardedMessage(child, Forwarded(12, 4711));
  EXPECT_TRUE(queue.WorkEvent().Wait(0));

  const auto a = queue.TakeNextBatch();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->target, (RelayNotificationTarget{RelayNotificationTarget::ChildRelay, ChildID}));
  ASSERT_EQ(a->notification.localSites.size(), 1u);
  EXPECT_EQ(a->notification.localSites.begin()->second, ManyVersionFromText(MakeRef("2")));
  EXPECT_EQ(AsStringView(a->notification.queries.at(9).queryBody.Ref()), "first");
  EXPECT_EQ(a->notification.forwarded.size(), 1u);
  const auto b = queue.TakeNextBatch();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->target.kind, RelayNotificationTarget::Halyard);
  EXPECT_EQ(queue.TakeNextBatch(), nullptr);
  EXPECT_FALSE(queue.WorkEvent().Wait(0));
  queue.DeliveryEnded(a, true);
  queue.DeliveryEnded(b, true);

  // A forwarded message already pending neither adds nor wakes.
  queue.AddForwardedMessage(child, Forwarded(12, 4711));
  queue.DeliveryEnded(queue.TakeNextBatch(), true);
  queue.AddForwardedMessage(child, Forwarded(12, 4711));
  queue.WorkEvent().Reset();
  queue.AddForwardedMessage(child, Forwarded(12, 4711));
  EXPECT_FALSE(queue.WorkEvent().Wait(0));
}

TEST_F(RelayQueue, AChildGetsTheDeflatedNotificationOverItsConnectionElseByPost) {
  PersistentConnectionSettings settings;
  settings.enabled = true;
  PersistentRelayRelayConnections relays(settings);
  RelayNotificationQueue queue(*list_, ClientRegisterSettings(), requester_, &relays);
  const RelayNotificationQueue::Targets child{{RelayNotificationTarget::ChildRelay, ChildID}};

  persisttest::Peer connection("10.1.0.9");
  ASSERT_TRUE(relays.AddConnection(connection.TakeHeld(), ChildID));
  queue.AddForwardedMessage(child, Forwarded(12, 4711));
  queue.RunRelayNotifier(stop_);
  EXPECT_TRUE(requester_.All().empty()) << "no POST while the child holds a connection";
  PersistentRelayFrameReader frames;
  const persisttest::Bytes header = connection.Read(8);
  ASSERT_EQ(header.size(), 8u);
  frames.Append(header.data(), header.size());
  const std::size_t length = header[4] | header[5] << 8 | header[6] << 16 | static_cast<std::size_t>(header[7]) << 24;
  const persisttest::Bytes content = connection.Read(length);
  frames.Append(content.data(), content.size());
  const auto frame = frames.Next();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(Inflated(frame->content).forwarded.begin()->dest, std::optional<std::uint64_t>(4711));

  // The connection is gone: the same news goes by POST to the child's
  // registered address.
  connection.Close();
  queue.AddForwardedMessage(child, Forwarded(4, 4711));
  queue.RunRelayNotifier(stop_);
  const std::vector<RecordingRequester::Sent> sent = requester_.All();
  ASSERT_EQ(sent.size(), 1u);
  const RecordingRequester::Sent& post = sent[0];
  EXPECT_EQ(post.url, "https://10.1.0.9:52311/notify");
  EXPECT_EQ(post.headers, (HTTPRequestHeaders{{"Content-Encoding", "deflate"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(Inflated(post.body).forwarded.begin()->message.command, 4u);
  EXPECT_TRUE(post.deploymentRelay) << "a child relay is verified against the deployment's roots";
}

// Children waiting for turns: the child whose turn it is writes its news to
// a connection it holds and does not read. That write waits on the child,
// and the next child's turn goes meanwhile; it does not wait for the write
// to end (at the write's deadline, minutes later).
TEST_F(RelayQueue, AHeldConnectionTheChildDoesNotReadHoldsUpNoOtherChildsTurn) {
  PersistentConnectionSettings settings;
  settings.enabled = true;
  PersistentRelayRelayConnections relays(settings);
  relays.SetWriteDeadlineForTesting(10 * 60'000'000LL);
  RecordingRequester requester;
  HandClock clock;
  const RelayNotificationLimits limits;
  RelayNotificationQueue queue(*list_, ClientRegisterSettings(), requester, &relays, clock.Reader(), limits);

  // News far larger than the held connection's buffers: random names, which
  // deflating does not shrink much.
  std::mt19937 random(7);
  for (int i = 0; i < 2000; ++i) {
    std::string url = "http://site/";
    for (int c = 0; c < 64; ++c) url += "0123456789abcdef"[random() % 16];
    queue.AddLocalSiteVersion(child_, MakeRef(url), ManyVersionFromText(MakeRef("1")));
  }
  // The relay's transfers are full: the first child's news, then the
  // second's, wait for turns, in that order.
  requester.SetRoomFull(true);
  queue.RunRelayNotifier(stop_);
  queue.AddForwardedMessage(secondChild_, Forwarded(4, 4712));
  queue.RunRelayNotifier(stop_);
  ASSERT_EQ(requester.RefusedForRoom(ChildAddress), 1u);
  ASSERT_EQ(requester.AnsweredTo(SecondChildAddress), 0u);

  // The first child now holds a connection it never reads; the room has
  // space again.
  persisttest::Peer connection(ChildAddress);
  connection.ShrinkBuffers(4096);
  ASSERT_TRUE(relays.AddConnection(connection.TakeHeld(), ChildID));
  requester.SetRoomFull(false);
  clock.Advance(limits.turnRecheck);
  (void)queue.WakeDueTargets();
  std::atomic<bool> firstEnded{false};
  std::thread first([&] {
    queue.RunRelayNotifier(stop_);
    firstEnded = true;
  });
  struct CloseAndJoin {
    persisttest::Peer& connection;
    std::thread& thread;
    ~CloseAndJoin() {
      connection.Close();
      if (thread.joinable()) thread.join();
    }
  } closeAtEnd{connection, first};
  // The first child's turn: its news is being written to the connection.
  pollfd writing{connection.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&writing, 1, 120'000), 1) << "the first child's news never reached its connection";

  queue.RunRelayNotifier(stop_);
  EXPECT_EQ(requester.AnsweredTo(SecondChildAddress), 1u) << "the second child's turn waited for the held write";
  ASSERT_FALSE(firstEnded) << "the write to the connection nobody reads ended: it proves nothing here";

  // The connection goes: the write fails, and the first child's news goes
  // by POST with the place its turn gave it.
  connection.Close();
  first.join();
  queue.RunRelayNotifier(stop_);
  const std::vector<RecordingRequester::Sent> posts = requester.SentTo(ChildAddress);
  ASSERT_FALSE(posts.empty());
  EXPECT_TRUE(posts.back().answered);
  EXPECT_EQ(Inflated(posts.back().body).localSites.size(), 2000u);
  EXPECT_EQ(queue.HeldSize().entries, 0u);
}

// A POST that fails (no connection, or an answer other than 2xx) leaves the
// news undelivered. The batch goes back, merged with what came for the child
// meanwhile, and is tried again after its pause, for as long as a child may
// take to restart: minutes of failures (five tries in the first twenty
// seconds used to drop it) end in one POST that carries everything. Only
// failures for longer than the bound drop the news, and news that comes
// after that is tried afresh.
TEST_F(RelayQueue, AFailingChildKeepsItsNewsMergedUntilItAnswers) {
  for (const std::uint32_t status : {0u, 500u, 403u}) {
    SCOPED_TRACE("failure status " + std::to_string(status));
    relaytest::CapturedLog log(false);
    RecordingRequester requester;
    HandClock clock;
    RelayNotificationLimits limits;
    limits.retryDelay = 1000;
    RelayNotificationQueue queue(*list_, ClientRegisterSettings(), requester, nullptr, clock.Reader(), limits);

    // A minute between tries, each with news of its own, ten minutes long.
    requester.FailNext(1000, status);
    queue.AddForwardedMessage(child_, Forwarded(100, 4711));
    queue.RunRelayNotifier(stop_);
    for (std::uint32_t minute = 1; minute <= 10; ++minute) {
      clock.Advance(60'000'000);
      queue.AddForwardedMessage(child_, Forwarded(100 + minute, 4711));
      (void)queue.WakeDueTargets();
      queue.RunRelayNotifier(stop_);
      ASSERT_EQ(requester.SentTo(ChildAddress).size(), minute + 1) << "one try per pause";
    }
    requester.FailNext(0, 0);
    clock.Advance(60'000'000);
    (void)queue.WakeDueTargets();
    queue.RunRelayNotifier(stop_);
    std::vector<RecordingRequester::Sent> sent = requester.SentTo(ChildAddress);
    ASSERT_EQ(sent.size(), 12u);
    ASSERT_TRUE(sent.back().answered);
    std::set<std::uint32_t> all;
    for (std::uint32_t c = 100; c <= 110; ++c) all.insert(c);
    EXPECT_EQ(ForwardedCommands(Inflated(sent.back().body)), all);
    EXPECT_EQ(queue.HeldSize().entries, 0u);

    // A child that never takes it: tried until the bound, then dropped.
    requester.Clear();
    requester.FailNext(1000, status);
    queue.AddForwardedMessage(child_, Forwarded(5, 4711));
    queue.RunRelayNotifier(stop_);
    for (int step = 0; step < 16; ++step) {
      clock.Advance(60'000'000);
      (void)queue.WakeDueTargets();
      queue.RunRelayNotifier(stop_);
    }
    EXPECT_EQ(requester.SentTo(ChildAddress).size(), 16u) << "the try at fifteen minutes of failures is the last";
    EXPECT_EQ(queue.HeldSize().entries, 0u);
    EXPECT_EQ(queue.WakeDueTargets(), std::nullopt) << "nothing waits";
    std::size_t dropped = 0;
    for (const std::string& line : log.Lines())
      dropped += line.find("critical: Notification for child relay 300 dropped after 16 failed deliveries") == 0;
    EXPECT_EQ(dropped, 1u);

    // Later news is not held back by the failures before.
    requester.Clear();
    requester.FailNext(0, 0);
    queue.AddForwardedMessage(child_, Forwarded(6, 4711));
    queue.RunRelayNotifier(stop_);
    ASSERT_EQ(requester.SentTo(ChildAddress).size(), 1u);
    EXPECT_EQ(ForwardedCommands(Inflated(requester.SentTo(ChildAddress)[0].body)), (std::set<std::uint32_t>{6}));
  }
}

// One child relay that does not answer (its connection hangs, or is refused
// at once) while news keeps coming for it: it never has two deliveries at
// once, its news waits in the queue rather than in a thread, and another
// child's news goes out at once, with one thread free. When the first
// child's pause ends, all its news goes in one POST.
TEST_F(RelayQueue, AChildThatDoesNotAnswerHoldsUpNoOtherChild) {
  for (const auto behaviour : {RecordingRequester::Behaviour::Hang, RecordingRequester::Behaviour::Refuse}) {
    SCOPED_TRACE(behaviour == RecordingRequester::Behaviour::Hang ? "hangs" : "refuses");
    RecordingRequester requester;
    requester.SetBehaviour(ChildAddress, behaviour);
    HandClock clock;
    RelayNotificationLimits limits;
    limits.retryDelay = 3'600'000'000LL;  // no second try unless the clock moves
    RelayNotificationQueue queue(*list_, ClientRegisterSettings(), requester, nullptr, clock.Reader(), limits);
    NotifierThreads notifiers(queue, 2);
    ReleaseAtEnd release{requester};

    queue.AddForwardedMessage(child_, Forwarded(12, 4711));
    ASSERT_TRUE(relaytest::EventuallyTrue([&] { return requester.SentTo(ChildAddress).size() == 1; }));
    // More news for the child, once a notifier has seen it.
    queue.AddForwardedMessage(child_, Forwarded(4, 4711));
    ASSERT_TRUE(relaytest::EventuallyTrue([&] { return !queue.WorkEvent().Wait(0); }));
    queue.AddForwardedMessage(secondChild_, Forwarded(12, 4712));
    ASSERT_TRUE(relaytest::EventuallyTrue([&] {
      return requester.AnsweredTo(SecondChildAddress) == 1 || requester.SentTo(ChildAddress).size() > 1;
    }));
    EXPECT_EQ(requester.AnsweredTo(SecondChildAddress), 1u) << "the second child's news waited for the first";
    EXPECT_EQ(requester.SentTo(ChildAddress).size(), 1u);
    EXPECT_EQ(requester.MostInFlight(ChildAddress), 1u);

    // The first child answers again: after its pause both messages go in
    // one POST.
    requester.SetBehaviour(ChildAddress, RecordingRequester::Behaviour::Answer);
    requester.Release();
    ASSERT_TRUE(relaytest::EventuallyTrue([&] { return queue.WakeDueTargets().has_value(); }));
    clock.Advance(limits.retryDelay);
    queue.RetryEvent().Signal();  // the clock moved: the timer looks again
    ASSERT_TRUE(relaytest::EventuallyTrue([&] { return requester.AnsweredTo(ChildAddress) == 1; }));
    const std::vector<RecordingRequester::Sent> sent = requester.SentTo(ChildAddress);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(ForwardedCommands(Inflated(sent[1].body)), (std::set<std::uint32_t>{4, 12}));
    EXPECT_EQ(requester.MostInFlight(ChildAddress), 1u);
  }
}

// The transfers the relay holds at once may all be taken (a slow parent,
// many children slow to answer). A child whose POST finds no place is not
// waited for, and it has not failed: its news stays, merged with what comes
// meanwhile, and while the room stays full (held by work whose end the
// queue does not see) it is tried again each turnRecheck, never paused
// longer nor dropped for it. Once a place is free the child gets everything
// in one POST.
TEST_F(RelayQueue, AChildWhosePostFindsNoPlaceIsTriedAgainWithoutFailing) {
  relaytest::PrivateRoot root;
  relaytest::CapturedLog log;
  RecordingRequester requester;
  requester.SetBehaviour(ChildAddress, RecordingRequester::Behaviour::NoRoom);
  HandClock clock;
  const RelayNotificationLimits limits;
  RelayNotificationQueue queue(*list_, ClientRegisterSettings(), requester, nullptr, clock.Reader(), limits);

  queue.AddForwardedMessage(child_, Forwarded(12, 4711));
  queue.RunRelayNotifier(stop_);
  ASSERT_EQ(requester.RefusedForRoom(ChildAddress), 1u);
  // Longer than failures keep a child's news.
  const std::int64_t tries = 2 * limits.keepFailingTarget / limits.turnRecheck;
  for (std::int64_t i = 1; i <= tries; ++i) {
    if (i == tries / 2) queue.AddForwardedMessage(child_, Forwarded(4, 4711));
    clock.Advance(limits.turnRecheck);
    (void)queue.WakeDueTargets();
    queue.RunRelayNotifier(stop_);
    ASSERT_EQ(requester.RefusedForRoom(ChildAddress), static_cast<std::size_t>(i + 1))
        << "not tried again " << i << " rechecks after it first found no place";
  }
  ASSERT_EQ(queue.HeldSize().entries, 2u) << "the news was dropped";

  requester.SetBehaviour(ChildAddress, RecordingRequester::Behaviour::Answer);
  clock.Advance(limits.turnRecheck);
  (void)queue.WakeDueTargets();
  queue.RunRelayNotifier(stop_);
  const std::vector<RecordingRequester::Sent> sent = requester.SentTo(ChildAddress);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].answered);
  EXPECT_EQ(ForwardedCommands(Inflated(sent[0].body)), (std::set<std::uint32_t>{4, 12}));
  EXPECT_EQ(queue.HeldSize().entries, 0u);
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("not delivered"), std::string::npos) << line;
    EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
  }
}

// The relay's transfers are all taken, and several children's POSTs find no
// place. Each child keeps its turn: the first postponed is the one tried
// again, while those behind it wait untried (and are not refused over and
// over, each on its own pause), however often news comes for them. As places
// free, one at a time:
// - a child known to answer at once and the others take turns: each of its
//   news goes after one of theirs at most, and holds each of them back one
//   turn at most;
// - a child whose delivery failed (no connection, or its place taken back
//   by the relay's transfers past the time its answers earned) goes, once
//   its pause has ended, behind the children that waited when it failed
//   and ahead of those that came after: within one round of the turns,
//   however many children keep them full.
// Each child gets all its news once.
TEST_F(RelayQueue, ChildrenPostponedForWantOfAPlaceKeepTheirTurns) {
  const Child failing{302, "10.1.0.11"}, first{303, "10.1.0.12"}, second{ChildID, ChildAddress},
      later{SecondChildID, SecondChildAddress}, last{304, "10.1.0.13"}, quick{305, "10.1.0.14"};
  for (const Child& c : {failing, first, last, quick})
    notifytest::RegisterComputer(*list_, c.id, 0, c.address, "", true);
  const auto news = [](const Child& c) {
    return RelayNotificationQueue::Targets{{RelayNotificationTarget::ChildRelay, c.id}};
  };
  struct Failure {
    const char* name;
    RecordingRequester::Behaviour behaviour;
  };
  const Failure failures[] = {{"no connection", RecordingRequester::Behaviour::Refuse},
                              {"its place taken back", RecordingRequester::Behaviour::Reclaimed}};
  for (const Failure& failure : failures) {
    SCOPED_TRACE(std::string("the failed delivery: ") + failure.name);
    RecordingRequester requester;
    HandClock clock;
    const RelayNotificationLimits limits;
    RelayNotificationQueue queue(*list_, ClientRegisterSettings(), requester, nullptr, clock.Reader(), limits);
    // A place frees for one POST, and the room is full again as it starts.
    const auto onePlaceFrees = [&] {
      requester.OnStart([&] { requester.SetRoomFull(true); });
      requester.SetRoomFull(false);
      clock.Advance(limits.turnRecheck);
      (void)queue.WakeDueTargets();
      queue.RunRelayNotifier(stop_);
    };

    // The quick child has answered at once.
    queue.AddForwardedMessage(news(quick), Forwarded(1, quick.id + 1000));
    queue.RunRelayNotifier(stop_);
    ASSERT_EQ(requester.AnsweredTo(quick.address), 1u);

    // The room is full: news for the failing child (the first turn), then
    // two more, and more news for each while they wait.
    requester.SetRoomFull(true);
    for (const std::uint32_t command : {2u, 3u}) {
      for (const Child& c : {failing, first, second}) {
        queue.AddForwardedMessage(news(c), Forwarded(command, c.id + 1000));
        queue.RunRelayNotifier(stop_);
      }
    }
    // A place frees: the failing child's POST takes it and fails, and the
    // next child finds no place.
    requester.SetBehaviour(failing.address, failure.behaviour);
    onePlaceFrees();
    ASSERT_EQ(requester.SentTo(failing.address).size(), 1u);
    requester.SetBehaviour(failing.address, RecordingRequester::Behaviour::Answer);
    // News for two more children, after the failure.
    for (const Child& c : {later, last}) {
      queue.AddForwardedMessage(news(c), Forwarded(4, c.id + 1000));
      queue.RunRelayNotifier(stop_);
    }
    // The failing child's pause ends while the room is still full: only the
    // first turn is tried, the first child's.
    const std::size_t firstTried = requester.RefusedForRoom(first.address);
    clock.Advance(limits.retryDelay);
    (void)queue.WakeDueTargets();
    queue.RunRelayNotifier(stop_);
    EXPECT_EQ(requester.RefusedForRoom(first.address), firstTried + 1) << "the first child was not tried first";
    for (const Child& c : {second, later, last})
      EXPECT_EQ(requester.RefusedForRoom(c.address), 0u) << c.address << " was tried out of its turn";
    EXPECT_EQ(requester.SentTo(failing.address).size(), 1u) << "the failed child was tried out of its turn";

    // Places free one at a time; the quick child's news comes now, and again
    // as soon as its POST has gone.
    queue.AddForwardedMessage(news(quick), Forwarded(4, quick.id + 1000));
    queue.RunRelayNotifier(stop_);
    std::vector<std::string> order;
    for (int step = 0; step < 12 && queue.HeldSize().entries != 0; ++step) {
      const std::size_t before = requester.All().size();
      onePlaceFrees();
      const std::vector<RecordingRequester::Sent> sent = requester.All();
      for (std::size_t i = before; i < sent.size(); ++i) {
        if (!sent[i].answered) continue;
        order.push_back(sent[i].url.substr(8, sent[i].url.find(':', 8) - 8));
        if (order.back() == quick.address && requester.AnsweredTo(quick.address) == 2) {
          queue.AddForwardedMessage(news(quick), Forwarded(5, quick.id + 1000));
          queue.RunRelayNotifier(stop_);
        }
      }
    }
    // The last turn tried was the first child's: the quick child's is due.
    EXPECT_EQ(order, (std::vector<std::string>{quick.address, first.address, quick.address, second.address,
                                               failing.address, later.address, last.address}));
    for (const Child& c : {failing, first, second}) {
      ASSERT_EQ(requester.AnsweredTo(c.address), 1u) << c.address;
      EXPECT_EQ(ForwardedCommands(Inflated(requester.SentTo(c.address).back().body)), (std::set<std::uint32_t>{2, 3}))
          << c.address;
    }
    for (const Child& c : {later, last}) {
      ASSERT_EQ(requester.AnsweredTo(c.address), 1u) << c.address;
      EXPECT_EQ(ForwardedCommands(Inflated(requester.SentTo(c.address).back().body)), (std::set<std::uint32_t>{4}))
          << c.address;
    }
    EXPECT_EQ(queue.HeldSize().entries, 0u);
  }
}

// News comes at once for a quick child and two others, and a notifier
// happens to come to the quick child first: its POST takes the last place,
// theirs find none (the first tried finds the relay's transfers full: its
// turn was its try). The quick child and the others take turns: its next
// news goes before the second's, and holds it back one turn.
TEST_F(RelayQueue, AQuickChildAndTheChildrenWaitingBeforeItTakeTurns) {
  const Child before{310, "10.1.0.20"}, quick{311, "10.1.0.21"}, first{312, "10.1.0.22"}, second{313, "10.1.0.23"};
  for (const Child& c : {before, quick, first, second})
    notifytest::RegisterComputer(*list_, c.id, 0, c.address, "", true);
  RecordingRequester requester;
  HandClock clock;
  const RelayNotificationLimits limits;
  RelayNotificationQueue queue(*list_, ClientRegisterSettings(), requester, nullptr, clock.Reader(), limits);
  const auto add = [&](const Child& c, std::uint32_t command) {
    queue.AddForwardedMessage({{RelayNotificationTarget::ChildRelay, c.id}}, Forwarded(command, c.id + 1000));
  };

  // The quick child has answered at once; a notifier came to the child
  // before it last, so the quick child is the next it comes to.
  add(quick, 1);
  queue.RunRelayNotifier(stop_);
  add(before, 1);
  queue.RunRelayNotifier(stop_);
  ASSERT_EQ(requester.AnsweredTo(quick.address), 1u);

  // News for the three at once; the quick child's POST takes the last place.
  requester.OnStart([&] { requester.SetRoomFull(true); });
  for (const Child& c : {quick, first, second}) add(c, 2);
  queue.RunRelayNotifier(stop_);
  ASSERT_EQ(requester.AnsweredTo(quick.address), 2u);
  ASSERT_EQ(requester.RefusedForRoom(first.address), 1u);
  // Its next news, after its turn.
  add(quick, 3);
  queue.RunRelayNotifier(stop_);

  // Places free one at a time.
  std::vector<std::string> order;
  for (int step = 0; step < 6 && queue.HeldSize().entries != 0; ++step) {
    const std::size_t seen = requester.All().size();
    requester.SetRoomFull(false);
    clock.Advance(limits.turnRecheck);
    (void)queue.WakeDueTargets();
    queue.RunRelayNotifier(stop_);
    const std::vector<RecordingRequester::Sent> sent = requester.All();
    for (std::size_t i = seen; i < sent.size(); ++i)
      if (sent[i].answered) order.push_back(sent[i].url.substr(8, sent[i].url.find(':', 8) - 8));
  }
  EXPECT_EQ(order, (std::vector<std::string>{first.address, quick.address, second.address}));
  EXPECT_EQ(queue.HeldSize().entries, 0u);
}

// The relay's transfers are full and children not heard from yet wait for
// places in the slow line. A child relay that registers has just answered:
// its news goes at the next turn, before the slow line's other children, not
// a round of them later, whether it registers for the first time after its
// news came, or while its news already waits in the slow line (it restarted
// while news came for it). The relay flag of a registration is the
// computer's own word: computers claiming it in any number, with no news for
// them, take nothing from the children the news goes to.
TEST_F(RelayQueue, AChildThatRegistersHasItsNewsAtTheNextTurn) {
  const Child slowFirst{ChildID, ChildAddress}, slowSecond{SecondChildID, SecondChildAddress},
      restarted{306, "10.1.0.15"}, newcomer{307, "10.1.0.16"};
  const auto news = [](const Child& c) {
    return RelayNotificationQueue::Targets{{RelayNotificationTarget::ChildRelay, c.id}};
  };
  const auto registerChild = [&](const Child& c) {
    notifytest::RegisterComputer(*list_, c.id, 0, c.address, "", true);
  };
  struct Row {
    const char* name;
    std::uint64_t claimsFirst;  // relays registering with no news for them
  };
  RelayNotificationLimits limits;
  // Room for the answer times of the four children the news goes to.
  limits.answerRecords = 4;
  for (const Row& row : {Row{"alone", 0}, Row{"after many computers claimed to be relays", 3 * limits.answerRecords}}) {
    SCOPED_TRACE(row.name);
    RecordingRequester requester;
    HandClock clock;
    RelayNotificationQueue queue(*list_, ClientRegisterSettings(), requester, nullptr, clock.Reader(), limits);
    registerChild(restarted);
    const WatchedRegistrations watched(*list_, queue);
    for (std::uint64_t i = 0; i < row.claimsFirst; ++i)
      registerChild({1000 + i, "10.9.0." + std::to_string(i + 1)});

    requester.SetRoomFull(true);
    for (const Child& c : {slowFirst, slowSecond, restarted}) {
      queue.AddForwardedMessage(news(c), Forwarded(2, c.id + 1000));
      queue.RunRelayNotifier(stop_);
    }
    // The restarted child registers while its news waits; the newcomer
    // registers first, and its news comes after.
    registerChild(restarted);
    registerChild(newcomer);
    queue.AddForwardedMessage(news(newcomer), Forwarded(2, newcomer.id + 1000));
    queue.RunRelayNotifier(stop_);
    for (const Child& c : {slowSecond, restarted, newcomer})
      EXPECT_EQ(requester.RefusedForRoom(c.address), 0u) << c.address << " was tried out of its turn";

    EXPECT_EQ(OrderOfPlaces(queue, requester, clock, limits, stop_),
              (std::vector<std::string>{NotifyURL(restarted), NotifyURL(newcomer), NotifyURL(slowFirst),
                                        NotifyURL(slowSecond)}));
    EXPECT_EQ(queue.HeldSize().entries, 0u);
  }
}

// Children not heard from yet wait for places in the slow line, and a child
// relay registers again and again while its news waits. Its registration
// earns it the next turn only where its last POST was answered, found
// nobody listening (it has restarted since), or there was none; and the
// place time its answers earned, or a child not heard from yet gets, no
// more and no less.
// Computers that take the POSTs and never answer, and register as relays
// every few seconds, so earn no turn before the children waiting.
TEST_F(RelayQueue, RegisteringAgainEarnsATurnOnlyWhereTheChildsLastPostDidNotProveItSilent) {
  constexpr std::int64_t Second = 1'000'000;
  const Child slowFirst{ChildID, ChildAddress}, slowSecond{SecondChildID, SecondChildAddress},
      subject{320, "10.1.0.30"};
  enum class Last { None, Answered, FoundDown, NoAnswer, TakenBackAfter3s };
  struct Row {
    const char* name;
    Last last;
    bool first;  // the subject goes before the children waiting
    std::int64_t grace;
  };
  const Row rows[] = {
      {"never posted to", Last::None, true, 30 * Second},
      {"answered its last POST at once", Last::Answered, true, 5 * Second},
      {"found down by its last POST (it restarted)", Last::FoundDown, true, 30 * Second},
      {"took its last POST and never answered", Last::NoAnswer, false, Second},
      {"its last POST taken back after 3 s", Last::TakenBackAfter3s, false, 6 * Second},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    relaytest::CapturedLog log(false);
    RecordingRequester requester;
    HandClock clock;
    RelayNotificationLimits limits;
    // A failed delivery's news is dropped at once: what is left of the
    // subject's last POST is what the queue learned of the child.
    limits.keepFailingTarget = 0;
    RelayNotificationQueue queue(*list_, ClientRegisterSettings(), requester, nullptr, clock.Reader(), limits);
    const auto registerChild = [&](const Child& c) {
      notifytest::RegisterComputer(*list_, c.id, 0, c.address, "", true);
    };
    registerChild(subject);
    const WatchedRegistrations watched(*list_, queue);
    const auto news = [&](const Child& c, std::uint32_t command) {
      queue.AddForwardedMessage({{RelayNotificationTarget::ChildRelay, c.id}}, Forwarded(command, c.id + 1000));
      queue.RunRelayNotifier(stop_);
    };

    if (row.last != Last::None) {
      using B = RecordingRequester::Behaviour;
      requester.SetBehaviour(subject.address, row.last == Last::Answered    ? B::Answer
                                              : row.last == Last::FoundDown ? B::Refuse
                                              : row.last == Last::NoAnswer  ? B::Unanswered
                                                                            : B::Reclaimed);
      // The time the child takes until its POST ends.
      const std::int64_t takes = row.last == Last::NoAnswer           ? limits.answerWait
                                 : row.last == Last::TakenBackAfter3s ? 3 * Second
                                                                      : 0;
      requester.OnStart([&clock, takes] { clock.Advance(takes); });
      news(subject, 1);
      ASSERT_EQ(requester.SentTo(subject.address).size(), 1u);
      requester.SetBehaviour(subject.address, B::Answer);
      requester.OnStart({});
      requester.Clear();
      clock.Advance(limits.maxRetryDelay);
      ASSERT_EQ(queue.HeldSize().entries, 0u);
    }

    // The room is full: the children wait for places, the subject's news
    // after theirs; it registers again and again meanwhile.
    requester.SetRoomFull(true);
    news(slowFirst, 2);
    news(slowSecond, 2);
    news(subject, 2);
    for (int again = 0; again < 3; ++again) registerChild(subject);

    using URLs = std::vector<std::string>;
    const URLs expected = row.first ? URLs{NotifyURL(subject), NotifyURL(slowFirst), NotifyURL(slowSecond)}
                                    : URLs{NotifyURL(slowFirst), NotifyURL(slowSecond), NotifyURL(subject)};
    EXPECT_EQ(OrderOfPlaces(queue, requester, clock, limits, stop_), expected);
    // The subject's POSTs refused for want of a place were not sent: the
    // one sent is the one that found its place.
    const std::vector<RecordingRequester::Sent> sent = requester.SentTo(subject.address);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.back().grace, row.grace) << "the place time of the subject's POST";
    EXPECT_EQ(queue.HeldSize().entries, 0u);
  }
}

// A child on its word only (it registered, and has not answered yet, or
// answers slowly) has its turn before the slow line's other children, but
// not the places the quick children's answers earned: a slow child's place
// where one is free, else it waits. Whichever it takes, it keeps it as long
// as its answers say: the answer wait for a child not heard from yet, twice
// its answer time for a slow child that restarted. A child that answers at
// once still finds its place free, however long the others hold theirs.
TEST_F(RelayQueue, AChildOnItsWordTakesASlowChildsPlaceForItsAnswerTimeNeverAQuickOne) {
  constexpr std::int64_t Second = 1'000'000;
  const Child quick{340, "10.1.0.50"}, slow{341, "10.1.0.51"}, firstWord{342, "10.1.0.52"},
      secondWord{343, "10.1.0.53"}, restarted{345, "10.1.0.55"};
  for (const Child& c : {quick, slow, restarted}) notifytest::RegisterComputer(*list_, c.id, 0, c.address, "", true);
  RecordingRequester requester;
  HandClock clock;
  RelayNotificationLimits limits;
  // Five places for the children: three for slow ones, two kept for quick
  // ones.
  limits.childPlaces = 5;
  RelayNotificationQueue queue(*list_, ClientRegisterSettings(), requester, nullptr, clock.Reader(), limits);
  const WatchedRegistrations watched(*list_, queue);
  const auto news = [&](const Child& c, std::uint32_t command) {
    queue.AddForwardedMessage({{RelayNotificationTarget::ChildRelay, c.id}}, Forwarded(command, c.id + 1000));
    queue.RunRelayNotifier(stop_);
  };
  const auto graceOf = [&](const Child& c) -> std::optional<std::int64_t> {
    const std::vector<RecordingRequester::Sent> sent = requester.SentTo(c.address);
    if (sent.empty()) return std::nullopt;
    return sent.back().grace;
  };

  news(quick, 1);
  ASSERT_EQ(requester.AnsweredTo(quick.address), 1u);
  // The restarted child answered in 7 s, then a POST found it down.
  requester.OnStart([&] { clock.Advance(7 * Second); });
  news(restarted, 1);
  requester.OnStart({});
  requester.SetBehaviour(restarted.address, RecordingRequester::Behaviour::Refuse);
  news(restarted, 2);
  ASSERT_EQ(requester.AnsweredTo(restarted.address), 1u);
  ASSERT_EQ(requester.SentTo(restarted.address).size(), 2u);
  // From here on every POST but the quick child's waits for its answer.
  for (const Child& c : {slow, firstWord, secondWord, restarted})
    requester.SetBehaviour(c.address, RecordingRequester::Behaviour::Pending);
  for (const Child& c : {firstWord, secondWord, restarted})
    notifytest::RegisterComputer(*list_, c.id, 0, c.address, "", true);

  news(slow, 1);        // a slow place
  news(restarted, 3);   // a slow place: it has come back
  news(firstWord, 1);   // the last slow place
  news(secondWord, 1);  // the slow places are held: it waits
  news(quick, 2);
  EXPECT_EQ(graceOf(restarted), 14 * Second) << "a restarted child's place, kept twice its answer time";
  EXPECT_EQ(graceOf(firstWord), 30 * Second) << "a new child's place, kept as a child not heard from yet keeps one";
  EXPECT_EQ(graceOf(secondWord), std::nullopt) << "a child on its word took a place beyond the slow ones";
  EXPECT_EQ(requester.AnsweredTo(quick.address), 2u) << "the quick child's news waited";

  // Seconds pass: the places stay theirs, the second child on its word,
  // waiting in the slow line, takes no quick place, and the quick child's
  // news still goes at once.
  clock.Advance(5 * Second);
  (void)queue.WakeDueTargets();
  queue.RunRelayNotifier(stop_);
  news(quick, 3);
  EXPECT_EQ(graceOf(secondWord), std::nullopt) << "a child on its word waiting in the slow line took a quick place";
  EXPECT_EQ(requester.AnsweredTo(quick.address), 3u) << "the quick child's news waited";
}

// The answer times and the registrations remembered of child relays are
// bounded, and one address may register any number of computers as relays:
// its claims push out only its own records. A real child relay at another
// address, registered before the claims (with no news for it then) or after
// them (once they fill the records, each posted to once and silent), has
// its first news at the next turn, before the children not heard from yet
// waiting for places.
TEST_F(RelayQueue, OneAddressClaimingRelaysPushesOutNoOtherAddresssRecords) {
  const Child slowFirst{ChildID, ChildAddress}, slowSecond{SecondChildID, SecondChildAddress},
      real{330, "10.1.0.40"};
  const std::string claimer = "10.9.0.1";
  constexpr std::uint64_t FirstClaim = 5000;
  struct Row {
    const char* name;
    bool realFirst;     // the real child registers before the claims
    bool claimsPosted;  // news went to each claimed relay once, never answered
  };
  const Row rows[] = {
      {"registered before the claims, with no news for them", true, false},
      {"registered after claimed relays were each posted to once", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    relaytest::CapturedLog log(false);
    RecordingRequester requester;
    HandClock clock;
    RelayNotificationLimits limits;
    limits.answerRecords = 8;
    limits.keepFailingTarget = 0;
    RelayNotificationQueue queue(*list_, ClientRegisterSettings(), requester, nullptr, clock.Reader(), limits);
    const WatchedRegistrations watched(*list_, queue);
    const auto registerChild = [&](const Child& c) {
      notifytest::RegisterComputer(*list_, c.id, 0, c.address, "", true);
    };
    const auto news = [&](const Child& c, std::uint32_t command) {
      queue.AddForwardedMessage({{RelayNotificationTarget::ChildRelay, c.id}}, Forwarded(command, c.id + 1000));
      queue.RunRelayNotifier(stop_);
    };

    if (row.realFirst) registerChild(real);
    requester.SetBehaviour(claimer, RecordingRequester::Behaviour::Unanswered);
    for (std::uint64_t i = 0; i < 4 * limits.answerRecords; ++i) {
      const Child claim{FirstClaim + i, claimer};
      registerChild(claim);
      if (row.claimsPosted) news(claim, 1);
    }
    if (row.claimsPosted) {
      ASSERT_EQ(requester.SentTo(claimer).size(), 4 * limits.answerRecords);
    }
    if (!row.realFirst) registerChild(real);

    requester.SetRoomFull(true);
    news(slowFirst, 2);
    news(slowSecond, 2);
    news(real, 2);

    EXPECT_EQ(OrderOfPlaces(queue, requester, clock, limits, stop_),
              (std::vector<std::string>{NotifyURL(real), NotifyURL(slowFirst), NotifyURL(slowSecond)}));
    EXPECT_EQ(queue.HeldSize().entries, 0u);
  }
}

// A child's POST keeps its place among the relay's transfers for the
// child's own answer time before a newcomer may take it back: twice the
// slowest of its last four answers, at least five seconds, at most the time
// the relay waits for an answer at all (the transfer's inactivity limit,
// 30 s), which is also what a child not heard from yet gets: a busy child's
// answer takes what it takes, and a place taken back from a child that would
// have answered costs it its news twice. A child that answers within
// milliseconds keeps its place five seconds too: on a busy relay the
// handshake, the body and the answer's way back take their time. A POST
// taken back before the child answered says the child has become slower
// than it was: its next POST keeps its place twice as long as that one
// waited, until the child answers again; a POST held to the answer wait
// with no answer says the child does not answer now (a cut link): its next
// keeps its place only a second, until it answers. A POST that found the
// child down says nothing of its answers: its next keeps what they earned.
TEST_F(RelayQueue, AChildsPostKeepsItsPlaceForTheChildsOwnAnswerTime) {
  enum class End { Answers, TakenBack, NoAnswer, FoundDown };
  struct Step {
    const char* before;
    std::int64_t grace;  // of this POST
    std::int64_t takes;  // until the child answers, or its place is taken back
    End end;
  };
  constexpr std::int64_t Second = 1'000'000;
  const Step steps[] = {
      {"not heard from yet", 30 * Second, 7 * Second, End::Answers},
      {"an answer in 7 s", 14 * Second, Second / 10, End::Answers},
      {"7 s among its last four answers", 14 * Second, Second / 10, End::Answers},
      {"7 s among its last four answers", 14 * Second, Second / 10, End::Answers},
      {"7 s among its last four answers", 14 * Second, Second / 10, End::Answers},
      {"its last four answers within 100 ms", 5 * Second, 5 * Second, End::TakenBack},
      {"its POST taken back after 5 s", 10 * Second, 10 * Second, End::TakenBack},
      {"its POST taken back after 10 s", 20 * Second, 2 * Second, End::Answers},
      {"an answer in 2 s", 5 * Second, 5 * Second, End::Answers},
      {"an answer in 5 s", 10 * Second, 0, End::FoundDown},
      {"its last POST found it down (it restarted), its last answer in 5 s", 10 * Second, 25 * Second,
       End::Answers},
      {"an answer in 25 s", 30 * Second, Second / 10, End::Answers},
      {"25 s among its last four answers", 30 * Second, 30 * Second, End::NoAnswer},
      {"no answer to its last POST", Second, Second / 10, End::Answers},
      {"an answer again, 25 s among its last four", 30 * Second, Second / 10, End::Answers},
  };
  RecordingRequester requester;
  HandClock clock;
  const RelayNotificationLimits limits;
  RelayNotificationQueue queue(*list_, ClientRegisterSettings(), requester, nullptr, clock.Reader(), limits);
  std::int64_t takes = 0;
  requester.OnStart([&] { clock.Advance(takes); });
  std::uint32_t command = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string("after ") + step.before);
    takes = step.takes;
    requester.SetBehaviour(ChildAddress, step.end == End::TakenBack   ? RecordingRequester::Behaviour::Reclaimed
                                         : step.end == End::NoAnswer  ? RecordingRequester::Behaviour::Unanswered
                                         : step.end == End::FoundDown ? RecordingRequester::Behaviour::Refuse
                                                                      : RecordingRequester::Behaviour::Answer);
    queue.AddForwardedMessage(child_, Forwarded(++command, 4711));
    clock.Advance(limits.maxRetryDelay);  // past any pause
    (void)queue.WakeDueTargets();
    queue.RunRelayNotifier(stop_);
    const std::vector<RecordingRequester::Sent> sent = requester.SentTo(ChildAddress);
    ASSERT_EQ(sent.size(), command);
    EXPECT_EQ(sent.back().grace, step.grace);
    EXPECT_EQ(sent.back().inactivity, 30 * Second) << "the POST waits for its answer as long as a child is given";
  }
}

// True on the thread that stands for the retry timer.
thread_local bool onTimerThread = false;

// The retry timer looks at the clock and sleeps until the next target is
// due, or until a target starts to wait when none does; a due target it
// leaves to the notifiers, whom it wakes. No wake-up may be lost between
// the two when the clock moves while one of them looks at it:
// - a clock that moves (and signals the timer) while the timer is between
//   reading the time and clearing its signal, or the timer sleeps a whole
//   pause past a target that is due. The clock here moves and signals
//   exactly there: inside the timer's one read of it;
// - the timer finding a target due and waking the notifiers while a
//   notifier is between reading the time (before the pause ended) and
//   looking at the targets: the notifier must not take the target for not
//   due and clear the wake-up, for the timer, having left it to the
//   notifiers, sleeps until another target starts to wait. The clock here
//   moves, and the timer runs on a thread of its own as soon as the queue
//   lets it, inside the notifier's one read of the time.
TEST_F(RelayQueue, NoWakeUpIsLostWhenTheClockMovesWhileTheTimerOrANotifierLooks) {
  std::atomic<std::int64_t> now{1'000'000'000};
  std::atomic<std::int64_t> step{0};
  std::atomic<bool> moveOnNextRead{false};
  std::atomic<bool> timerOnNextRead{false};
  std::mutex timerMutex;
  std::condition_variable timerLooked;
  bool timerRead = false;
  std::thread timer;
  RelayNotificationQueue* signalled = nullptr;
  RelayNotificationQueue queue(
      *list_, ClientRegisterSettings(), requester_, nullptr,
      [&]() -> std::int64_t {
        const std::int64_t read = now.load();
        if (onTimerThread) {
          std::lock_guard<std::mutex> hold(timerMutex);
          timerRead = true;
          timerLooked.notify_all();
        } else if (moveOnNextRead.exchange(false)) {
          now += step.load();
          signalled->RetryEvent().Signal();
        } else if (timerOnNextRead.exchange(false)) {
          now += step.load();
          timer = std::thread([&] {
            onTimerThread = true;
            (void)signalled->WakeDueTargets();
          });
          // The timer reads the clock once it holds the queue's lock: at
          // once unless this read is made under that lock, when it cannot
          // until the notifier is done (and the wait ends at its bound).
          std::unique_lock<std::mutex> hold(timerMutex);
          (void)timerLooked.wait_for(hold, std::chrono::seconds(1), [&] { return timerRead; });
        }
        return read;
      },
      RelayNotificationLimits());
  signalled = &queue;
  requester_.SetBehaviour(ChildAddress, RecordingRequester::Behaviour::Refuse);
  queue.AddForwardedMessage(child_, Forwarded(12, 4711));
  queue.RunRelayNotifier(stop_);
  ASSERT_EQ(requester_.SentTo(ChildAddress).size(), 1u);
  const std::optional<std::int64_t> pause = queue.WakeDueTargets();
  ASSERT_TRUE(pause.has_value()) << "the failed child waits its pause";

  step = *pause;
  moveOnNextRead = true;
  const std::optional<std::int64_t> wait = queue.WakeDueTargets();
  ASSERT_FALSE(moveOnNextRead);
  // Either the timer saw the moved clock (the child is due), or the signal
  // is still there to wake it at once.
  EXPECT_TRUE(!wait.has_value() || queue.WorkEvent().Wait(0) || queue.RetryEvent().Wait(0))
      << "the timer would sleep " << *wait << " µs past a due child";

  // Tried again once due, and failed again: it waits its pause once more.
  ASSERT_FALSE(queue.WakeDueTargets().has_value());
  queue.RunRelayNotifier(stop_);
  ASSERT_EQ(requester_.SentTo(ChildAddress).size(), 2u);
  const std::optional<std::int64_t> again = queue.WakeDueTargets();
  ASSERT_TRUE(again.has_value());
  step = *again;
  timerOnNextRead = true;
  const std::shared_ptr<RelayNotificationBatch> batch = queue.TakeNextBatch();
  ASSERT_FALSE(timerOnNextRead);
  timer.join();
  EXPECT_TRUE(batch != nullptr || queue.WorkEvent().Wait(0))
      << "the child is due, the timer left it to the notifiers, and no notifier will look again";
  if (batch) queue.DeliveryEnded(batch, true);
}

// Sends as the relay does, over the network, trusting the test's own
// authority for the children's certificates. Every child listens on this
// machine whatever address it registered from (which is what its place
// among the relay's transfers counts by): its POST goes to localhost. Through
// the relay's own requester when given one, and so through its transfers'
// room; else each POST over a connection of its own, with no room.
class TrustingRequester : public HTTPRequester {
 public:
  explicit TrustingRequester(std::string authority) : authority_(std::move(authority)) {}
  void Through(RelayHTTPRequester* relay) { relay_ = relay; }
  // Told the URL of each request that started (found its place); set before
  // any request starts.
  void OnStarted(std::function<void(const std::string&)> started) { started_ = std::move(started); }
  void Send(HTTPMethod method, UStringRef<UTF8> url, HTTPResponseReceiver& receiver, DataReader& body,
            std::uint64_t length, const HTTPRequestHeaders& headers, Interruptor* interruptor, bool downstream,
            bool applyTLS13Policy, const HTTPRequestOptions& options) override {
    HTTPRequestOptions trusting = options;
    trusting.caFile = FileLocation(MakeRef(authority_));
    HTTPRequester::Send(method, url, receiver, body, length, headers, interruptor, downstream, applyTLS13Policy,
                        trusting);
  }
  std::unique_ptr<StartedExchange> StartRequest(HTTPMethod method, UStringRef<UTF8> url, std::string body,
                                                const HTTPRequestHeaders& headers,
                                                const HTTPRequestOptions& options) override {
    HTTPRequestOptions trusting = options;
    trusting.caFile = FileLocation(MakeRef(authority_));
    const std::string local = OnThisMachine(std::string(AsStringView(url)));
    std::unique_ptr<StartedExchange> exchange =
        relay_ != nullptr ? relay_->StartRequest(method, MakeRef(local), std::move(body), headers, trusting)
                          : HTTPRequester::StartRequest(method, MakeRef(local), std::move(body), headers, trusting);
    if (started_) started_(std::string(AsStringView(url)));
    return exchange;
  }

 private:
  // The URL with "localhost" for its host ("127.0.0.1" would be taken for
  // the parent by the relay's requester).
  static std::string OnThisMachine(const std::string& url) {
    const std::size_t host = url.find("://") + 3;
    return url.substr(0, host) + "localhost" + url.substr(url.find(':', host));
  }

  std::string authority_;
  RelayHTTPRequester* relay_ = nullptr;
  std::function<void(const std::string&)> started_;
};

// Child relays on this machine: one HTTPS server at the child port stands
// for all of them, with a certificate of the test's own authority, which the
// requester trusts; `answer` decides each answer. The relay's storage (where
// its requester looks for its client certificate) is the private root's.
struct HTTPSChildren {
  explicit HTTPSChildren(testsupport::LoopbackHTTPServer::Handler answer)
      : pki(root.Path()),
        certificate(pki.Issue("child")),
        server(std::move(answer), certificate.certificate, certificate.key),
        requester(pki.Root().certificate) {
    root.WriteRelayConfig({{relaytest::RelaySettingSection("Keystone Server", "ClientRegister", "PingRequestPort"),
                            {{"value", std::to_string(server.Port())}}},
                           // Both ends of hundreds of handshakes at once run
                           // in this one process, the children's on threads
                           // of the stand-in: on a busy machine they may take
                           // longer than the usual connect limit, which says
                           // nothing of what the queue decides. In the field
                           // the children's ends are on their own machines.
                           {relaytest::RelaySettingSection("HTTPRequestSender", "Connect", "TimeoutSeconds"),
                            {{"value", "120"}}},
                           {"Software\\Veltro\\Keystone Server\\GlobalOptions", {{"StoragePath", root / "storage"}}}});
  }

  relaytest::PrivateRoot root;
  testsupport::TestPKI pki;
  testsupport::TestCertificate certificate;
  testsupport::LoopbackHTTPServer server;
  TrustingRequester requester;
};

using nettest::SizedTransfers;

const PeerStanding OwnWork = PeerStanding::Judged(IPAddress(), PeerRank::Own);

// Under ThreadSanitizer the TLS work of hundreds of connections, carried on
// the one thread that carries them all, is some ten times slower than the
// children's answers the tests time: there the fleets of children and the
// transfers they outnumber are a quarter as large, the same shapes.
#ifdef __SANITIZE_THREAD__
constexpr std::uint64_t FleetScale = 4;
#else
constexpr std::uint64_t FleetScale = 1;
#endif
constexpr std::uint64_t Scaled(std::uint64_t n) { return n / FleetScale; }

// The transfers at the usual limit of 1,024 open files, and by default.
constexpr std::uint64_t UsualTransfers = 89;
constexpr std::uint64_t DefaultTransfers = 512;

// Waits for the condition up to a bound far beyond what the test needs.
bool WithinMinutes(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!condition() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return condition();
}

// Children that take the TLS handshake and the notification and then never
// answer (their relay hangs, or the way back is cut), far more of them than
// there are notifier threads: their deliveries wait in the watch, holding no
// notifier, so a live child's news still goes within seconds, not after the
// 30 s a transfer may stay idle.
//
// Where every POST finds a transfer's place, the silent children's first
// delivery counts when they answer at last: each got its news once. Where
// the transfers are fewer than the children (89 at the usual limit of 1,024
// open files, or the default 512), each silent child's POST holds its place
// as that child's: together they hold at most the relays' part of the room,
// so this machine's own transfers find the places kept for them at once.
// These children had been answering at once before they fell silent, so
// their POSTs keep their places the few seconds of a child that answers
// (children not heard from yet keep theirs for the whole answer wait); past
// that a newcomer (the live child, a
// stranger's registration forwarded to the parent) takes a silent child's
// place. A silent child whose place was taken back has its news kept and
// sent again on a later try.
TEST_F(RelayQueue, SilentChildrenHoldNoNotifierAndALiveChildsNewsGoesAtOnce) {
  std::signal(SIGPIPE, SIG_IGN);
  // A parent with hundreds of children in a network cut. Each silent child
  // holds a connection at both ends here and the wake-up pair of its
  // transfer: more descriptors than the usual soft limit of 1,024.
  constexpr std::uint64_t Most = Scaled(500);
  const std::optional<OpenFileLimit> limit = RaiseOpenFileSoftLimit(8 * Most);
  if (!limit || limit->soft < 8 * Most) GTEST_SKIP() << "the hard limit on open files is below " << 8 * Most;
  // The children are told apart by the command of the message each gets.
  constexpr std::uint32_t SilentCommand = 1;
  constexpr std::uint32_t LiveCommand = 2;
  constexpr std::uint32_t HelloCommand = 3;
  constexpr std::uint64_t FirstSilentID = 500;
  constexpr std::uint64_t LiveID = FirstSilentID + Most;
  // Each child at an address of its own, as children in the field are.
  for (std::uint64_t id = FirstSilentID; id < FirstSilentID + Most; ++id) {
    const std::uint64_t i = id - FirstSilentID;
    notifytest::RegisterComputer(*list_, id, 0, "10.7." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                                 "", true);
  }
  notifytest::RegisterComputer(*list_, LiveID, 0, "10.8.0.1", "", true);

  struct Row {
    std::uint64_t silent;
    std::uint64_t transfers;  // 0: a place for every POST
    bool answeredBefore;
  };
  const Row rows[] = {
      {Most, 0, false},
      {Scaled(200), Scaled(UsualTransfers), true},
      {Most, Scaled(DefaultTransfers), true},
  };
  for (const Row& row : rows) {
    const std::string name = std::to_string(row.silent) +
                             (row.answeredBefore ? " children that had answered, " : " children not heard from yet, ") +
                             (row.transfers == 0 ? "a place for every POST" : std::to_string(row.transfers) + " transfers");
    SCOPED_TRACE(name);
    const std::uint64_t Silent = row.silent;
    std::atomic<bool> answer{false};
    std::atomic<std::uint64_t> silentHeard{0};
    HTTPSChildren https([&](const testsupport::RecordedRequest& request) {
      testsupport::ScriptedResponse response = testsupport::LoopbackHTTPServer::Answer(200, "OK", "");
      if (ForwardedCommands(Inflated(request.body)).count(SilentCommand) != 0) {
        ++silentHeard;
        response.holdUntil = &answer;
      }
      return response;
    });
    testsupport::LoopbackHTTPServer& children = https.server;
    struct AnswerAtEnd {
      std::atomic<bool>& answer;
      ~AnswerAtEnd() { answer = true; }
    } answerAtEnd{answer};
    relaytest::CapturedLog log;
    std::optional<SizedTransfers> sized;
    std::optional<RelayHTTPRequester> relay;
    if (row.transfers != 0) {
      sized.emplace(row.transfers);
      relay.emplace(stop_, OwnID);
      https.requester.Through(&*relay);
    }
    const FairShareLimit::Shape shape = FairShareLimit::QuarterShape(relay ? relay->Transfers().Capacity() : 0);
    const std::uint64_t relaysRoom = shape.RoomOf(PeerRank::RelayBelow);
    RelayNotificationLimits limits;
    // No room parts the POSTs: every child has a place.
    if (!relay) limits.childPlaces = Silent + 1 + limits.quickPlaces + limits.wordPlaces;
    RelayNotificationQueue queue(*list_, ClientRegisterSettings(), https.requester, nullptr, {}, limits);
    NotifierThreads notifiers(queue, static_cast<int>(queue.ThreadCount()));
    const auto toSilent = [&](std::uint32_t command) {
      for (std::uint64_t id = FirstSilentID; id < FirstSilentID + Silent; ++id)
        queue.AddForwardedMessage({{RelayNotificationTarget::ChildRelay, id}}, Forwarded(command, id + 1000));
    };

    if (row.answeredBefore) {
      toSilent(HelloCommand);
      ASSERT_TRUE(WithinMinutes([&] { return queue.HeldSize().entries == 0; }))
          << queue.HeldSize().entries << " entries held: the children did not answer before they fell silent";
    }
    toSilent(SilentCommand);
    // The silent children have their news and answer nothing (each, or as
    // many as the relays' room holds), and no notifier waits for any of them.
    ASSERT_TRUE(relaytest::EventuallyTrue([&] {
      if (!relay) return silentHeard.load() == Silent;
      return relay->Transfers().InUse() >= relaysRoom && silentHeard.load() >= relaysRoom;
    })) << silentHeard.load() << " silent children got their news; " << notifiers.Busy() << " notifiers busy";
    EXPECT_TRUE(relaytest::EventuallyTrue([&] { return notifiers.Busy() == 0; }))
        << notifiers.Busy() << " notifiers wait on silent children";

    if (relay) {
      TransferRoom& room = relay->Transfers();
      EXPECT_LE(room.InUse(), relaysRoom) << "silent children hold the places kept for this machine and the parent";
      std::vector<std::unique_ptr<TransferRoom::Place>> taken;
      for (std::uint64_t i = 0; i < shape.ownReserve; ++i) {
        EXPECT_NO_THROW(taken.push_back(room.Take(OwnWork, nullptr, std::chrono::milliseconds::zero())))
            << "this machine's transfer " << i << " found no place at once";
      }
      const PeerStanding stranger = PeerStanding::Judged(IPAddress(MakeRef("192.0.2.1")), PeerRank::Stranger);
      // A forwarded request waits for its place; a child's places make way
      // once they are past the child's answer time, a few seconds at most
      // from their start.
      const std::chrono::microseconds floor(RelayNotificationLimits().placeGraceFloor);
      EXPECT_NO_THROW(taken.push_back(room.Take(
          stranger, nullptr, std::chrono::duration_cast<std::chrono::milliseconds>(floor + std::chrono::seconds(3)))))
          << "a stranger's registration forwarded to the parent found no place";
    }

    const auto sent = std::chrono::steady_clock::now();
    queue.AddForwardedMessage({{RelayNotificationTarget::ChildRelay, LiveID}},
                              Forwarded(LiveCommand, LiveID + 1000));
    const auto liveDeliveries = [&] {
      std::size_t n = 0;
      for (const testsupport::RecordedRequest& request : children.Requests())
        n += ForwardedCommands(Inflated(request.body)).count(LiveCommand);
      return n;
    };
    while (liveDeliveries() == 0 && std::chrono::steady_clock::now() - sent < std::chrono::seconds(15))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    std::cout << "  " << name << ": the live child's news waited " << waited.count() << " ms\n";
    ASSERT_EQ(liveDeliveries(), 1u) << "the live child's news waited " << waited.count() << " ms";
    EXPECT_LT(waited, std::chrono::seconds(5));
    // The live child's delivery may still be ending.
    ASSERT_TRUE(relaytest::EventuallyTrue([&] { return queue.HeldSize().entries == Silent; }))
        << queue.HeldSize().entries << ": the silent children's news is kept, the live child's is gone";

    answer = true;
    ASSERT_TRUE(WithinMinutes([&] { return queue.HeldSize().entries == 0; }))
        << queue.HeldSize().entries << " entries held";
    std::map<std::uint64_t, std::size_t> silentNotifications;
    for (const testsupport::RecordedRequest& request : children.Requests())
      for (const ForwardedClientMessage& m : Inflated(request.body).forwarded)
        if (m.message.command == SilentCommand) ++silentNotifications[*m.dest];
    EXPECT_EQ(silentNotifications.size(), Silent);
    if (!relay) {
      for (const auto& [dest, times] : silentNotifications) EXPECT_EQ(times, 1u) << "to the child of " << dest;
    }
    EXPECT_EQ(liveDeliveries(), 1u);
    for (const std::string& line : log.Lines()) {
      // Only a POST whose place was taken back for a newcomer failed.
      if (line.find("not delivered") != std::string::npos) {
        EXPECT_TRUE(relay && line.find("taken back") != std::string::npos) << line;
      }
      EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
    }
  }
}

// A POST whose place the children's places give another child (no answer
// earned it its time: its child never answered) is the relay's choice, not
// the child's failure: the child's news goes again at its turn with no
// pause, however often that happens and for however long, and is never
// dropped for it; a failure of the child's own afterwards pauses it as its
// own failures in a row say, the take-backs counting for nothing.
TEST_F(RelayQueue, APostTakenBackIsNoFailureOfTheChilds) {
  relaytest::CapturedLog log;
  RecordingRequester requester;
  HandClock clock;
  RelayNotificationLimits limits;
  limits.childPlaces = 2;
  limits.quickPlaces = 0;
  limits.wordPlaces = 0;
  limits.keepFailingTarget = 10'000'000;
  RelayNotificationQueue queue(*list_, ClientRegisterSettings(), requester, nullptr, clock.Reader(), limits);
  // Two computers at one address take their POSTs and never answer; a
  // child at an address of its own answers at once.
  const Child first{310, "10.9.0.1"}, second{311, "10.9.0.1"}, newcomer{312, "10.1.0.12"};
  for (const Child& c : {first, second, newcomer}) notifytest::RegisterComputer(*list_, c.id, 0, c.address, "", true);
  requester.SetBehaviour(first.address, RecordingRequester::Behaviour::Stepped);
  const auto news = [&](const Child& c, std::uint32_t command) {
    queue.AddForwardedMessage({{RelayNotificationTarget::ChildRelay, c.id}}, Forwarded(command, c.id + 1000));
  };
  // The notifiers, then the watch's passes until it has nothing to end.
  const auto run = [&] {
    (void)queue.WakeDueTargets();
    queue.RunRelayNotifier(stop_);
    for (int pass = 0; pass < 4; ++pass) {
      requester.Stepped().Reset();
      queue.RunAnswerWatch(requester.Stepped());
      queue.RunRelayNotifier(stop_);
    }
  };
  std::uint32_t command = 0;
  news(first, ++command);
  news(second, ++command);
  run();
  ASSERT_EQ(requester.SentTo(first.address).size(), 2u);

  // The newcomer's news, again and again for thirty seconds, three times
  // what drops a failing child's: each time a POST of the address holding
  // both places gives its place back, and is tried again at once.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    clock.Advance(3'000'000);
    const std::size_t before = requester.SentTo(first.address).size();
    news(newcomer, ++command);
    run();
    EXPECT_EQ(requester.AnsweredTo(newcomer.address), static_cast<std::size_t>(round + 1));
    EXPECT_EQ(requester.SentTo(first.address).size(), before + 1) << "a POST taken back waited for a pause";
  }
  EXPECT_EQ(queue.HeldSize().entries, 2u) << "news taken back was dropped";

  // Now nobody listens at their address: the POST the newcomer's next news
  // takes back is tried again and refused, a first failure, which pauses
  // them as a first failure does.
  requester.SetBehaviour(first.address, RecordingRequester::Behaviour::Refuse);
  news(newcomer, ++command);
  run();
  EXPECT_EQ(queue.WakeDueTargets(), limits.retryDelay) << "the take-backs counted as failures";
  std::size_t takenBack = 0;
  for (const std::string& line : log.Lines()) {
    takenBack += line.find("place was taken back") != std::string::npos;
    EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
  }
  EXPECT_EQ(takenBack, 11u);
}

// A child whose POST waits for its answer while the relay's transfers fill
// up loses its place to a newcomer that holds less, here this machine's own
// transfers. Its POST ends at once, not after the 30 s a transfer may stay
// idle, and counts as failed: its news is kept, merged with what comes
// meanwhile, and tried again after a pause that grows with each loss in a
// row, as after any failure, so a child that never answers does not cost a
// TLS handshake for every newcomer. Once it answers it has everything, once:
// news that comes afterwards goes alone. The child answered its first news
// at once, on a clock that stands still: its POST keeps its place for no
// time past that.
TEST_F(RelayQueue, AChildWhosePostLosesItsPlaceGetsItsNewsOnALaterTryOnce) {
  std::signal(SIGPIPE, SIG_IGN);
  constexpr std::uint32_t Hello = 1;
  std::atomic<bool> answer{false};
  HTTPSChildren https([&](const testsupport::RecordedRequest& request) {
    testsupport::ScriptedResponse response = testsupport::LoopbackHTTPServer::Answer(200, "OK", "");
    if (ForwardedCommands(Inflated(request.body)) != std::set<std::uint32_t>{Hello}) response.holdUntil = &answer;
    return response;
  });
  struct AnswerAtEnd {
    std::atomic<bool>& answer;
    ~AnswerAtEnd() { answer = true; }
  } answerAtEnd{answer};
  relaytest::CapturedLog log;
  // Four transfers: three for the relays below, one kept for this machine.
  const SizedTransfers sized(4);
  RelayHTTPRequester relay(stop_, OwnID);
  https.requester.Through(&relay);
  TransferRoom& room = relay.Transfers();
  HandClock clock;
  RelayNotificationLimits limits;
  limits.placeGraceFloor = 0;
  RelayNotificationQueue queue(*list_, ClientRegisterSettings(), https.requester, nullptr, clock.Reader(), limits);
  NotifierThreads notifiers(queue, 1);
  std::vector<std::unique_ptr<TransferRoom::Place>> own;
  const auto received = [&] {
    std::vector<std::set<std::uint32_t>> commands;
    for (const testsupport::RecordedRequest& request : https.server.Requests())
      commands.push_back(ForwardedCommands(Inflated(request.body)));
    return commands;
  };
  queue.AddForwardedMessage(child_, Forwarded(Hello, 4711));
  ASSERT_TRUE(relaytest::EventuallyTrue(
      [&] { return https.server.Requests().size() == 1 && queue.HeldSize().entries == 0; }));

  queue.AddForwardedMessage(child_, Forwarded(12, 4711));
  const std::uint32_t meanwhile[] = {4, 5};
  for (std::uint32_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE("loss " + std::to_string(round));
    ASSERT_TRUE(relaytest::EventuallyTrue([&] { return https.server.Requests().size() == round + 1; }));
    const auto lost = std::chrono::steady_clock::now();
    const auto takeOwn = [&] { own.push_back(room.Take(OwnWork, nullptr, std::chrono::milliseconds::zero())); };
    while (room.InUse() < room.Capacity()) takeOwn();
    ASSERT_NO_THROW(takeOwn()) << "this machine's transfer found the room full of what waits on the child";
    std::optional<std::int64_t> pause;
    ASSERT_TRUE(relaytest::EventuallyTrue([&] { return (pause = queue.WakeDueTargets()).has_value(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - lost, std::chrono::seconds(5)) << "the POST waited out its time";
    EXPECT_EQ(*pause, limits.retryDelay * round) << "the pause grows with each loss";
    // News meanwhile; a place given back for the child's next try.
    queue.AddForwardedMessage(child_, Forwarded(meanwhile[round - 1], 4711));
    own.pop_back();
    clock.Advance(*pause);
    queue.RetryEvent().Signal();  // the clock moved: the timer looks again
  }
  ASSERT_TRUE(relaytest::EventuallyTrue([&] { return https.server.Requests().size() == 4; }));
  answer = true;
  ASSERT_TRUE(relaytest::EventuallyTrue([&] { return queue.HeldSize().entries == 0; }))
      << queue.HeldSize().entries << " entries held";
  queue.AddForwardedMessage(child_, Forwarded(6, 4711));
  ASSERT_TRUE(relaytest::EventuallyTrue(
      [&] { return https.server.Requests().size() == 5 && queue.HeldSize().entries == 0; }));
  EXPECT_EQ(received(), (std::vector<std::set<std::uint32_t>>{{Hello}, {12}, {4, 12}, {4, 5, 12}, {6}}));
  std::size_t losses = 0;
  for (const std::string& line : log.Lines()) {
    if (line.find("not delivered") != std::string::npos) {
      ++losses;
      EXPECT_NE(line.find("taken back"), std::string::npos) << line;
    }
    EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
  }
  EXPECT_EQ(losses, 2u);
}

// Child relays on a busy machine or a slow link take their time to answer
// "notify": 7 s, 15 s, 25 s, all within the 30 s a transfer may stay
// silent. Their POSTs hold the children's places among the relay's
// transfers, which have room to spare, so none is taken back: each child
// gets its news once and the delivery counts, nothing is kept for a retry,
// no failure is logged, and news that comes afterwards goes at once, alone.
TEST_F(RelayQueue, ChildrenThatAnswerLateGetTheirNewsOnceAndCountAsDelivered) {
  std::signal(SIGPIPE, SIG_IGN);
  // A child answers its first news as late as the seconds its client's ID
  // names past 1500; later news at once.
  constexpr std::uint32_t FirstCommand = 1;
  constexpr std::uint32_t LaterCommand = 2;
  HTTPSChildren https([&](const testsupport::RecordedRequest& request) {
    testsupport::ScriptedResponse response = testsupport::LoopbackHTTPServer::Answer(200, "OK", "");
    for (const ForwardedClientMessage& m : Inflated(request.body).forwarded)
      if (m.message.command == FirstCommand) response.answerAfter = std::chrono::seconds(*m.dest - 1500);
    return response;
  });
  testsupport::LoopbackHTTPServer& children = https.server;
  relaytest::CapturedLog log;

  RelayHTTPRequester relay(stop_, OwnID);
  https.requester.Through(&relay);
  RelayNotificationQueue queue(*list_, ClientRegisterSettings(), https.requester, nullptr);
  const std::vector<std::uint64_t> late = {507, 515, 525};  // answer after 7 s, 15 s and 25 s
  for (const std::uint64_t id : late)
    notifytest::RegisterComputer(*list_, id, 0, "10.6.0." + std::to_string(id - 500), "", true);
  NotifierThreads notifiers(queue, 2);
  // What each child was sent: the commands of each request, by child.
  const auto received = [&] {
    std::map<std::uint64_t, std::vector<std::set<std::uint32_t>>> got;
    for (const testsupport::RecordedRequest& request : children.Requests()) {
      const RelayNotification n = Inflated(request.body);
      if (!n.forwarded.empty()) got[*n.forwarded.begin()->dest - 1000].push_back(ForwardedCommands(n));
    }
    return got;
  };
  const auto sentTwice = [&] {
    for (const auto& [child, requests] : received())
      if (requests.size() > 1) return true;
    return false;
  };
  const auto waitFor = [](const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!condition() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return condition();
  };

  for (const std::uint64_t id : late)
    queue.AddForwardedMessage({{RelayNotificationTarget::ChildRelay, id}}, Forwarded(FirstCommand, id + 1000));
  ASSERT_TRUE(waitFor([&] { return (received().size() == late.size() && queue.HeldSize().entries == 0) || sentTwice(); }))
      << queue.HeldSize().entries << " entries held";
  for (const std::uint64_t id : late) {
    EXPECT_EQ(received()[id], (std::vector<std::set<std::uint32_t>>{{FirstCommand}}))
        << "child " << id << " got its news more than once";
  }
  ASSERT_FALSE(sentTwice());
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("not delivered"), std::string::npos) << line;

  // Nothing waits for a retry: the next news goes at once, alone.
  for (const std::uint64_t id : late)
    queue.AddForwardedMessage({{RelayNotificationTarget::ChildRelay, id}}, Forwarded(LaterCommand, id + 1000));
  ASSERT_TRUE(waitFor([&] {
    std::size_t requests = 0;
    for (const auto& [child, sent] : received()) requests += sent.size();
    return requests >= 2 * late.size() && queue.HeldSize().entries == 0;
  }));
  for (const std::uint64_t id : late) {
    EXPECT_EQ(received()[id], (std::vector<std::set<std::uint32_t>>{{FirstCommand}, {LaterCommand}}))
        << "child " << id;
  }
}

// A fleet of child relays, each at an address of its own from 10.9.0.1 on
// (what its place among the relay's transfers counts by), with IDs from
// FirstFleetID on. Each message names its child by its destination (the
// child's ID plus 1000) and numbers itself by its command, from 1 on.
constexpr std::uint64_t FirstFleetID = 3000;
constexpr std::uint64_t FleetDestination = 1000;

std::string FleetAddress(std::uint64_t i) {
  return "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

void RegisterFleet(RelayRegistrationList& list, std::uint64_t children) {
  for (std::uint64_t i = 0; i < children; ++i)
    notifytest::RegisterComputer(list, FirstFleetID + i, 0, FleetAddress(i), "", true);
}

// The host of a URL with the "//" before it and the ":" after, as it stands
// in the URL.
std::string HostOfURL(const std::string& url) {
  const std::size_t begin = url.find("//");
  const std::size_t end = begin == std::string::npos ? begin : url.find(':', begin + 2);
  return end == std::string::npos ? std::string() : url.substr(begin, end + 1 - begin);
}

void SendToFleet(RelayNotificationQueue& queue, std::uint64_t children, std::uint32_t command) {
  for (std::uint64_t id = FirstFleetID; id < FirstFleetID + children; ++id)
    queue.AddForwardedMessage({{RelayNotificationTarget::ChildRelay, id}}, Forwarded(command, id + FleetDestination));
}

// What the children got, and how it went.
struct FleetFigures {
  // Children that got every message once, in order.
  std::uint64_t whole = 0;
  // Messages a child got again, in all and at most by one child.
  std::size_t repeats = 0;
  std::size_t mostRepeats = 0;
  // Children that got a message after a later one.
  std::uint64_t outOfOrder = 0;
  // The fewest and most bodies a child got.
  std::size_t fewestBodies = 0;
  std::size_t mostBodies = 0;
  // "not delivered" lines the relay wrote.
  std::size_t notDelivered = 0;

  std::string Text() const {
    return std::to_string(whole) + " children got every message once in order; " + std::to_string(repeats) +
           " repeats (at most " + std::to_string(mostRepeats) + " to one child); " + std::to_string(outOfOrder) +
           " children out of order; " + std::to_string(fewestBodies) + " to " + std::to_string(mostBodies) +
           " bodies a child; " + std::to_string(notDelivered) + " \"not delivered\" lines";
  }
};

// Judges what the fleet's first `children` got of messages 1 to `messages`,
// from every body each received, in the order the bodies came.
FleetFigures JudgeFleet(testsupport::LoopbackHTTPServer& server, std::uint64_t children, std::uint32_t messages,
                        relaytest::CapturedLog& log) {
  std::map<std::uint64_t, std::vector<std::uint32_t>> got;
  std::map<std::uint64_t, std::size_t> bodies;
  for (const testsupport::RecordedRequest& request : server.Requests()) {
    const RelayNotification n = Inflated(request.body);
    if (n.forwarded.empty() || !n.forwarded.begin()->dest) continue;
    const std::uint64_t child = *n.forwarded.begin()->dest - FleetDestination;
    ++bodies[child];
    for (const ForwardedClientMessage& m : n.forwarded) got[child].push_back(m.message.command);
  }
  FleetFigures f;
  f.fewestBodies = std::numeric_limits<std::size_t>::max();
  for (std::uint64_t child = FirstFleetID; child < FirstFleetID + children; ++child) {
    const std::vector<std::uint32_t>& commands = got[child];
    const std::set<std::uint32_t> distinct(commands.begin(), commands.end());
    const std::size_t repeats = commands.size() - distinct.size();
    f.repeats += repeats;
    f.mostRepeats = std::max(f.mostRepeats, repeats);
    f.outOfOrder += std::is_sorted(commands.begin(), commands.end()) ? 0 : 1;
    f.whole += repeats == 0 && distinct.size() == messages && std::is_sorted(commands.begin(), commands.end()) &&
               *distinct.begin() == 1 && *distinct.rbegin() == messages;
    f.fewestBodies = std::min(f.fewestBodies, bodies[child]);
    f.mostBodies = std::max(f.mostBodies, bodies[child]);
  }
  for (const std::string& line : log.Lines()) f.notDelivered += line.find("not delivered") != std::string::npos;
  return f;
}

// Child relays on a busy machine or a slow link answer "notify" late (7 to
// 25 s in the field, within the 30 s the relay waits for an answer at all),
// and a parent may have more such children than transfers: 89 at the usual
// 1,024 open files, 78 of them for the relays below. From the relay's start,
// when no child has been heard from, and as news keeps coming, each child
// gets every message once, in order, and every delivery counts: a child's
// POST is not taken back for another child's while that child may still
// answer, and children that found no place wait their turn. Children
// answering in 2 s stand for those answering in 7 s (past the second a child
// on its own network takes, well within the answer wait); children answering
// in 4 s of an answer wait of 6 s for those answering in 25 s of 30. A child
// that answers at once, with news while the others wait for places, goes
// before them, and finds a place they left: its POST gives its place back as
// soon as it takes it, so its news waits neither for the children ahead of it
// nor for a slow child's answer to free a place (the slow children's POSTs
// start and end in waves, all of them within moments).
struct SlowChildrenShape {
  const char* name;
  std::uint64_t children;
  std::chrono::milliseconds answer;
  std::int64_t answerWait;  // 0: the relay's own
};

void PrintTo(const SlowChildrenShape& shape, std::ostream* out) { *out << shape.name; }

class SlowChildren : public RelayQueue, public ::testing::WithParamInterface<SlowChildrenShape> {};

TEST_P(SlowChildren, OutnumberingTheTransfersGetEachMessageOnceInOrder) {
  std::signal(SIGPIPE, SIG_IGN);
  const SlowChildrenShape& shape = GetParam();
  constexpr std::uint32_t Messages = 3;
  // Each POST in flight holds a connection at both ends and its transfer's
  // wake-up pair; the children's server a thread per connection.
  const std::uint64_t children = Scaled(shape.children);
  const std::optional<OpenFileLimit> limit = RaiseOpenFileSoftLimit(8 * children);
  if (!limit || limit->soft < 8 * children) GTEST_SKIP() << "the hard limit on open files is below " << 8 * children;
  RegisterFleet(*list_, children);
  const std::uint64_t liveID = FirstFleetID + children;
  const std::string liveAddress = "10.8.0.2";
  notifytest::RegisterComputer(*list_, liveID, 0, liveAddress, "", true);
  const RelayNotificationQueue::Targets live{{RelayNotificationTarget::ChildRelay, liveID}};

  HTTPSChildren https([&](const testsupport::RecordedRequest& request) {
    testsupport::ScriptedResponse response = testsupport::LoopbackHTTPServer::Answer(200, "OK", "");
    const RelayNotification n = Inflated(request.body);
    if (n.forwarded.empty() || n.forwarded.begin()->dest != liveID + FleetDestination)
      response.answerAfter = shape.answer;
    return response;
  });
  // The fleet's POSTs that found their places, and how many had when the
  // live child's second did.
  std::atomic<std::uint64_t> fleetStarted{0};
  std::atomic<std::uint64_t> liveStarts{0};
  std::atomic<std::uint64_t> fleetStartedBeforeLive{0};
  https.requester.OnStarted([&](const std::string& url) {
    if (url.find("//" + liveAddress + ":") == std::string::npos) {
      ++fleetStarted;
    } else if (++liveStarts == 2) {
      fleetStartedBeforeLive = fleetStarted.load();
    }
  });
  relaytest::CapturedLog log;
  const SizedTransfers sized(Scaled(UsualTransfers));
  RelayHTTPRequester relay(stop_, OwnID);
  https.requester.Through(&relay);
  const std::uint64_t relaysRoom =
      FairShareLimit::QuarterShape(relay.Transfers().Capacity()).RoomOf(PeerRank::RelayBelow);
  ASSERT_GT(children, relaysRoom);
  RelayNotificationLimits limits;
  if (shape.answerWait != 0) limits.answerWait = shape.answerWait;
  RelayNotificationQueue queue(*list_, ClientRegisterSettings(), https.requester, nullptr, {}, limits);
  NotifierThreads notifiers(queue, static_cast<int>(queue.ThreadCount()));

  // The live child has answered at once before.
  queue.AddForwardedMessage(live, Forwarded(1, liveID + FleetDestination));
  ASSERT_TRUE(WithinMinutes([&] { return queue.HeldSize().entries == 0; }));
  const auto started = std::chrono::steady_clock::now();
  SendToFleet(queue, children, 1);
  // More news while the first is on its way, and again once every child
  // had a body.
  ASSERT_TRUE(WithinMinutes([&] { return https.server.Requests().size() >= 1 + children / 2; }));
  SendToFleet(queue, children, 2);
  ASSERT_TRUE(WithinMinutes([&] { return https.server.Requests().size() >= 1 + children; }));
  SendToFleet(queue, children, 3);
  // Every child has news now, and those whose POSTs hold no place wait for
  // one; then the live child has news.
  const std::uint64_t waiting = children - relaysRoom;
  const std::uint64_t fleetStartedBefore = fleetStarted.load();
  const auto liveSent = std::chrono::steady_clock::now();
  queue.AddForwardedMessage(live, Forwarded(2, liveID + FleetDestination));
  ASSERT_TRUE(WithinMinutes([&] { return liveStarts.load() == 2; })) << "the live child's news never went";
  const auto liveWaited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - liveSent);
  const std::uint64_t passed = fleetStartedBeforeLive.load() - fleetStartedBefore;
  EXPECT_TRUE(WithinMinutes([&] { return queue.HeldSize().entries == 0; }))
      << queue.HeldSize().entries << " entries still held";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const FleetFigures f = JudgeFleet(https.server, children, Messages, log);
  const std::string liveText = "the live child's news went after " + std::to_string(passed) + " of the " +
                               std::to_string(waiting) + " or more children waiting for a place, in " +
                               std::to_string(liveWaited.count()) + " ms";
  std::cout << "  " << shape.name << ": " << f.Text() << "; " << liveText << ", " << took.count() << " ms\n";
  EXPECT_EQ(f.whole, children) << f.Text();
  EXPECT_EQ(f.notDelivered, 0u) << f.Text();
  EXPECT_LE(passed, waiting / 2) << liveText;
  EXPECT_LT(liveWaited, shape.answer / 2) << liveText;
  EXPECT_EQ(liveStarts.load(), 2u) << "the live child got its news more than once";
}

INSTANTIATE_TEST_SUITE_P(
    RelayQueue, SlowChildren,
    ::testing::Values(
        SlowChildrenShape{"HundredAnsweringIn2s", 100, std::chrono::milliseconds(2000), 0},
        SlowChildrenShape{"TwoHundredAnsweringIn2s", 200, std::chrono::milliseconds(2000), 0},
        SlowChildrenShape{"HundredAnsweringIn4sOfA6sAnswerWait", 100, std::chrono::milliseconds(4000), 6'000'000},
        SlowChildrenShape{"TwoHundredAnsweringIn4sOfA6sAnswerWait", 200, std::chrono::milliseconds(4000),
                          6'000'000}),
    [](const ::testing::TestParamInfo<SlowChildrenShape>& info) { return std::string(info.param.name); });

// Two hundred children that answer at once, more than the relay's 89
// transfers (at the usual 1,024 open files), and news for all of them all
// the time: the children whose POSTs found no place take their turns, first
// postponed first served, so no child gets fewer than half the bodies
// another gets. A child that has news of its own meanwhile, not heard from
// yet, is not passed by the children served since its news came: no child
// of theirs finds a place twice while its news waits, and it goes within a
// round of their turns. How long a round takes is the machine's: some
// hundreds of milliseconds alone, seconds beside a loaded suite, where both
// ends of every handshake share what the other tests leave. So the round is
// read from the test's own record of when each POST found its place: the
// time the relay took to give every child a turn before the live child's
// news came. That news comes two seconds in, and not before every child has
// had a turn, so that the round before it is a whole one however slow the
// machine; and measured before it, the round does not grow with a relay
// that holds the live child while the fleet waits too.
TEST_F(RelayQueue, ChildrenOutnumberingTheTransfersTakeTurnsAndALiveChildsNewsGoesWithinSeconds) {
  std::signal(SIGPIPE, SIG_IGN);
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  constexpr std::uint64_t Children = Scaled(200);
  const std::optional<OpenFileLimit> limit = RaiseOpenFileSoftLimit(8 * Children);
  if (!limit || limit->soft < 8 * Children) GTEST_SKIP() << "the hard limit on open files is below " << 8 * Children;
  RegisterFleet(*list_, Children);
  constexpr std::uint64_t LiveID = FirstFleetID + Children;
  const std::string liveAddress = "10.8.0.2";
  notifytest::RegisterComputer(*list_, LiveID, 0, liveAddress, "", true);

  // When the live child's news came, on the children's clock.
  std::atomic<std::int64_t> liveCame{0};
  HTTPSChildren https([&](const testsupport::RecordedRequest& request) {
    const RelayNotification n = Inflated(request.body);
    if (!n.forwarded.empty() && n.forwarded.begin()->dest == LiveID + FleetDestination && liveCame.load() == 0)
      liveCame = std::chrono::steady_clock::now().time_since_epoch().count();
    return testsupport::LoopbackHTTPServer::Answer(200, "OK", "");
  });
  // Every POST that found its place, in the order they did: whose (a fleet
  // child's index, or Live) and when.
  constexpr std::size_t Live = Children;
  struct Turn {
    Clock::time_point at;
    std::size_t child;
  };
  std::mutex turnsMutex;
  std::vector<Turn> turns;
  std::vector<bool> hadTurn(Children, false);
  std::atomic<std::uint64_t> childrenWithTurns{0};
  std::map<std::string, std::size_t> childByHost;
  for (std::size_t i = 0; i < Children; ++i) childByHost.emplace("//" + FleetAddress(i) + ":", i);
  childByHost.emplace("//" + liveAddress + ":", Live);
  https.requester.OnStarted([&](const std::string& url) {
    const auto child = childByHost.find(HostOfURL(url));
    if (child == childByHost.end()) return;
    std::lock_guard<std::mutex> hold(turnsMutex);
    turns.push_back({Clock::now(), child->second});
    if (child->second != Live && !hadTurn[child->second]) {
      hadTurn[child->second] = true;
      ++childrenWithTurns;
    }
  });
  relaytest::CapturedLog log;
  const SizedTransfers sized(Scaled(UsualTransfers));
  RelayHTTPRequester relay(stop_, OwnID);
  https.requester.Through(&relay);
  RelayNotificationQueue queue(*list_, ClientRegisterSettings(), https.requester, nullptr);
  NotifierThreads notifiers(queue, static_cast<int>(queue.ThreadCount()));

  // News for every child every 20 ms; two seconds in, once every child has
  // had a turn, news for the live child, and four seconds more of the flood.
  std::uint32_t messages = 0;
  std::optional<Clock::time_point> liveSent;
  const auto flood = Clock::now();
  while (!liveSent || Clock::now() - *liveSent < std::chrono::seconds(4)) {
    SendToFleet(queue, Children, ++messages);
    if (!liveSent && Clock::now() - flood >= std::chrono::seconds(2) && childrenWithTurns.load() == Children) {
      liveSent = Clock::now();
      queue.AddForwardedMessage({{RelayNotificationTarget::ChildRelay, LiveID}},
                                Forwarded(1, LiveID + FleetDestination));
    }
    ASSERT_TRUE(liveSent || Clock::now() - flood < std::chrono::minutes(2))
        << childrenWithTurns.load() << " of " << Children << " children had a turn";
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(WithinMinutes([&] { return queue.HeldSize().entries == 0; }))
      << queue.HeldSize().entries << " entries still held";
  const FleetFigures f = JudgeFleet(https.server, Children, messages, log);
  std::vector<Turn> record;
  {
    std::lock_guard<std::mutex> hold(turnsMutex);
    record = turns;
  }
  const auto liveTurn = std::find_if(record.begin(), record.end(), [](const Turn& t) { return t.child == Live; });
  ASSERT_NE(liveTurn, record.end()) << "the live child's news never went";
  ASSERT_NE(liveCame.load(), 0) << "the live child's POST found its place, and its news never came";
  // The fleet's turns while the live child's news waited, each child's; and
  // the round before it came: since the earliest of the children's last
  // turns then.
  std::vector<std::uint32_t> passedBy(Children, 0);
  Clock::time_point roundBegan = *liveSent;
  {
    std::vector<std::optional<Clock::time_point>> lastTurn(Children);
    for (auto t = record.begin(); t != liveTurn; ++t) {
      if (t->at < *liveSent) {
        lastTurn[t->child] = t->at;
      } else {
        ++passedBy[t->child];
      }
    }
    for (const std::optional<Clock::time_point>& last : lastTurn)
      roundBegan = std::min(roundBegan, last.value_or(flood));
  }
  std::uint64_t passed = 0;
  std::uint64_t passedTwice = 0;
  for (const std::uint32_t count : passedBy) {
    passed += count;
    passedTwice += count >= 2;
  }
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d); };
  const milliseconds round = ms(*liveSent - roundBegan);
  const milliseconds liveWaited = ms(liveTurn->at - *liveSent);
  const milliseconds liveArrived = ms(Clock::time_point(Clock::duration(liveCame.load())) - *liveSent);
  const std::string liveText = "the live child's news, sent " + std::to_string(ms(*liveSent - flood).count()) +
                               " ms into the flood, had its turn after " + std::to_string(liveWaited.count()) +
                               " ms (came after " + std::to_string(liveArrived.count()) + " ms) of a round of " +
                               std::to_string(round.count()) + " ms, while " + std::to_string(passed) +
                               " POSTs of the fleet went (two or more for " + std::to_string(passedTwice) +
                               " children)";
  std::cout << "  " << f.Text() << "; " << liveText << "\n";
  EXPECT_EQ(passedTwice, 0u) << liveText;
  EXPECT_LE(liveWaited, round) << liveText;
  EXPECT_LE(f.mostBodies, 2 * f.fewestBodies) << f.Text();
  EXPECT_EQ(f.whole, Children) << f.Text();
  EXPECT_EQ(f.notDelivered, 0u) << f.Text();
}

// The children's places are parted by the address a child is reached at:
// computers that one address registers as relays, whose POSTs hold every
// place there is (they take the request and never answer, or hold the
// handshake), give places back, each POST ending unanswered, its news kept,
// to children of other addresses as those come with news, until the address
// holds no more than one place more than the newcomers' addresses. Then the
// next newcomer waits its turn: children holding one place each keep theirs.
TEST_F(RelayQueue, ComputersOfOneAddressGivePlacesBackToChildrenOfOtherAddresses) {
  const std::string claiming = "10.9.0.1";
  const Child honest[] = {{360, "10.1.0.70"}, {361, "10.1.0.71"}, {362, "10.1.0.72"}, {363, "10.1.0.73"}};
  for (const Child& c : honest) notifytest::RegisterComputer(*list_, c.id, 0, c.address, "", true);
  RecordingRequester requester;
  for (const Child& c : honest) requester.SetBehaviour(c.address, RecordingRequester::Behaviour::Pending);
  requester.SetBehaviour(claiming, RecordingRequester::Behaviour::Pending);
  HandClock clock;
  RelayNotificationLimits limits;
  // Six places: three slow, one for children with a word turn, two quick.
  limits.childPlaces = 6;
  relaytest::CapturedLog log;
  RelayNotificationQueue queue(*list_, ClientRegisterSettings(), requester, nullptr, clock.Reader(), limits);
  const WatchedRegistrations watched(*list_, queue);
  // The notifier runs on the test's thread; the watch, which ends the POSTs
  // taken back, on a thread of its own.
  Event stopWatch;
  std::thread watch([&] {
    while (Event::WaitForEither(stopWatch, queue.AnswerEvent(), UnlimitedWaitAbove + 1) == &queue.AnswerEvent())
      queue.RunAnswerWatch(stopWatch);
  });
  struct StopWatch {
    Event& stop;
    std::thread& thread;
    ~StopWatch() {
      stop.Signal();
      thread.join();
    }
  } stopAtEnd{stopWatch, watch};
  std::vector<Child> claimed;
  for (std::uint64_t i = 0; i < 6; ++i) {
    claimed.push_back({370 + i, claiming});
    notifytest::RegisterComputer(*list_, 370 + i, 0, claiming, "", true);
  }
  const auto news = [&](const Child& c) {
    queue.AddForwardedMessage({{RelayNotificationTarget::ChildRelay, c.id}}, Forwarded(1, c.id + 1000));
    queue.RunRelayNotifier(stop_);
  };
  const auto takenBack = [&] {
    std::size_t n = 0;
    for (const std::string& line : log.Lines())
      n += line.find(claiming) != std::string::npos && line.find("taken back") != std::string::npos;
    return n;
  };

  // With room to spare the claiming address takes every place its computers
  // may: the slow ones and the word place.
  for (const Child& c : claimed) news(c);
  ASSERT_EQ(requester.SentTo(claiming).size(), 4u);
  // Each honest child's news: the claiming address gives a place back while
  // it holds two more than the newcomer's address.
  for (std::size_t i = 0; i < 3; ++i) {
    news(honest[i]);
    ASSERT_EQ(requester.SentTo(honest[i].address).size(), 1u) << honest[i].address << "'s news found no place";
    ASSERT_TRUE(WithinMinutes([&] { return takenBack() == i + 1; })) << takenBack() << " POSTs taken back";
  }
  news(honest[3]);
  // The claiming address holds one place, each honest child one: the fourth
  // waits, and nothing more is taken back.
  EXPECT_TRUE(requester.SentTo(honest[3].address).empty())
      << "a child holding one place lost it to a newcomer holding none";
  EXPECT_EQ(takenBack(), 3u);
  EXPECT_EQ(requester.SentTo(claiming).size(), 4u) << "the claiming address took a place back";
}

// A child relay that registers again after its POST found nobody listening
// has restarted: the news that waits for it goes at once, not at the end of
// its pause; also when it registers while a delivery to it is still
// failing. One that took its POST and gave no answer registers in vain: its
// news waits its pause, as any child's whose delivery failed.
TEST_F(RelayQueue, AChildThatRegistersAgainGetsItsWaitingNewsAtOnceOnlyWhereItWasDown) {
  struct Row {
    const char* name;
    std::uint32_t failure;  // FailNext's: 0 nobody listening, NoAnswer taken in and not answered
    bool duringDelivery;
    bool atOnce;
  };
  const Row rows[] = {
      {"found down, registers while its news waits", 0, false, true},
      {"found down, registers during the delivery", 0, true, true},
      {"took its POST unanswered, registers while its news waits", RecordingRequester::NoAnswer, false, false},
      {"took its POST unanswered, registers during the delivery", RecordingRequester::NoAnswer, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingRequester requester;
    HandClock clock;
    RelayNotificationLimits limits;
    limits.retryDelay = 1000;  // the hand clock never gets there unless moved
    RelayNotificationQueue queue(*list_, ClientRegisterSettings(), requester, nullptr, clock.Reader(), limits);
    const WatchedRegistrations watched(*list_, queue);
    const auto registerChild = [&] { notifytest::RegisterComputer(*list_, ChildID, 0, ChildAddress, "", true); };

    requester.FailNext(1, row.failure,
                       row.duringDelivery ? std::function<void()>(registerChild) : std::function<void()>());
    queue.AddForwardedMessage(child_, Forwarded(12, 4711));
    queue.RunRelayNotifier(stop_);
    if (!row.duringDelivery) {
      ASSERT_EQ(requester.SentTo(ChildAddress).size(), 1u);
      queue.AddForwardedMessage(secondChild_, Forwarded(4, 4712));
      queue.RunRelayNotifier(stop_);
      ASSERT_EQ(requester.SentTo(ChildAddress).size(), 1u) << "tried again before its pause ended";
      for (int again = 0; again < 3; ++again) registerChild();
      queue.RunRelayNotifier(stop_);
    }
    if (!row.atOnce) {
      EXPECT_EQ(requester.SentTo(ChildAddress).size(), 1u) << "its registration ended its pause";
      clock.Advance(limits.retryDelay);
      (void)queue.WakeDueTargets();
      queue.RunRelayNotifier(stop_);
    }
    const std::vector<RecordingRequester::Sent> sent = requester.SentTo(ChildAddress);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[1].answered);
    EXPECT_EQ(ForwardedCommands(Inflated(sent[1].body)), (std::set<std::uint32_t>{12}));
  }
}

// News keeps coming for targets that take nothing, from several threads at
// once: what the queue holds stays within its bounds per target and in all,
// in entries and in bytes. What is held is the news that came first; a new
// version of something held still replaces it; each target past its bound
// gets one critical line; when the target answers it gets what was held.
// What the queue holds in all is parted by listener. Computers at a
// handful of addresses, registered as relays, take nothing while news keeps
// coming for each, until what is held reaches its bound in all: news for a
// child of another address is still kept, the news waiting for the
// computers of the address holding most dropped to make room for it (said
// once in a critical line), and the proxy agent's news (this machine's) is
// never dropped for another's. Two addresses holding about as much never
// drop each other's news: the one holding most gives way only while it
// still holds at least what the newcomer's address then holds.
TEST_F(RelayQueue, NewsForAHandfulOfAddressesThatTakeNothingLeavesRoomForOthers) {
  relaytest::CapturedLog log(false);
  RecordingRequester requester;
  HandClock clock;
  RelayNotificationLimits limits;
  limits.entriesInAll = 100;
  RelayNotificationQueue queue(*list_, ClientRegisterSettings(), requester, nullptr, clock.Reader(), limits);
  // Every POST finds the relay's transfers full: the news waits.
  requester.SetRoomFull(true);
  const auto flooding = [](std::uint64_t id) { return "10.9.0." + std::to_string(1 + id % 5); };
  for (std::uint64_t id = 1000; id < 1050; ++id) notifytest::RegisterComputer(*list_, id, 0, flooding(id), "", true);
  const auto news = [&](std::uint64_t id, std::uint32_t command) {
    queue.AddForwardedMessage({{RelayNotificationTarget::ChildRelay, id}}, Forwarded(command, id + 100'000));
  };
  const auto agentNews = [&](std::uint32_t command) {
    queue.AddForwardedMessage({{RelayNotificationTarget::Halyard, 0}}, Forwarded(command, 100'000));
  };
  std::uint32_t command = 0;
  for (int round = 0; round < 2; ++round)
    for (std::uint64_t id = 1000; id < 1050; ++id) news(id, ++command);
  queue.RunRelayNotifier(stop_);
  ASSERT_EQ(queue.HeldSize().entries, 100u) << "the flood did not reach the bound";

  // A child of an address of its own, and the proxy agent: their news is
  // kept, and the bound holds.
  for (std::uint32_t n = 0; n < 10; ++n) news(ChildID, ++command);
  for (std::uint32_t n = 0; n < 5; ++n) agentNews(++command);
  EXPECT_LE(queue.HeldSize().entries, 100u);
  requester.SetRoomFull(false);
  clock.Advance(limits.turnRecheck);
  (void)queue.WakeDueTargets();
  queue.RunRelayNotifier(stop_);
  ASSERT_EQ(requester.AnsweredTo(ChildAddress), 1u);
  EXPECT_EQ(Inflated(requester.SentTo(ChildAddress).back().body).forwarded.size(), 10u)
      << "the child's news was not kept beside the flood's";
  ASSERT_EQ(requester.AnsweredTo("127.0.0.1"), 1u);
  EXPECT_EQ(Inflated(requester.SentTo("127.0.0.1").back().body).forwarded.size(), 5u)
      << "the proxy agent's news was dropped for another's";
  std::size_t told = 0;
  for (const std::string& line : log.Lines()) told += line.find("dropped to make room") != std::string::npos;
  EXPECT_EQ(told, 1u);

  // The five addresses hold about as much: once the bound is reached again,
  // more news for one of them is not kept, and drops none of the others'.
  requester.Clear();
  requester.SetRoomFull(true);
  for (int round = 0; round < 2; ++round)
    for (std::uint64_t id = 1000; id < 1050; ++id) news(id, ++command);
  ASSERT_EQ(queue.HeldSize().entries, 100u);
  news(1000, ++command);
  news(1000, ++command);
  EXPECT_EQ(queue.HeldSize().entries, 100u);
  requester.SetRoomFull(false);
  clock.Advance(limits.turnRecheck);
  (void)queue.WakeDueTargets();
  queue.RunRelayNotifier(stop_);
  std::map<std::string, std::size_t> got;
  for (const RecordingRequester::Sent& sent : requester.All())
    got[sent.url.substr(8, sent.url.find(':', 8) - 8)] += Inflated(sent.body).forwarded.size();
  for (std::uint64_t a = 1; a <= 5; ++a)
    EXPECT_GE(got["10.9.0." + std::to_string(a)], 15u) << "an address's news was dropped for one holding as much";
}

TEST_F(RelayQueue, NewsForTargetsThatTakeNothingStaysWithinBounds) {
  const RelayNotificationQueue::Targets agent{{RelayNotificationTarget::Halyard, 0}};
  struct Case {
    const char* name;
    RelayNotificationLimits limits;
    bool queries;             // floods queries of 4 KiB instead of small messages
    bool bothTargets;         // floods the proxy agent too
    std::size_t heldEntries;  // what the child holds at the end of the flood
  };
  const auto limitsWith = [](std::size_t entries, std::size_t bytes, std::size_t allEntries, std::size_t allBytes) {
    RelayNotificationLimits limits;
    limits.retryDelay = 1000;
    limits.entriesPerTarget = entries;
    limits.bytesPerTarget = bytes;
    limits.entriesInAll = allEntries;
    limits.bytesInAll = allBytes;
    return limits;
  };
  const Case cases[] = {
      {"entries of one target", limitsWith(50, 1u << 30, 1'000'000, 1u << 30), false, false, 50},
      {"bytes of one target", limitsWith(100'000, 64u << 10, 1'000'000, 1u << 30), true, false, 0},
      {"entries in all", limitsWith(100'000, 1u << 30, 80, 1u << 30), false, true, 0},
      {"bytes in all", limitsWith(100'000, 1u << 30, 1'000'000, 96u << 10), true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relaytest::CapturedLog log(false);
    RecordingRequester requester;
    requester.SetBehaviour(ChildAddress, RecordingRequester::Behaviour::Refuse);
    requester.SetBehaviour("127.0.0.1", RecordingRequester::Behaviour::Refuse);
    HandClock clock;
    RelayNotificationQueue queue(*list_, ClientRegisterSettings(), requester, nullptr, clock.Reader(), c.limits);

    // Each target's first news fails and waits; then the flood.
    queue.AddLocalSiteVersion(child_, MakeRef("http://site/a"), ManyVersionFromText(MakeRef("1")));
    queue.AddLocalSiteVersion(agent, MakeRef("http://site/a"), ManyVersionFromText(MakeRef("1")));
    queue.RunRelayNotifier(stop_);
    EXPECT_EQ(requester.All().size(), 2u);
    std::vector<std::thread> flood;
    for (std::uint32_t thread = 0; thread < 4; ++thread) {
      flood.emplace_back([&, thread] {
        for (std::uint32_t i = 0; i < 100; ++i) {
          const std::uint32_t id = thread * 1000 + i;
          const RelayNotificationQueue::Targets& targets = c.bothTargets && i % 2 == 1 ? agent : child_;
          if (c.queries) {
            FastQuery query;
            query.queryId = id;
            query.queryBody = CopiedUString<UTF8>(MakeRef(std::string(4096, 'q')));
            queue.AddQuery(targets, query);
          } else {
            queue.AddForwardedMessage(targets, Forwarded(id, 4711));
          }
        }
      });
    }
    for (std::thread& t : flood) t.join();
    queue.AddLocalSiteVersion(child_, MakeRef("http://site/a"), ManyVersionFromText(MakeRef("2")));

    const NotificationSize held = queue.HeldSize();
    EXPECT_LE(held.entries, std::min(c.limits.entriesInAll, 2 * c.limits.entriesPerTarget));
    EXPECT_LE(held.bytes, std::min(c.limits.bytesInAll, 2 * c.limits.bytesPerTarget));
    EXPECT_GT(held.entries, 2u) << "the flood was refused from the start";
    std::size_t refusedLines = 0;
    for (const std::string& line : log.Lines()) refusedLines += line.find("critical: Notifications for ") == 0;
    EXPECT_EQ(refusedLines, c.bothTargets ? 2u : 1u);

    // The child answers: it gets what was held, with the newer site version.
    requester.SetBehaviour(ChildAddress, RecordingRequester::Behaviour::Answer);
    clock.Advance(1000);
    (void)queue.WakeDueTargets();
    queue.RunRelayNotifier(stop_);
    ASSERT_EQ(requester.AnsweredTo(ChildAddress), 1u);
    const RelayNotification got = Inflated(requester.SentTo(ChildAddress).back().body);
    ASSERT_EQ(got.localSites.size(), 1u);
    EXPECT_EQ(got.localSites.begin()->second, ManyVersionFromText(MakeRef("2")));
    if (c.heldEntries != 0) {
      EXPECT_EQ(got.forwarded.size() + got.queries.size() + 1, c.heldEntries);
    }
  }
}

TEST_F(RelayQueue, TheOutgoingQueueRoutesChildRelaysAndProxyDevicesHere) {
  RelayNotificationQueue relays(*list_, ClientRegisterSettings(), requester_, nullptr);
  OutgoingNotificationQueue outgoing(*list_, ClientRegisterSettings(), nullptr);
  outgoing.SetRelayQueue(&relays);

  ForwardedClientMessage forwarded = Forwarded(12, 4711);
  outgoing.ForwardMessage(forwarded);
  outgoing.QueueActionDownloadPing(77);
  std::map<RelayNotificationTarget, std::shared_ptr<RelayNotificationBatch>> batches;
  while (auto batch = relays.TakeNextBatch()) batches[batch->target] = batch;

  const RelayNotificationTarget child{RelayNotificationTarget::ChildRelay, ChildID};
  const RelayNotificationTarget agent{RelayNotificationTarget::Halyard, 0};
  ASSERT_EQ(batches.count(child), 1u);
  ASSERT_EQ(batches[child]->notification.forwarded.size(), 1u);
  EXPECT_EQ(batches[child]->notification.forwarded.begin()->path, (std::vector<std::uint64_t>{OwnID}))
      << "the message carries this relay on its path";
  EXPECT_EQ(batches[child]->notification.indexedDownloads, (std::set<std::uint32_t>{77}));
  ASSERT_EQ(batches.count(agent), 1u);
  EXPECT_EQ(batches[agent]->notification.indexedDownloads, (std::set<std::uint32_t>{77}));
  EXPECT_TRUE(batches[agent]->notification.forwarded.empty()) << "the message was for a computer below the child";
}

}  // namespace

}  // namespace relay_notification_queue_test

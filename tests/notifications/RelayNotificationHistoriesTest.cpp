// Generated histories of child relays through the relay's notification
// queue, on a clock the test moves and on one thread: children that answer
// at once, in seconds or in half a minute; children that restart (every
// connection to them refused or closed before TLS for a few seconds, the POST
// they held cut) and register again; new children registering for the first
// time; children registering again and again; computers at one address that
// claim to be relays, register every two seconds and never answer; other work
// taking places back; and always more children than places. The relay's
// transfers are played by the test: a POST holds a place until its child
// answers, it fails, or its place is taken back, which only happens past the
// grace the queue gave it, when a newcomer finds the room full.
//
// After each step of each history the test asserts what must always hold:
// - no POST is given less place time than its child's answers give (twice
//   its slowest recent answer, at least the floor; the answer wait for a
//   child whose answers are not known; a second only after a POST held to the
//   answer wait unanswered): whatever the child said of itself, it is not
//   taken back while it may still be working on its answer;
// - POSTs of children not known by their answers to answer quickly, within
//   their grace, never hold the places kept for the quick ones;
// - a child that answers gets each message once and in order, and at the end
//   every message.
#include "notifications/RelayNotificationQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "NotificationTestSupport.h"
#include "http/client/CurlError.h"
#include "http/client/TransferRoom.h"
#include "support/TestSupport.h"

namespace relay_notification_histories_test {

namespace {

constexpr std::int64_t Millisecond = 1'000;
constexpr std::int64_t Second = 1'000'000;
constexpr std::uint64_t OwnID = 1;
constexpr char ClaimingAddress[] = "10.9.0.1";
// A message for a child names the computer below it: the child's ID plus this.
constexpr std::uint64_t DestOffset = 100'000;

enum class Kind { Quick, Slow, Claimed };
enum class Outcome { None, Answered, TakenBack, LetGo, TimedOut, Refused };

// One child as the test plays it, with what it got and what the relay could
// learn of it from its POSTs.
struct SimChild {
  std::uint64_t id = 0;
  std::string address;
  Kind kind = Kind::Slow;
  std::int64_t answerTime = 0;
  bool restarts = false;
  bool registered = false;
  std::int64_t registerAt = 0;  // first registration
  std::int64_t registerAgainAt = 0;
  std::int64_t registerEvery = 0;  // 0: registers only when it comes back
  bool down = false;
  std::int64_t downAt = 0;
  std::int64_t upAt = 0;
  // The commands the relay's news carried for it, and those it took, in the
  // order it took them.
  std::set<std::uint32_t> sent;
  std::set<std::uint32_t> taken;
  std::uint32_t highest = 0;
  // Its POSTs as the relay saw them end: its last four answer times, the
  // longest wait of a POST taken back since its last answer, how its last
  // POST ended.
  std::vector<std::int64_t> answers;
  std::int64_t lostAfter = 0;
  Outcome last = Outcome::None;
};

// The place time a child's answers give its next POST.
std::int64_t AnswersGive(const SimChild& c, const RelayNotificationLimits& l) {
  if (c.last == Outcome::TimedOut) return std::min(l.silentPlaceGrace, l.answerWait);
  if (c.answers.empty() && c.lostAfter == 0) return l.answerWait;
  std::int64_t slowest = c.lostAfter;
  for (const std::int64_t took : c.answers) slowest = std::max(slowest, took);
  slowest = std::min(slowest, l.answerWait);
  return std::min(l.answerWait, std::max(l.placeGraceFloor, 2 * slowest));
}

// Whether its answers say it answers within a second: its last POST was
// answered, or found it down at once (a restart says nothing of its pace),
// and at most one of its last four answers (never all) was slower.
bool AnswersQuickly(const SimChild& c, const RelayNotificationLimits& l) {
  if ((c.last != Outcome::Answered && c.last != Outcome::Refused) || c.answers.empty()) return false;
  const auto slow = std::count_if(c.answers.begin(), c.answers.end(), [&](std::int64_t t) { return t > l.quickAnswer; });
  return slow <= 1 && static_cast<std::size_t>(slow) < c.answers.size();
}

struct Post {
  SimChild* child = nullptr;
  std::int64_t start = 0;
  std::int64_t grace = 0;
  std::int64_t inactivity = 0;
  bool quick = false;  // its child answered quickly by its answers then
  bool reclaimed = false;
  bool cut = false;
  bool ended = false;
  std::vector<std::uint32_t> commands;  // of its body, as the child took it
  std::uint32_t highestBefore = 0;
};

// Plays the relay's transfers and the children behind them.
class Simulation : public HTTPRequester {
 public:
  Simulation(const RelayNotificationLimits& limits, std::uint64_t places) : limits_(limits), places_(places) {}

  std::int64_t now = 1'000'000'000;
  std::vector<std::string> faults;
  // What the histories went through, to show they reach every case.
  struct Counts {
    std::size_t posts = 0, answered = 0, takenBack = 0, letGo = 0, timedOut = 0, refused = 0, roomFull = 0;
  };
  Counts counts;
  // Places held by other work (a stranger's registration forwarded to the
  // parent, this machine's own), each until its time.
  std::vector<std::int64_t> otherWork;

  void AddChild(SimChild child) { children_.push_back(std::make_unique<SimChild>(std::move(child))); }
  std::vector<std::unique_ptr<SimChild>>& Children() { return children_; }

  void Fault(const std::string& what) {
    if (faults.size() < 20) faults.push_back("at " + std::to_string((now - 1'000'000'000) / Millisecond) + " ms: " + what);
  }

  std::size_t Held() const { return posts_.size() + otherWork.size(); }

  // Other work wants a place: it takes one that is free, or one past its
  // grace (of the address holding most such, the one stalled longest).
  void OtherWorkArrives(std::int64_t holdFor) {
    if (Held() < places_ || TakeBackFor("")) otherWork.push_back(now + holdFor);
  }
  void OtherWorkEnds() { std::erase_if(otherWork, [&](std::int64_t until) { return until <= now; }); }

  // A child goes down: the POST it holds is cut, and what that body carried
  // is lost with the process (it had not acted on it).
  void GoDown(SimChild& c) {
    c.down = true;
    for (const std::shared_ptr<Post>& p : posts_) {
      if (p->child != &c || p->ended) continue;
      p->cut = true;
      for (const std::uint32_t command : p->commands) c.taken.erase(command);
      c.highest = p->highestBefore;
    }
  }

  // Non-quick children's POSTs within their grace.
  std::size_t SlowWithinGrace() const {
    return static_cast<std::size_t>(std::count_if(posts_.begin(), posts_.end(), [&](const std::shared_ptr<Post>& p) {
      return !p->quick && !p->ended && now < p->start + p->grace;
    }));
  }

  void Send(HTTPMethod, UStringRef<UTF8>, HTTPResponseReceiver&, DataReader&, std::uint64_t, const HTTPRequestHeaders&,
            Interruptor*, bool, bool, const HTTPRequestOptions&) override {
    throw std::logic_error("only child relays get news here");
  }

  std::unique_ptr<StartedExchange> StartRequest(HTTPMethod, UStringRef<UTF8> url, std::string body,
                                                const HTTPRequestHeaders&, const HTTPRequestOptions& options) override {
    const RelayNotification news = notifytest::Inflated(body);
    if (news.forwarded.empty()) throw std::logic_error("a POST of news with no message");
    SimChild& c = ChildOf(news.forwarded.begin()->dest.value_or(0));
    if (c.address != HostOf(std::string(AsStringView(url)))) throw std::logic_error("a child's news to another");
    const std::int64_t due = AnswersGive(c, limits_);
    if (options.waitsOnGrace < due) {
      std::ostringstream line;
      line << "child " << c.id << "'s POST keeps its place " << options.waitsOnGrace / Millisecond
           << " ms, its answers give " << due / Millisecond << " ms";
      Fault(line.str());
    }
    if (Held() >= places_ && !TakeBackFor(c.address)) {
      ++counts.roomFull;
      throw TransferRoomFull(std::string("No transfer could start: the room is full"));
    }
    if (c.down) {
      // Nobody listening, or a connection closed before its handshake.
      ++counts.refused;
      c.last = Outcome::Refused;
      c.lostAfter = 0;
      throw curl::Error(7, "Failed to connect: Connection refused");
    }
    auto post = std::make_shared<Post>();
    post->child = &c;
    post->start = now;
    post->grace = options.waitsOnGrace;
    post->inactivity = options.inactivityTimeout;
    post->quick = AnswersQuickly(c, limits_);
    post->highestBefore = c.highest;
    for (const ForwardedClientMessage& m : news.forwarded) post->commands.push_back(m.message.command);
    Take(c, post->commands);
    posts_.push_back(post);
    ++counts.posts;
    return std::make_unique<Exchange>(*this, post);
  }

  // Steps of the queue's watch end with its one pass over its exchanges.
  Event& Stepped() { return stepped_; }

 private:
  class Exchange : public StartedExchange {
   public:
    Exchange(Simulation& sim, std::shared_ptr<Post> post) : sim_(sim), post_(std::move(post)) {}
    ~Exchange() override { sim_.End(*post_); }
    bool Step(std::span<const pollfd>) override {
      sim_.stepped_.Signal();
      Post& p = *post_;
      SimChild& c = *p.child;
      const std::int64_t waited = sim_.now - p.start;
      if (p.reclaimed) {
        ++sim_.counts.takenBack;
        c.lostAfter = std::max(c.lostAfter, waited);
        c.last = Outcome::TakenBack;
        throw TransferReclaimed(std::string("The transfer's place was taken back"));
      }
      if (p.cut) {
        ++sim_.counts.letGo;
        c.last = Outcome::LetGo;
        c.lostAfter = 0;
        throw curl::Error(52, "Empty reply from server");
      }
      if (c.kind != Kind::Claimed && waited >= c.answerTime) {
        c.answers.push_back(c.answerTime);
        if (c.answers.size() > ChildAnswerTimes::Kept) c.answers.erase(c.answers.begin());
        c.lostAfter = 0;
        c.last = Outcome::Answered;
        ++sim_.counts.answered;
        return true;
      }
      if (waited >= p.inactivity) {
        ++sim_.counts.timedOut;
        c.last = Outcome::TimedOut;
        c.lostAfter = 0;
        throw curl::Error(28, "Operation timed out with 0 bytes received");
      }
      return false;
    }
    std::uint32_t Status() override { return 200; }
    std::int64_t AnswerTook() const override { return post_->child->answerTime; }
    std::int64_t SinceRequestWentOut() const override { return sim_.now - post_->start; }
    void WaitingFor(std::vector<pollfd>&) const override {}
    std::int64_t NextStepWithin() const override { return 0; }

   private:
    Simulation& sim_;
    std::shared_ptr<Post> post_;
  };

  static std::string HostOf(const std::string& url) {
    const std::size_t begin = url.find("://") + 3;
    return url.substr(begin, url.find(':', begin) - begin);
  }

  // Each child's messages name a computer below it: its own ID and the
  // offset the test adds.
  SimChild& ChildOf(std::uint64_t dest) {
    for (const auto& c : children_)
      if (c->id + DestOffset == dest) return *c;
    throw std::logic_error("no child for " + std::to_string(dest));
  }

  // The child takes the body: each message once, in order.
  void Take(SimChild& c, const std::vector<std::uint32_t>& commands) {
    if (c.kind == Kind::Claimed) return;
    std::uint32_t lowest = UINT32_MAX;
    for (const std::uint32_t command : commands) {
      lowest = std::min(lowest, command);
      if (!c.taken.insert(command).second)
        Fault("child " + std::to_string(c.id) + " got message " + std::to_string(command) + " twice");
    }
    if (!commands.empty() && lowest < c.highest)
      Fault("child " + std::to_string(c.id) + " got message " + std::to_string(lowest) + " after " +
            std::to_string(c.highest));
    for (const std::uint32_t command : commands) c.highest = std::max(c.highest, command);
  }

  // The room is full: the newcomer at `address` takes the place of a POST
  // past its grace, of the address holding most such, only where that
  // address still holds at least what the newcomer's will.
  bool TakeBackFor(const std::string& address) {
    std::map<std::string, std::size_t> holding;
    for (const auto& p : posts_)
      if (!p->ended && !p->reclaimed) ++holding[p->child->address];
    std::shared_ptr<Post> victim;
    for (const auto& p : posts_) {
      if (p->ended || p->reclaimed || now < p->start + p->grace) continue;
      const std::size_t held = holding[p->child->address];
      const std::size_t newcomer = address.empty() ? 1 : holding[address] + 1;
      if (held < newcomer) continue;
      if (!victim || held > holding[victim->child->address] ||
          (held == holding[victim->child->address] && p->start + p->grace < victim->start + victim->grace))
        victim = p;
    }
    if (!victim) return false;
    victim->reclaimed = true;
    // Its place is the newcomer's from now: counted as ended here.
    End(*victim);
    return true;
  }

  void End(Post& p) {
    if (p.ended) return;
    p.ended = true;
    std::erase_if(posts_, [&](const std::shared_ptr<Post>& held) { return held.get() == &p; });
  }

  const RelayNotificationLimits limits_;
  const std::uint64_t places_;
  std::vector<std::unique_ptr<SimChild>> children_;
  std::vector<std::shared_ptr<Post>> posts_;
  Event stepped_;
};

// One generated history: its children and what happens to them.
struct History {
  std::uint64_t places = 0;
  std::int64_t newsFor = 60 * Second;
};

void RunHistory(std::uint32_t seed, std::vector<std::string>& report, Simulation::Counts& all) {
  std::mt19937 random(seed);
  const auto between = [&](std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
  };
  const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };

  testsupport::ScratchDirectory folder;
  std::unique_ptr<RelayRegistrationList> list = notifytest::OpenRegistrationList(folder.Path(), OwnID);
  RelayNotificationLimits limits;
  // Two quick places, one for children on their word, the rest slow.
  limits.childPlaces = static_cast<std::uint64_t>(between(4, 9));
  Simulation sim(limits, limits.childPlaces);
  std::uint64_t nextID = 100;
  const auto add = [&](Kind kind, std::int64_t answerTime, const std::string& address) {
    SimChild c;
    c.id = nextID++;
    c.address = address;
    c.kind = kind;
    c.answerTime = answerTime;
    c.restarts = kind != Kind::Claimed && chance(0.35);
    // Most are registered from the start; some register for the first time
    // later on.
    c.registerAt = chance(0.25) ? between(0, 30 * Second) : 0;
    if (kind == Kind::Claimed) {
      c.registerEvery = 2 * Second;
    } else if (chance(0.3)) {
      c.registerEvery = between(3, 20) * Second;  // repeats its word
    }
    c.downAt = between(5, 20) * Second;
    sim.AddChild(c);
  };
  const std::int64_t quick = between(1, 2), slow = between(4, 12), claimed = between(0, 4);
  for (std::int64_t i = 0; i < quick; ++i) add(Kind::Quick, between(5, 80) * Millisecond, "10.5.0." + std::to_string(i + 1));
  for (std::int64_t i = 0; i < slow; ++i) {
    const std::int64_t answer = chance(0.2) ? between(12, 25) * Second : between(1'500, 8'000) * Millisecond;
    add(Kind::Slow, answer, "10.6.0." + std::to_string(i + 1));
  }
  for (std::int64_t i = 0; i < claimed; ++i) add(Kind::Claimed, 0, ClaimingAddress);

  RelayNotificationQueue queue(*list, ClientRegisterSettings(), sim, nullptr, [&] { return sim.now; }, limits);
  list->SetWatcher(&queue);
  struct Unwatch {
    RelayRegistrationList& list;
    ~Unwatch() { list.SetWatcher(nullptr); }
  } unwatch{*list};
  Event stop;
  const auto registerChild = [&](SimChild& c) {
    notifytest::RegisterComputer(*list, c.id, 0, c.address, "", true);
    c.registered = true;
  };

  const std::int64_t start = sim.now;
  const std::int64_t newsUntil = start + 60 * Second;
  const std::int64_t endBy = newsUntil + 5 * 60 * Second;
  std::uint32_t command = 0;
  std::int64_t nextNews = start;
  constexpr std::int64_t Tick = 50 * Millisecond;
  for (; sim.now < endBy; sim.now += Tick) {
    const std::int64_t t = sim.now - start;
    const bool newsTime = sim.now < newsUntil;
    // The children come and go, and register.
    for (const auto& owned : sim.Children()) {
      SimChild& c = *owned;
      if (!c.registered && t >= c.registerAt) {
        registerChild(c);
        c.registerAgainAt = t + c.registerEvery;
      } else if (c.registered && c.registerEvery != 0 && t >= c.registerAgainAt && !c.down) {
        registerChild(c);
        c.registerAgainAt = t + c.registerEvery;
      }
      if (c.restarts && newsTime && !c.down && t >= c.downAt) {
        sim.GoDown(c);
        c.upAt = t + between(2, 6) * Second;
      } else if (c.down && (t >= c.upAt || !newsTime)) {
        c.down = false;
        c.downAt = t + between(8, 20) * Second;
        registerChild(c);  // a restarted relay registers again
      }
    }
    if (newsTime && sim.now >= nextNews) {
      nextNews += Second;
      for (const auto& owned : sim.Children()) {
        SimChild& c = *owned;
        if (!c.registered || !chance(0.8)) continue;
        ++command;
        c.sent.insert(command);
        queue.AddForwardedMessage({{RelayNotificationTarget::ChildRelay, c.id}}, [&] {
          ForwardedClientMessage m;
          m.message.command = command;
          m.dest = c.id + DestOffset;
          return m;
        }());
      }
    }
    sim.OtherWorkEnds();
    if (newsTime && chance(0.04)) sim.OtherWorkArrives(between(300, 3'000) * Millisecond);

    // The relay's notifiers, timer and watch, until nothing more moves.
    for (int pass = 0; pass < 8; ++pass) {
      (void)queue.WakeDueTargets();
      queue.RunRelayNotifier(stop);
      sim.Stepped().Reset();
      queue.RunAnswerWatch(sim.Stepped());
      if (!queue.WorkEvent().Wait(0)) break;
    }

    const std::size_t slowHeld = sim.SlowWithinGrace();
    if (slowHeld > limits.childPlaces - limits.quickPlaces)
      sim.Fault(std::to_string(slowHeld) + " POSTs of children not known to answer quickly hold places within their "
                "grace, of " + std::to_string(limits.childPlaces) + " with " + std::to_string(limits.quickPlaces) +
                " kept for quick children");
    if (!newsTime && queue.HeldSize().entries == 0) break;
  }

  all.posts += sim.counts.posts;
  all.answered += sim.counts.answered;
  all.takenBack += sim.counts.takenBack;
  all.letGo += sim.counts.letGo;
  all.timedOut += sim.counts.timedOut;
  all.refused += sim.counts.refused;
  all.roomFull += sim.counts.roomFull;
  for (const auto& owned : sim.Children()) {
    const SimChild& c = *owned;
    if (c.kind == Kind::Claimed) continue;
    std::size_t missing = 0;
    for (const std::uint32_t sent : c.sent) missing += c.taken.count(sent) == 0;
    if (missing != 0)
      sim.Fault("child " + std::to_string(c.id) + " never got " + std::to_string(missing) + " of its " +
                std::to_string(c.sent.size()) + " messages");
  }
  if (!sim.faults.empty()) {
    std::ostringstream line;
    line << "history " << seed << " (" << limits.childPlaces << " places, " << quick << " quick, " << slow
         << " slow, " << claimed << " claimed):";
    for (const auto& owned : sim.Children()) {
      const SimChild& c = *owned;
      line << "\n    child " << c.id << ": " << (c.kind == Kind::Quick ? "quick" : c.kind == Kind::Slow ? "slow" : "claimed")
           << ", answers in " << c.answerTime / Millisecond << " ms" << (c.restarts ? ", restarts" : "")
           << (c.registerAt != 0 ? ", registers late" : "") << (c.registerEvery != 0 ? ", registers again and again" : "");
    }
    for (const std::string& fault : sim.faults) line << "\n  " << fault;
    report.push_back(line.str());
  }
}

TEST(RelayNotificationHistories, PlacesFollowAnswersAndEachMessageGoesOnceInOrder) {
  std::vector<std::string> report;
  Simulation::Counts counts;
  constexpr std::uint32_t Histories = 60;
  for (std::uint32_t seed = 1; seed <= Histories; ++seed) RunHistory(seed, report, counts);
  std::printf("[ figures  ] %u histories: %zu POSTs, %zu answered, %zu taken back past their grace, %zu let go as "
              "their child restarted, %zu held to the answer wait, %zu found their child down, %zu starts refused "
              "for a full room\n",
              Histories, counts.posts, counts.answered, counts.takenBack, counts.letGo, counts.timedOut, counts.refused,
              counts.roomFull);
  std::string all;
  for (std::size_t i = 0; i < report.size() && i < 5; ++i) all += report[i] + "\n";
  EXPECT_TRUE(report.empty()) << report.size() << " of " << Histories << " histories broke a rule:\n" << all;
}

}  // namespace

}  // namespace relay_notification_histories_test

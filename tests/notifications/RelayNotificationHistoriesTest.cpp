// Generated histories of child relays through the relay's notification
// queue and the policy it asks for places, on a clock the test moves and on
// one thread: children that answer at once, in seconds or in half a minute;
// children that restart (every connection to them refused for a few
// seconds, the POST they held cut) and register again; new children
// registering for the first time; children registering again and again;
// and up to five hostile addresses, each registering computers that claim
// to be relays, every two seconds or once, each computer doing one thing on
// purpose and changing now and then: never answering, holding the TLS
// handshake 1 to 9.5 s and closing, closing in the handshake, refusing, or
// answering at once for a while and then holding each handshake just under
// a second, or taking each request and closing it unanswered after 5 s.
// Other work takes places back now and then; and always more children than
// places. The relay's transfers are played by the test: a POST holds a place
// until its child answers, it fails, or its place is taken back.
//
// After each step of each history the test asserts what must always hold:
// - no POST is given less place time than its child's answers give (twice
//   its slowest recent answer or taken-back POST, at least the floor; the
//   answer wait for a child no answer is known of; a second only after a
//   POST held to the answer wait unanswered): whatever the child said of
//   itself, it is not taken back while it may still be working on its
//   answer;
// - POSTs of children not quick by their answers, within their place time,
//   never hold the places kept for the quick ones;
// - no address holds more than its share of the places while an honest
//   child of another address waits for one: one more than that child's
//   address holds, of the places that child could take;
// - an honest child quick by its answers, a new child relay and one that
//   came back after it was found down and registered again each have their
//   turn within a round: the slowest honest child's answer time and the
//   time other work holds a place;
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
// A message for a child names the computer below it: the child's ID plus this.
constexpr std::uint64_t DestOffset = 100'000;
// In a child's answers: a POST that held something and got no answer.
constexpr std::int64_t NoAnswer = -1;
// How long other work holds a place at most.
constexpr std::int64_t OtherWorkHolds = 3 * Second;

enum class Kind { Quick, Slow, Hostile };

// What a hostile computer does with the POSTs it gets.
enum class Behaviour {
  Never,             // takes the request, never answers
  HoldHandshake,     // takes the connection, holds its handshake `hold` and closes it
  CloseInHandshake,  // closes the connection in the handshake at once
  Refuse,            // nobody listens
  QuickThenHold,     // answers at once until `switchAt`, then as HoldHandshake
  QuickThenCut,      // answers at once until `switchAt`, then takes each request and closes it after 5 s
};
const char* NameOf(Behaviour b) {
  switch (b) {
    case Behaviour::Never: return "never answers";
    case Behaviour::HoldHandshake: return "holds the handshake";
    case Behaviour::CloseInHandshake: return "closes in the handshake";
    case Behaviour::Refuse: return "refuses";
    case Behaviour::QuickThenHold: return "answers at once, then holds the handshake";
    case Behaviour::QuickThenCut: return "answers at once, then cuts each request after 5 s";
  }
  return "";
}

enum class Outcome { None, Answered, TakenBack, Held, TimedOut, FoundDown };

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
  // A hostile computer's ways, and when it changes them.
  Behaviour behaviour = Behaviour::Never;
  std::int64_t hold = 0;
  std::int64_t switchAt = 0;
  std::int64_t changeAt = 0;
  // The commands the relay's news carried for it, and those it took, in the
  // order it took them.
  std::set<std::uint32_t> sent;
  std::set<std::uint32_t> taken;
  std::uint32_t highest = 0;
  // Its POSTs as the relay saw them end: its last four answers (NoAnswer for
  // a POST that held something unanswered), the longest wait of a POST
  // taken back since its last answer, whether a POST got no answer since,
  // whether its last was held to the answer wait, how its last ended.
  std::vector<std::int64_t> answers;
  std::int64_t lostAfter = 0;
  bool unanswered = false;
  bool timedOut = false;
  Outcome last = Outcome::None;
  // Its POST in flight; it registered again after a POST found it down.
  bool inFlight = false;
  bool cameBack = false;
  // Since when it has waited for a place with news and nothing in flight,
  // not paused after a failure (-1: not waiting).
  std::int64_t waitingSince = -1;
};

void Record(SimChild& c, Outcome outcome, std::int64_t took = 0) {
  const auto push = [&](std::int64_t answer) {
    c.answers.push_back(answer);
    if (c.answers.size() > ChildAnswers::Kept) c.answers.erase(c.answers.begin());
  };
  switch (outcome) {
    case Outcome::Answered:
      push(took);
      c.lostAfter = 0;
      c.unanswered = c.timedOut = false;
      break;
    case Outcome::TakenBack:
      push(NoAnswer);
      c.lostAfter = std::max(c.lostAfter, took);
      c.unanswered = true;
      c.timedOut = false;
      break;
    case Outcome::Held:
    case Outcome::TimedOut:
      push(NoAnswer);
      c.unanswered = true;
      c.timedOut = outcome == Outcome::TimedOut;
      break;
    case Outcome::FoundDown: c.timedOut = false; break;
    case Outcome::None: break;
  }
  c.last = outcome;
}

// The place time a child's answers give its next POST.
std::int64_t AnswersGive(const SimChild& c, const RelayNotificationLimits& l) {
  if (c.timedOut) return std::min(l.silentPlaceGrace, l.answerWait);
  std::int64_t slowest = c.lostAfter;
  bool known = c.lostAfter != 0;
  for (const std::int64_t took : c.answers) {
    if (took == NoAnswer) continue;
    slowest = std::max(slowest, took);
    known = true;
  }
  if (!known) return l.answerWait;
  slowest = std::min(slowest, l.answerWait);
  return std::min(l.answerWait, std::max(l.placeGraceFloor, 2 * slowest));
}

// Whether its answers say it answers within a second: no POST went
// unanswered since its last answer, and at most one of its last four POSTs
// (never all) was slower or got none.
bool AnswersQuickly(const SimChild& c, const RelayNotificationLimits& l) {
  if (c.unanswered || c.answers.empty()) return false;
  const auto slow = std::count_if(c.answers.begin(), c.answers.end(),
                                  [&](std::int64_t t) { return t == NoAnswer || t > l.quickAnswer; });
  return slow <= 1 && static_cast<std::size_t>(slow) < c.answers.size();
}

struct Post {
  SimChild* child = nullptr;
  std::int64_t start = 0;
  std::int64_t grace = 0;
  std::int64_t inactivity = 0;
  bool quick = false;  // its child answered quickly by its answers then
  // How its child treats it: answers after `answerIn`, or holds the
  // handshake `hold` and closes (closes at once with 0), or takes the
  // request and closes it after `cutAfter`, or never answers.
  enum class Mode { Answer, Handshake, Cut, Never } mode = Mode::Answer;
  std::int64_t answerIn = 0;
  std::int64_t hold = 0;
  bool reclaimed = false;
  bool cut = false;
  bool ended = false;
  bool outcomeKnown = false;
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
    std::size_t posts = 0, answered = 0, takenBack = 0, takenBackByPolicy = 0, held = 0, timedOut = 0,
                foundDown = 0, roomFull = 0, shareChecks = 0, turnsTimed = 0;
  };
  Counts counts;
  // Places held by other work (a stranger's registration forwarded to the
  // parent, this machine's own), each until its time.
  std::vector<std::int64_t> otherWork;
  // When the room was last full for a child's POST.
  std::int64_t roomFullAt = -1;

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

  // POSTs within their place time, by address: of children not quick by
  // their answers, and in all.
  std::map<std::string, std::size_t> SlowWithinTimeByAddress() const {
    std::map<std::string, std::size_t> held;
    for (const auto& p : posts_)
      if (!p->quick && !p->ended && now < p->start + p->grace) ++held[p->child->address];
    return held;
  }
  std::map<std::string, std::size_t> HeldByAddress() const {
    std::map<std::string, std::size_t> held;
    for (const auto& p : posts_)
      if (!p->ended) ++held[p->child->address];
    return held;
  }
  std::size_t SlowWithinTime() const {
    std::size_t n = 0;
    for (const auto& [address, held] : SlowWithinTimeByAddress()) n += held;
    return n;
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
    if (c.inFlight) Fault("child " + std::to_string(c.id) + " has two POSTs at once");
    const std::int64_t due = AnswersGive(c, limits_);
    if (options.waitsOnGrace < due) {
      std::ostringstream line;
      line << "child " << c.id << "'s POST keeps its place " << options.waitsOnGrace / Millisecond
           << " ms, its answers give " << due / Millisecond << " ms";
      Fault(line.str());
    }
    if (Held() >= places_ && !TakeBackFor(c.address)) {
      ++counts.roomFull;
      roomFullAt = now;
      throw TransferRoomFull(std::string("No transfer could start: the room is full"));
    }
    const Behaviour behaviour = c.kind != Kind::Hostile ? Behaviour::Never : c.behaviour;
    const bool quickPhase = (behaviour == Behaviour::QuickThenHold || behaviour == Behaviour::QuickThenCut) &&
                            now < c.switchAt;
    if (c.down || behaviour == Behaviour::Refuse) {
      // Nobody listening.
      ++counts.foundDown;
      Record(c, Outcome::FoundDown);
      throw curl::Error(7, "Failed to connect: Connection refused");
    }
    auto post = std::make_shared<Post>();
    post->child = &c;
    post->start = now;
    post->grace = options.waitsOnGrace;
    post->inactivity = options.inactivityTimeout;
    post->quick = AnswersQuickly(c, limits_);
    post->highestBefore = c.highest;
    if (c.kind != Kind::Hostile || quickPhase) {
      post->answerIn = c.kind == Kind::Hostile ? 10 * Millisecond : c.answerTime;
    } else if (behaviour == Behaviour::HoldHandshake || behaviour == Behaviour::QuickThenHold) {
      post->mode = Post::Mode::Handshake;
      post->hold = c.hold;
    } else if (behaviour == Behaviour::CloseInHandshake) {
      post->mode = Post::Mode::Handshake;
      post->hold = 0;
    } else if (behaviour == Behaviour::QuickThenCut) {
      post->mode = Post::Mode::Cut;
      post->hold = 5 * Second;
    } else {
      post->mode = Post::Mode::Never;
    }
    for (const ForwardedClientMessage& m : news.forwarded) post->commands.push_back(m.message.command);
    if (post->mode != Post::Mode::Handshake) Take(c, post->commands);
    c.inFlight = true;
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
    ~Exchange() override {
      Post& p = *post_;
      if (!p.outcomeKnown) {
        // The queue dropped it unanswered: its place was given to another
        // child.
        ++sim_.counts.takenBack;
        ++sim_.counts.takenBackByPolicy;
        Record(*p.child, Outcome::TakenBack, sim_.now - p.start);
      }
      p.child->inFlight = false;
      sim_.End(p);
    }
    bool Step(std::span<const pollfd>) override {
      sim_.stepped_.Signal();
      Post& p = *post_;
      SimChild& c = *p.child;
      const std::int64_t waited = sim_.now - p.start;
      const auto fail = [&](Outcome outcome, std::int32_t code, const char* message) {
        p.outcomeKnown = true;
        Record(c, outcome, waited);
        throw curl::Error(code, message);
      };
      if (p.reclaimed) {
        ++sim_.counts.takenBack;
        p.outcomeKnown = true;
        Record(c, Outcome::TakenBack, waited);
        throw TransferReclaimed(std::string("The transfer's place was taken back"));
      }
      if (p.cut) {
        ++sim_.counts.held;
        fail(Outcome::Held, 52, "Empty reply from server");
      }
      switch (p.mode) {
        case Post::Mode::Answer:
          if (waited < p.answerIn) break;
          Record(c, Outcome::Answered, p.answerIn);
          p.outcomeKnown = true;
          ++sim_.counts.answered;
          return true;
        case Post::Mode::Handshake:
          if (waited < p.hold) break;
          // Let go at once, the child was down for the relay's purposes;
          // held, it held the place for nothing.
          if (p.hold == 0) {
            ++sim_.counts.foundDown;
            fail(Outcome::FoundDown, 35, "SSL connect error");
          }
          ++sim_.counts.held;
          fail(Outcome::Held, 35, "SSL connect error");
          break;
        case Post::Mode::Cut:
          if (waited < p.hold) break;
          ++sim_.counts.held;
          fail(Outcome::Held, 52, "Empty reply from server");
          break;
        case Post::Mode::Never: break;
      }
      if (waited >= p.inactivity) {
        ++sim_.counts.timedOut;
        fail(Outcome::TimedOut, 28, "Operation timed out with 0 bytes received");
      }
      return false;
    }
    std::uint32_t Status() override { return 200; }
    std::int64_t AnswerTook() const override { return post_->answerIn; }
    std::int64_t SinceRequestWentOut() const override {
      return post_->mode == Post::Mode::Handshake ? -1 : sim_.now - post_->start;
    }
    std::int64_t ConnectTook() const override { return 100; }
    std::int64_t ConnectionStood() const override { return sim_.now - post_->start; }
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
    if (c.kind == Kind::Hostile) return;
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
    std::map<std::string, std::size_t> holding = HeldByAddress();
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

void RunHistory(std::uint32_t seed, std::vector<std::string>& report, Simulation::Counts& all) {
  std::mt19937 random(seed);
  const auto between = [&](std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
  };
  const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };

  testsupport::ScratchDirectory folder;
  std::unique_ptr<RelayRegistrationList> list = notifytest::OpenRegistrationList(folder.Path(), OwnID);
  RelayNotificationLimits limits;
  // Two quick places, one for children with a word turn, the rest slow.
  limits.childPlaces = static_cast<std::uint64_t>(between(8, 14));
  Simulation sim(limits, limits.childPlaces);
  std::uint64_t nextID = 100;
  std::int64_t slowestHonest = 0;
  const auto chooseBehaviour = [&](SimChild& c, std::int64_t t) {
    c.behaviour = static_cast<Behaviour>(between(0, 5));
    const std::int64_t holds[] = {1 * Second, 4 * Second, 8 * Second, 9'500 * Millisecond};
    const std::int64_t quickHolds[] = {200 * Millisecond, 500 * Millisecond, 800 * Millisecond, 950 * Millisecond};
    c.hold = c.behaviour == Behaviour::QuickThenHold ? quickHolds[between(0, 3)] : holds[between(0, 3)];
    c.switchAt = sim.now + between(5, 20) * Second;
    c.changeAt = t + between(10, 40) * Second;
  };
  const auto add = [&](Kind kind, std::int64_t answerTime, const std::string& address) {
    SimChild c;
    c.id = nextID++;
    c.address = address;
    c.kind = kind;
    c.answerTime = answerTime;
    c.restarts = kind != Kind::Hostile && chance(0.35);
    // Most are registered from the start; some register for the first time
    // later on.
    c.registerAt = chance(0.25) ? between(0, 30 * Second) : 0;
    if (kind == Kind::Hostile) {
      c.registerEvery = chance(0.7) ? 2 * Second : 0;
      chooseBehaviour(c, 0);
    } else if (chance(0.3)) {
      c.registerEvery = between(3, 20) * Second;  // repeats its word
    }
    c.downAt = between(5, 20) * Second;
    if (kind != Kind::Hostile) slowestHonest = std::max(slowestHonest, answerTime);
    sim.AddChild(c);
  };
  const std::int64_t quick = between(1, 2), slow = between(4, 12), hostileAddresses = between(0, 5);
  for (std::int64_t i = 0; i < quick; ++i) add(Kind::Quick, between(5, 80) * Millisecond, "10.5.0." + std::to_string(i + 1));
  for (std::int64_t i = 0; i < slow; ++i) {
    const std::int64_t answer = chance(0.2) ? between(12, 25) * Second : between(1'500, 8'000) * Millisecond;
    add(Kind::Slow, answer, "10.6.0." + std::to_string(i + 1));
  }
  std::int64_t hostile = 0;
  for (std::int64_t a = 0; a < hostileAddresses; ++a) {
    const std::int64_t computers = between(1, 4);
    for (std::int64_t i = 0; i < computers; ++i, ++hostile) add(Kind::Hostile, 0, "10.9.0." + std::to_string(a + 1));
  }
  // A round of the turns: the slowest honest child's answer, and other
  // work's hold of the place it would take.
  const std::int64_t round = slowestHonest + OtherWorkHolds + Second;

  RelayNotificationQueue queue(*list, ClientRegisterSettings(), sim, nullptr, [&] { return sim.now; }, limits);
  list->SetWatcher(&queue);
  struct Unwatch {
    RelayRegistrationList& list;
    ~Unwatch() { list.SetWatcher(nullptr); }
  } unwatch{*list};
  Event stop;
  const auto registerChild = [&](SimChild& c) {
    // Back after its POST found it down, a child's word earns its turn.
    if (c.kind != Kind::Hostile && c.last == Outcome::FoundDown) c.cameBack = true;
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
    // The children come and go, and register; hostile computers change
    // their ways now and then.
    for (const auto& owned : sim.Children()) {
      SimChild& c = *owned;
      if (c.kind == Kind::Hostile && t >= c.changeAt) chooseBehaviour(c, t);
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
        if (!c.registered || !chance(c.kind == Kind::Hostile ? 1.0 : 0.8)) continue;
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

    const std::size_t slowHeld = sim.SlowWithinTime();
    if (slowHeld > limits.childPlaces - limits.quickPlaces)
      sim.Fault(std::to_string(slowHeld) + " POSTs of children not known to answer quickly hold places within their "
                "grace, of " + std::to_string(limits.childPlaces) + " with " + std::to_string(limits.quickPlaces) +
                " kept for quick children");

    // Who waits for a place now: an honest child, up and registered, with
    // news it has not got, nothing in flight, and no pause after a failure.
    // Other work that held the room lately leaves the turns to wait for it.
    const bool roomFree = sim.otherWork.empty() && (sim.roomFullAt < 0 || sim.now - sim.roomFullAt > 2 * Second);
    const std::map<std::string, std::size_t> slowByAddress = sim.SlowWithinTimeByAddress();
    for (const auto& owned : sim.Children()) {
      SimChild& c = *owned;
      if (c.kind == Kind::Hostile) continue;
      const bool news = std::any_of(c.sent.begin(), c.sent.end(),
                                    [&](std::uint32_t m) { return c.taken.count(m) == 0; });
      const bool unpaused = c.last == Outcome::None || c.last == Outcome::Answered || c.cameBack;
      const bool waiting = c.registered && !c.down && news && !c.inFlight && unpaused;
      if (!waiting) {
        c.waitingSince = -1;
        if (c.inFlight) c.cameBack = false;
        continue;
      }
      if (c.waitingSince < 0) c.waitingSince = sim.now;
      // Its address holds none: no other address holds two places this
      // child could take.
      if (roomFree && !AnswersQuickly(c, limits)) {
        ++sim.counts.shareChecks;
        for (const auto& [address, held] : slowByAddress) {
          if (address == c.address || held <= 1) continue;
          sim.Fault(address + " holds " + std::to_string(held) + " slow places while child " + std::to_string(c.id) +
                    " at " + c.address + " waits");
        }
      }
      const bool timed = AnswersQuickly(c, limits) || c.last == Outcome::None || c.cameBack;
      if (timed && sim.now - c.waitingSince > round) {
        ++sim.counts.turnsTimed;
        sim.Fault("child " + std::to_string(c.id) + (c.last == Outcome::None ? " (new)" : c.cameBack ? " (back)" : " (quick)") +
                  " has waited " + std::to_string((sim.now - c.waitingSince) / Millisecond) +
                  " ms for its turn, past a round of " + std::to_string(round / Millisecond) + " ms");
        c.waitingSince = sim.now;  // one fault a round
      }
    }
    if (!newsTime && queue.HeldSize().entries == 0) break;
  }

  all.posts += sim.counts.posts;
  all.answered += sim.counts.answered;
  all.takenBack += sim.counts.takenBack;
  all.takenBackByPolicy += sim.counts.takenBackByPolicy;
  all.held += sim.counts.held;
  all.timedOut += sim.counts.timedOut;
  all.foundDown += sim.counts.foundDown;
  all.roomFull += sim.counts.roomFull;
  all.shareChecks += sim.counts.shareChecks;
  for (const auto& owned : sim.Children()) {
    const SimChild& c = *owned;
    if (c.kind == Kind::Hostile) continue;
    std::size_t missing = 0;
    for (const std::uint32_t sent : c.sent) missing += c.taken.count(sent) == 0;
    if (missing != 0)
      sim.Fault("child " + std::to_string(c.id) + " never got " + std::to_string(missing) + " of its " +
                std::to_string(c.sent.size()) + " messages");
  }
  if (!sim.faults.empty()) {
    std::ostringstream line;
    line << "history " << seed << " (" << limits.childPlaces << " places, " << quick << " quick, " << slow
         << " slow, " << hostile << " hostile computers at " << hostileAddresses << " addresses):";
    for (const auto& owned : sim.Children()) {
      const SimChild& c = *owned;
      line << "\n    child " << c.id << " at " << c.address << ": "
           << (c.kind == Kind::Quick  ? "quick"
               : c.kind == Kind::Slow ? "slow"
                                      : std::string("hostile, ") + NameOf(c.behaviour) + " at the end")
           << (c.kind != Kind::Hostile ? ", answers in " + std::to_string(c.answerTime / Millisecond) + " ms" : "")
           << (c.restarts ? ", restarts" : "") << (c.registerAt != 0 ? ", registers late" : "")
           << (c.registerEvery != 0 ? ", registers again and again" : "");
    }
    for (const std::string& fault : sim.faults) line << "\n  " << fault;
    report.push_back(line.str());
  }
}

TEST(RelayNotificationHistories, PlacesArePartedByAddressFollowAnswersAndEachMessageGoesOnceInOrder) {
  std::vector<std::string> report;
  Simulation::Counts counts;
  constexpr std::uint32_t Histories = 60;
  for (std::uint32_t seed = 1; seed <= Histories; ++seed) RunHistory(seed, report, counts);
  std::printf("[ figures  ] %u histories: %zu POSTs, %zu answered, %zu taken back (%zu by the children's places' "
              "own rule), %zu held unanswered, %zu held to the answer wait, %zu found their child down, %zu starts "
              "refused for a full room, %zu steps checked an honest child's share\n",
              Histories, counts.posts, counts.answered, counts.takenBack, counts.takenBackByPolicy, counts.held,
              counts.timedOut, counts.foundDown, counts.roomFull, counts.shareChecks);
  std::string all;
  for (std::size_t i = 0; i < report.size() && i < 5; ++i) all += report[i] + "\n";
  EXPECT_TRUE(report.empty()) << report.size() << " of " << Histories << " histories broke a rule:\n" << all;
}

}  // namespace

}  // namespace relay_notification_histories_test

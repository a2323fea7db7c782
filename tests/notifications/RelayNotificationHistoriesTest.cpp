// Generated histories of child relays through the relay's notification
// queue and the policy it asks for places, on a clock the test moves and on
// one thread: children that answer at once, in seconds or in half a minute;
// children that restart (every connection to them refused for a few
// seconds, the POST they held cut) and register again; new children
// registering for the first time; children registering again and again;
// parts shared by honest children: up to twenty computers one listener at
// one IPv4 address answers for, up to twenty relays at their own IPv6
// addresses of one /64; up to five hostile addresses, each registering
// computers that claim to be relays, every two seconds or once, each
// computer doing one thing on purpose and changing now and then: never
// answering, holding the TLS handshake 1 to 9.5 s and closing, closing in
// the handshake, refusing, or answering at once for a while and then
// holding each handshake just under a second, or taking each request and
// closing it unanswered after 5 s; and in some histories a relay keeping few
// children's answers, with up to five hostile addresses registering several
// times as many computers as it keeps (never answering, holding handshakes,
// refusing), so that their own flood pushes their computers' answers out and
// they look never heard from again. Other work takes places back now and
// then; and always more children than places. The relay's transfers are
// played by the test: a POST holds a place until its child answers, it
// fails, or its place is taken back.
//
// After each step of each history the test asserts what must always hold:
// - no POST is given less place time than its child's answers give (twice
//   its slowest recent answer or taken-back POST, at least the floor; the
//   answer wait for a child no answer is known of; a second only after a
//   POST held to the answer wait unanswered): whatever the child said of
//   itself, it is not taken back while it may still be working on its
//   answer;
// - no POST is taken back, by the policy or by the relay's transfers,
//   within the place time its child's answers earned (one of its last four
//   POSTs answered, none held unanswered since its last answer);
// - POSTs of children not quick by their answers, within their place time,
//   never hold the places kept for the quick ones;
// - while an honest child waits for a place, no other part holds, longer
//   than the turns take to look again, a slow POST within its place time
//   that earned none while holding two more places than the child's part
//   (an IPv4 address; an IPv6 /64, but an IPv6 address that answered since
//   the last POST held unanswered in its /64 is a part of its own);
// - an honest child that waits, not paused after a failure of its own (a
//   take-back is none), is not left beside a free slow place longer than
//   that;
// - an honest child quick by its answers has its turn within a round,
//   whatever records the others have; so have a new child relay and one
//   that came back after it was found down and registered again, where no
//   honest child shares its part; a round is the slowest honest child's
//   answer time and the time other work holds a place;
// - a child that answers gets each message once (again only after a POST
//   taken back before it earned place time) and in order, and at the end
//   every message.
#include "notifications/RelayNotificationQueue.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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
constexpr std::int64_t Tick = 50 * Millisecond;
constexpr std::uint64_t OwnID = 1;
// A message for a child names the computer below it: the child's ID plus this.
constexpr std::uint64_t DestOffset = 100'000;
// In a child's answers: a POST that held something and got no answer.
constexpr std::int64_t NoAnswer = -1;
// How long other work holds a place at most.
constexpr std::int64_t OtherWorkHolds = 3 * Second;
// The honest parts that others share.
const std::string SharedIPv4 = "10.7.0.1";
const std::string SharedIPv6Prefix = "fd00:7::";

// Honest children answer in seconds (Slow, Shared) or at once (Quick); a
// Shared child's part is shared with other honest children.
enum class Kind { Quick, Slow, Shared, Hostile };

// What a hostile computer does with the POSTs it gets. A flooding address's
// computers only do the first four: they never answer.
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

// The rules the histories hold; each fault is told under one.
enum class Rule { PlaceTime, EarnedTime, QuickPlaces, Share, FreePlace, Turn, Messages, Count };
const char* NameOf(Rule r) {
  switch (r) {
    case Rule::PlaceTime: return "place time as answers give";
    case Rule::EarnedTime: return "no take-back within earned time";
    case Rule::QuickPlaces: return "quick places";
    case Rule::Share: return "share";
    case Rule::FreePlace: return "no wait beside a free place";
    case Rule::Turn: return "turn within a round";
    case Rule::Messages: return "messages once, in order, all";
    case Rule::Count: break;
  }
  return "";
}
constexpr std::size_t Rules = static_cast<std::size_t>(Rule::Count);

// One child as the test plays it, with what it got and what the relay could
// learn of it from its POSTs.
struct SimChild {
  std::uint64_t id = 0;
  std::string address;
  Kind kind = Kind::Slow;
  // A hostile computer of an address registering more computers than the
  // relay keeps answers of: what its answers gave is not what the relay
  // still knows of it.
  bool flood = false;
  std::int64_t answerTime = 0;
  bool registered = false;
  std::int64_t registerAt = 0;  // first registration
  std::int64_t registerAgainAt = 0;
  std::int64_t registerEvery = 0;  // 0: registers only when it comes back
  bool down = false;
  // A hostile computer's ways, and when it changes them.
  Behaviour behaviour = Behaviour::Never;
  std::int64_t hold = 0;
  std::int64_t switchAt = 0;
  std::int64_t changeAt = 0;
  // The commands the relay's news carried for it, and those it took, in the
  // order it took them; those of bodies whose POSTs were taken back before
  // they earned place time, which the relay may send again.
  std::set<std::uint32_t> sent;
  std::set<std::uint32_t> taken;
  std::uint32_t highest = 0;
  std::set<std::uint32_t> mayRepeat;
  // Its POSTs as the relay saw them end: its last four answers (NoAnswer for
  // a POST that held something unanswered or was taken back), the longest
  // wait of a POST taken back since its last answer, whether a POST got no
  // answer since, whether one held something unanswered since, whether its
  // last was held to the answer wait, how its last ended.
  std::vector<std::int64_t> answers;
  std::int64_t lostAfter = 0;
  bool unanswered = false;
  bool heldSinceAnswer = false;
  bool timedOut = false;
  Outcome last = Outcome::None;
  // Its POST in flight; it registered again after a POST found it down.
  bool inFlight = false;
  bool cameBack = false;
  // Since when it has waited for a place with news and nothing in flight,
  // not paused after a failure (-1: not waiting); since when a slow place
  // was free all the while, and since when another part held more than its
  // share.
  std::int64_t waitingSince = -1;
  std::int64_t placeFreeSince = -1;
  std::int64_t unfairSince = -1;
  // Its part as its last POST ended: it may wait for its next in that
  // part still, though an IPv6 address's part changes as another of its /64
  // holds a POST unanswered.
  std::string partAfterPost;

  bool Honest() const { return kind != Kind::Hostile; }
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
      c.unanswered = c.heldSinceAnswer = c.timedOut = false;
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
      c.unanswered = c.heldSinceAnswer = true;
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

// The place time its answers earned its next POST, which nothing takes
// back: where one of its last four POSTs was answered and none held
// something unanswered since its last answer (a take-back or a refusal
// undoes nothing). 0: none earned.
std::int64_t Earned(const SimChild& c, const RelayNotificationLimits& l) {
  const bool answered = std::any_of(c.answers.begin(), c.answers.end(), [](std::int64_t t) { return t != NoAnswer; });
  return answered && !c.heldSinceAnswer ? AnswersGive(c, l) : 0;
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

bool IsIPv6(const std::string& address) { return address.find(':') != std::string::npos; }

// The /64 of an IPv6 address, as text.
std::string Slash64(const std::string& address) {
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) throw std::logic_error("not IPv6: " + address);
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return std::string(text) + "/64";
}

struct Post {
  SimChild* child = nullptr;
  std::int64_t start = 0;
  std::int64_t grace = 0;
  std::int64_t inactivity = 0;
  bool quick = false;       // its child answered quickly by its answers then
  std::int64_t earned = 0;  // the place time its child's answers had earned then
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
  std::vector<std::uint32_t> repeated;  // of those, what an earlier body that was taken back carried
  std::uint32_t highestBefore = 0;
  // The parts its child was in as its last POST ended and as this one
  // started: the relay counts it in one of them.
  std::set<std::string> parts;

  bool WithinTime(std::int64_t now) const { return now < start + grace; }
};

// Plays the relay's transfers and the children behind them.
class Simulation : public HTTPRequester {
 public:
  Simulation(const RelayNotificationLimits& limits, std::uint64_t places) : limits_(limits), places_(places) {}

  std::int64_t now = 1'000'000'000;
  // The faults, the first twenty told, and how many under each rule.
  std::vector<std::string> faults;
  std::array<std::size_t, Rules> broken{};
  // What the histories went through, to show they reach every case.
  struct Counts {
    std::size_t posts = 0, answered = 0, takenBack = 0, takenBackByPolicy = 0, takenBackShared = 0,
                takenBackSharedByPolicy = 0, held = 0, timedOut = 0, foundDown = 0, roomFull = 0, shareChecks = 0,
                freePlaceWaits = 0, earnedPosts = 0, floodRegistrations = 0;
    Counts& operator+=(const Counts& c) {
      posts += c.posts;
      answered += c.answered;
      takenBack += c.takenBack;
      takenBackByPolicy += c.takenBackByPolicy;
      takenBackShared += c.takenBackShared;
      takenBackSharedByPolicy += c.takenBackSharedByPolicy;
      held += c.held;
      timedOut += c.timedOut;
      foundDown += c.foundDown;
      roomFull += c.roomFull;
      shareChecks += c.shareChecks;
      freePlaceWaits += c.freePlaceWaits;
      earnedPosts += c.earnedPosts;
      floodRegistrations += c.floodRegistrations;
      return *this;
    }
  };
  Counts counts;
  // Places held by other work (a stranger's registration forwarded to the
  // parent, this machine's own), each until its time.
  std::vector<std::int64_t> otherWork;
  // When the room was last full for a child's POST.
  std::int64_t roomFullAt = -1;
  // A round of the turns: the slowest honest child's answer, and other
  // work's hold of the place it would take.
  std::int64_t round = 0;
  // Honest children share parts in this history.
  bool sharedParts = false;

  void AddChild(SimChild child) {
    child.partAfterPost = PartOf(child.address);
    children_.push_back(std::make_unique<SimChild>(std::move(child)));
  }
  std::vector<std::unique_ptr<SimChild>>& Children() { return children_; }

  void Fault(Rule rule, const std::string& what) {
    ++broken[static_cast<std::size_t>(rule)];
    if (faults.size() < 20)
      faults.push_back("at " + std::to_string((now - 1'000'000'000) / Millisecond) + " ms [" + NameOf(rule) +
                       "]: " + what);
  }

  std::size_t Held() const { return posts_.size() + otherWork.size(); }

  // Other work wants a place: it takes one that is free, or one past its
  // grace (of the address holding most such, the one stalled longest).
  void OtherWorkArrives(std::int64_t holdFor) {
    if (Held() < places_ || TakeBackFor("")) otherWork.push_back(now + holdFor);
  }
  void OtherWorkEnds() { std::erase_if(otherWork, [&](std::int64_t until) { return until <= now; }); }

  // A child goes down: the POST it holds is cut, and what that body
  // carried is lost with the process (it had not acted on it), but for what
  // a body taken back before carried: that may come yet again.
  void GoDown(SimChild& c) {
    c.down = true;
    for (const std::shared_ptr<Post>& p : posts_) {
      if (p->child != &c || p->ended) continue;
      p->cut = true;
      for (const std::uint32_t command : p->commands) c.taken.erase(command);
      for (const std::uint32_t command : p->repeated) c.taken.insert(command);
      c.mayRepeat.insert(p->repeated.begin(), p->repeated.end());
      c.highest = p->highestBefore;
    }
  }

  // The part a child's POSTs count in: its IPv4 address; its IPv6 address's
  // /64, but the address itself where a computer answered there since a
  // POST to that /64 last held something unanswered (a listener of its own).
  std::string PartOf(const std::string& address) const {
    if (!IsIPv6(address)) return address;
    const std::string net = Slash64(address);
    const auto answered = answeredAt_.find(address);
    const auto held = heldAt_.find(net);
    if (answered != answeredAt_.end() && (held == heldAt_.end() || answered->second > held->second)) return address;
    return net;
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
    if (c.inFlight) Fault(Rule::Messages, "child " + std::to_string(c.id) + " has two POSTs at once");
    // A flooding address's computers lose their answers to the relay's
    // bound on what it keeps: it may know less of them than this.
    const std::int64_t due = AnswersGive(c, limits_);
    if (options.waitsOnGrace < due && !c.flood) {
      std::ostringstream line;
      line << "child " << c.id << "'s POST keeps its place " << options.waitsOnGrace / Millisecond
           << " ms, its answers give " << due / Millisecond << " ms";
      Fault(Rule::PlaceTime, line.str());
    }
    if (Held() >= places_ && !TakeBackFor(c.address)) {
      ++counts.roomFull;
      roomFullAt = now;
      throw TransferRoomFull(std::string("No transfer could start: the room is full"));
    }
    const Behaviour behaviour = c.Honest() ? Behaviour::Never : c.behaviour;
    const bool quickPhase = (behaviour == Behaviour::QuickThenHold || behaviour == Behaviour::QuickThenCut) &&
                            now < c.switchAt;
    if (c.down || behaviour == Behaviour::Refuse) {
      // Nobody listening.
      ++counts.foundDown;
      Ended(c, Outcome::FoundDown);
      throw curl::Error(7, "Failed to connect: Connection refused");
    }
    auto post = std::make_shared<Post>();
    post->child = &c;
    post->start = now;
    post->grace = options.waitsOnGrace;
    post->inactivity = options.inactivityTimeout;
    post->quick = AnswersQuickly(c, limits_);
    post->earned = Earned(c, limits_);
    counts.earnedPosts += post->earned != 0;
    post->highestBefore = c.highest;
    post->parts = {PartOf(c.address), c.partAfterPost};
    if (c.Honest() || quickPhase) {
      post->answerIn = c.Honest() ? c.answerTime : 10 * Millisecond;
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
    if (post->mode != Post::Mode::Handshake) Take(c, *post);
    c.inFlight = true;
    posts_.push_back(post);
    ++counts.posts;
    return std::make_unique<Exchange>(*this, post);
  }

  // Steps of the queue's watch end with its one pass over its exchanges.
  Event& Stepped() { return stepped_; }

  // What must hold after each step.
  void CheckStep() {
    CheckQuickPlaces();
    // Who waits for a place now: an honest child, up and registered, with
    // news it has not got, nothing in flight, and no pause after a failure
    // of its own (a take-back is none). Other work that held the room lately
    // leaves the turns to wait for it.
    const bool roomFree = otherWork.empty() && (roomFullAt < 0 || now - roomFullAt > 2 * Second);
    const std::map<std::string, PartHolding> parts = HoldingByPart();
    const bool slowPlaceFree = roomFree && SlowPlaceFree();
    for (const auto& owned : children_) {
      SimChild& c = *owned;
      if (!c.Honest()) continue;
      const bool news = c.taken.size() < c.sent.size();  // it takes only what was sent to it
      const bool unpaused = c.last == Outcome::None || c.last == Outcome::Answered ||
                            c.last == Outcome::TakenBack || c.cameBack;
      if (!(c.registered && !c.down && news && !c.inFlight && unpaused)) {
        c.waitingSince = c.placeFreeSince = c.unfairSince = -1;
        if (c.inFlight) c.cameBack = false;
        continue;
      }
      if (c.waitingSince < 0) c.waitingSince = now;
      CheckShare(c, parts, roomFree && !AnswersQuickly(c, limits_));
      CheckFreePlace(c, slowPlaceFree);
      CheckTurn(c);
    }
  }

  // At the end every honest child has every message.
  void CheckAllTaken() {
    for (const auto& owned : children_) {
      const SimChild& c = *owned;
      if (!c.Honest()) continue;
      std::size_t missing = 0;
      for (const std::uint32_t sent : c.sent) missing += c.taken.count(sent) == 0;
      if (missing != 0)
        Fault(Rule::Messages, "child " + std::to_string(c.id) + " never got " + std::to_string(missing) + " of its " +
                                  std::to_string(c.sent.size()) + " messages");
    }
  }

 private:
  class Exchange : public StartedExchange {
   public:
    Exchange(Simulation& sim, std::shared_ptr<Post> post) : sim_(sim), post_(std::move(post)) {}
    ~Exchange() override {
      Post& p = *post_;
      if (!p.outcomeKnown) {
        // The queue dropped it unanswered: its place was given to another
        // child (or the transfers took it back first).
        if (!p.reclaimed) sim_.TakenBack(p, true);
        sim_.Ended(*p.child, Outcome::TakenBack, sim_.now - p.start);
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
        sim_.Ended(c, outcome, waited);
        throw curl::Error(code, message);
      };
      if (p.reclaimed) {
        p.outcomeKnown = true;
        sim_.Ended(c, Outcome::TakenBack, waited);
        throw TransferReclaimed(std::string("The transfer's place was taken back"));
      }
      if (p.cut) {
        ++sim_.counts.held;
        fail(Outcome::Held, 52, "Empty reply from server");
      }
      switch (p.mode) {
        case Post::Mode::Answer:
          if (waited < p.answerIn) break;
          sim_.Ended(c, Outcome::Answered, p.answerIn);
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

  // What a part holds: its POSTs, those within their place time, and
  // whether a slow one of those earned no place time. A POST whose child's
  // part changed (as it waited, or since its start) may count in any of
  // those parts: it counts in each as held, and as within its time in none.
  struct PartHolding {
    std::size_t held = 0;
    std::size_t withinTime = 0;
    bool unearnedSlow = false;
  };
  std::map<std::string, PartHolding> HoldingByPart() const {
    std::map<std::string, PartHolding> parts;
    for (const auto& p : posts_) {
      std::set<std::string> in = p->parts;
      in.insert(PartOf(p->child->address));
      for (const std::string& part : in) ++parts[part].held;
      if (in.size() != 1 || !p->WithinTime(now)) continue;
      PartHolding& part = parts[*in.begin()];
      ++part.withinTime;
      if (!p->quick && p->earned == 0) part.unearnedSlow = true;
    }
    return parts;
  }

  // POSTs of children not quick by their answers, within their place time,
  // never hold the places kept for the quick ones.
  void CheckQuickPlaces() {
    std::size_t slowHeld = 0;
    for (const auto& p : posts_) slowHeld += !p->quick && p->WithinTime(now);
    if (slowHeld > limits_.childPlaces - limits_.quickPlaces)
      Fault(Rule::QuickPlaces, std::to_string(slowHeld) + " POSTs of children not known to answer quickly hold places "
                               "within their grace, of " + std::to_string(limits_.childPlaces) + " with " +
                               std::to_string(limits_.quickPlaces) + " kept for quick children");
  }

  // While an honest child not quick waits with the room free, no other part
  // holds a slow POST within its place time that earned none while holding
  // two more places than the child's part (the one it was in as its last
  // POST ended, or the one it is in now): that POST's place is the waiting
  // child's. A part's POSTs that earned their time are its own, however
  // many.
  void CheckShare(SimChild& c, const std::map<std::string, PartHolding>& parts, bool checked) {
    if (!checked) {
      c.unfairSince = -1;
      return;
    }
    ++counts.shareChecks;
    const std::string own = PartOf(c.address);
    std::size_t ownHeld = 0;
    for (const std::string& part : {own, c.partAfterPost})
      if (const auto found = parts.find(part); found != parts.end()) ownHeld = std::max(ownHeld, found->second.held);
    const auto unfair = std::find_if(parts.begin(), parts.end(), [&](const auto& entry) {
      const auto& [part, holding] = entry;
      return part != own && part != c.partAfterPost && holding.unearnedSlow && holding.withinTime >= ownHeld + 2;
    });
    if (!Lasts(unfair != parts.end(), c.unfairSince)) return;
    Fault(Rule::Share, unfair->first + " holds " + std::to_string(unfair->second.withinTime) + " places within their "
                       "time, one that earned none, while child " + std::to_string(c.id) + " of " + own + " holding " +
                       std::to_string(ownHeld) + " waits");
  }

  // Whether what a check found has lasted longer than the turns take to
  // look again, since `since` (-1: it did not hold); one fault a recheck.
  bool Lasts(bool found, std::int64_t& since) const {
    if (!found) {
      since = -1;
      return false;
    }
    if (since < 0) since = now;
    if (now - since <= limits_.turnRecheck) return false;
    since = now;
    return true;
  }

  // Whether a child not quick would surely find a place now: the room has
  // one, and fewer POSTs than the slow places are within the place time the
  // relay counts (to its step's slack, a tick at most).
  bool SlowPlaceFree() const {
    if (posts_.size() >= places_) return false;
    std::size_t within = 0;
    for (const auto& p : posts_) within += now < p->start + p->grace + Tick;
    return within + limits_.quickPlaces + limits_.wordPlaces < limits_.childPlaces;
  }

  // A child that waits, not paused after a failure of its own, is not left
  // beside a free slow place longer than the turns take to look again.
  void CheckFreePlace(SimChild& c, bool slowPlaceFree) {
    counts.freePlaceWaits += slowPlaceFree;
    if (!Lasts(slowPlaceFree, c.placeFreeSince)) return;
    Fault(Rule::FreePlace, "child " + std::to_string(c.id) + " at " + c.address +
                               (c.last == Outcome::TakenBack ? ", its last POST taken back," : "") +
                               " has waited beside a free slow place for over " +
                               std::to_string(limits_.turnRecheck / Millisecond) + " ms");
  }

  // An honest child quick by its answers has its turn within a round; so
  // has one new or back, where every honest child is alone at its address
  // (else the word turns of a wave of children sharing parts go first).
  void CheckTurn(SimChild& c) {
    const bool timed = AnswersQuickly(c, limits_) || (!sharedParts && (c.last == Outcome::None || c.cameBack));
    if (!timed || now - c.waitingSince <= round) return;
    Fault(Rule::Turn, "child " + std::to_string(c.id) +
                          (c.last == Outcome::None ? " (new)" : c.cameBack ? " (back)" : " (quick)") + " has waited " +
                          std::to_string((now - c.waitingSince) / Millisecond) + " ms for its turn, past a round of " +
                          std::to_string(round / Millisecond) + " ms");
    c.waitingSince = now;  // one fault a round
  }

  // A POST ended as the relay sees it: the child's answers, and the marks
  // that say which IPv6 addresses are parts of their own.
  void Ended(SimChild& c, Outcome outcome, std::int64_t took = 0) {
    Record(c, outcome, took);
    if (IsIPv6(c.address)) {
      if (outcome == Outcome::Answered) answeredAt_[c.address] = ++marks_;
      if (outcome == Outcome::Held || outcome == Outcome::TimedOut) heldAt_[Slash64(c.address)] = ++marks_;
    }
    c.partAfterPost = PartOf(c.address);
  }

  // The POST's place was taken back now, by the policy or by the relay's
  // transfers: never within the place time its child's answers earned.
  // Taken back before that, the child has its body and may get it again.
  void TakenBack(Post& p, bool byPolicy) {
    SimChild& c = *p.child;
    ++counts.takenBack;
    counts.takenBackByPolicy += byPolicy;
    counts.takenBackShared += c.kind == Kind::Shared;
    counts.takenBackSharedByPolicy += c.kind == Kind::Shared && byPolicy;
    if (now < p.start + p.earned) {
      Fault(Rule::EarnedTime, "child " + std::to_string(c.id) + " at " + c.address + ": its POST taken back by " +
                                  (byPolicy ? "the policy" : "the transfers") + " after " +
                                  std::to_string((now - p.start) / Millisecond) + " ms, within the " +
                                  std::to_string(p.earned / Millisecond) + " ms its answers earned");
    } else {
      // What it still has of the body (none, where it went down meanwhile).
      for (const std::uint32_t command : p.commands)
        if (c.taken.count(command) != 0) c.mayRepeat.insert(command);
    }
  }

  static std::string HostOf(const std::string& url) {
    const std::size_t begin = url.find("://") + 3;
    // An IPv6 host is written in brackets.
    if (url[begin] == '[') return url.substr(begin + 1, url.find(']', begin) - begin - 1);
    return url.substr(begin, url.find(':', begin) - begin);
  }

  // Each child's messages name a computer below it: its own ID and the
  // offset the test adds.
  SimChild& ChildOf(std::uint64_t dest) {
    for (const auto& c : children_)
      if (c->id + DestOffset == dest) return *c;
    throw std::logic_error("no child for " + std::to_string(dest));
  }

  // The child takes the body: each message once, in order; again only what
  // a POST taken back before it earned place time carried.
  void Take(SimChild& c, Post& p) {
    if (!c.Honest()) return;
    std::uint32_t lowest = UINT32_MAX;
    for (const std::uint32_t command : p.commands) {
      if (c.mayRepeat.erase(command) != 0) {
        p.repeated.push_back(command);
        continue;
      }
      lowest = std::min(lowest, command);
      if (!c.taken.insert(command).second)
        Fault(Rule::Messages, "child " + std::to_string(c.id) + " got message " + std::to_string(command) + " twice");
    }
    if (lowest != UINT32_MAX && lowest < c.highest)
      Fault(Rule::Messages, "child " + std::to_string(c.id) + " got message " + std::to_string(lowest) + " after " +
                                std::to_string(c.highest));
    for (const std::uint32_t command : p.commands) c.highest = std::max(c.highest, command);
  }

  // The room is full: the newcomer at `address` takes the place of a POST
  // past its grace, of the address holding most such, only where that
  // address still holds at least what the newcomer's will.
  bool TakeBackFor(const std::string& address) {
    std::map<std::string, std::size_t> holding;
    for (const auto& p : posts_) ++holding[p->child->address];
    std::shared_ptr<Post> victim;
    for (const auto& p : posts_) {
      if (p->reclaimed || p->WithinTime(now)) continue;
      const std::size_t held = holding[p->child->address];
      const std::size_t newcomer = address.empty() ? 1 : holding[address] + 1;
      if (held < newcomer) continue;
      if (!victim || held > holding[victim->child->address] ||
          (held == holding[victim->child->address] && p->start + p->grace < victim->start + victim->grace))
        victim = p;
    }
    if (!victim) return false;
    victim->reclaimed = true;
    TakenBack(*victim, false);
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
  // When an IPv6 address last answered, when a POST to a /64 last held
  // something unanswered, on one count.
  std::map<std::string, std::uint64_t> answeredAt_;
  std::map<std::string, std::uint64_t> heldAt_;
  std::uint64_t marks_ = 0;
};

// What listens at an address for honest children: it restarts now and
// then, and every child it answers for is down with it.
struct Listener {
  std::vector<SimChild*> children;
  bool restarts = false;
  bool down = false;
  std::int64_t downAt = 0;
  std::int64_t upAt = 0;
};

// What a history is made of, for its report.
struct Shape {
  std::uint64_t places = 0;
  std::int64_t quick = 0, slow = 0, sharedIPv4 = 0, sharedIPv6 = 0, hostile = 0, hostileAddresses = 0, flooding = 0,
               floodAddresses = 0;
  std::size_t answerRecords = 0;
};

struct Totals {
  Simulation::Counts counts;
  std::size_t histories = 0, floodHistories = 0, sharedHistories = 0, policyTakeBackHistories = 0,
              reclaimHistories = 0, sharedTakeBackHistories = 0;
  // The seeds of the histories breaking each rule.
  std::array<std::vector<std::uint32_t>, Rules> broken;

  void Add(std::uint32_t seed, const Simulation& sim, const Shape& shape) {
    const Simulation::Counts& c = sim.counts;
    counts += c;
    ++histories;
    floodHistories += shape.floodAddresses != 0;
    sharedHistories += shape.sharedIPv4 + shape.sharedIPv6 != 0;
    policyTakeBackHistories += c.takenBackByPolicy != 0;
    reclaimHistories += c.takenBack != c.takenBackByPolicy;
    sharedTakeBackHistories += c.takenBackShared != 0;
    for (std::size_t r = 0; r < Rules; ++r)
      if (sim.broken[r] != 0) broken[r].push_back(seed);
  }
};

std::string Describe(std::uint32_t seed, const Shape& shape, Simulation& sim) {
  std::ostringstream line;
  line << "history " << seed << " (" << shape.places << " places, " << shape.quick << " quick, " << shape.slow
       << " slow, " << shape.sharedIPv4 << " at " << SharedIPv4 << ", " << shape.sharedIPv6 << " in "
       << SharedIPv6Prefix << "/64, " << shape.hostile << " hostile computers at " << shape.hostileAddresses
       << " addresses, " << shape.flooding << " flooding at " << shape.floodAddresses << " addresses, answers of "
       << shape.answerRecords << " kept):";
  std::map<std::string, std::size_t> flooders;
  for (const auto& owned : sim.Children()) {
    const SimChild& c = *owned;
    if (c.flood) {
      ++flooders[c.address];
      continue;
    }
    line << "\n    child " << c.id << " at " << c.address << ": "
         << (c.kind == Kind::Quick    ? "quick"
             : c.kind == Kind::Slow   ? "slow"
             : c.kind == Kind::Shared ? "shared part"
                                      : std::string("hostile, ") + NameOf(c.behaviour) + " at the end")
         << (c.Honest() ? ", answers in " + std::to_string(c.answerTime / Millisecond) + " ms" : "")
         << (c.registerAt != 0 ? ", registers late" : "")
         << (c.registerEvery != 0 ? ", registers again and again" : "");
  }
  for (const auto& [address, computers] : flooders)
    line << "\n    " << address << ": " << computers << " computers registering as relays, never answering";
  line << "\n  faults under each rule:";
  for (std::size_t r = 0; r < Rules; ++r)
    if (sim.broken[r] != 0) line << " " << NameOf(static_cast<Rule>(r)) << " " << sim.broken[r] << ";";
  for (const std::string& fault : sim.faults) line << "\n  " << fault;
  return line.str();
}

// The seeded draws a history is made of.
class Draw {
 public:
  explicit Draw(std::uint32_t seed) : random_(seed) {}
  std::int64_t Between(std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random_);
  }
  bool Chance(double p) { return std::bernoulli_distribution(p)(random_); }
  // An answer in seconds; one in a slow child's range.
  std::int64_t SecondsAnswer() { return Between(1'500, 8'000) * Millisecond; }
  std::int64_t SlowAnswer() { return Chance(0.2) ? Between(12, 25) * Second : SecondsAnswer(); }

 private:
  std::mt19937 random_;
};

// A hostile computer takes up new ways at `t` into the history.
void ChooseBehaviour(SimChild& c, Draw& draw, std::int64_t now, std::int64_t t) {
  c.behaviour = static_cast<Behaviour>(draw.Between(0, c.flood ? 3 : 5));
  const std::int64_t holds[] = {1 * Second, 4 * Second, 8 * Second, 9'500 * Millisecond};
  const std::int64_t quickHolds[] = {200 * Millisecond, 500 * Millisecond, 800 * Millisecond, 950 * Millisecond};
  c.hold = c.behaviour == Behaviour::QuickThenHold ? quickHolds[draw.Between(0, 3)] : holds[draw.Between(0, 3)];
  c.switchAt = now + draw.Between(5, 20) * Second;
  c.changeAt = t + draw.Between(10, 40) * Second;
}

// The children of a history of `shape`, and where addresses flood the
// answers the relay keeps, how many it keeps.
std::vector<SimChild> Cast(Draw& draw, Shape& shape, RelayNotificationLimits& limits) {
  std::vector<SimChild> children;
  std::uint64_t nextID = 100;
  const auto add = [&](Kind kind, std::int64_t answerTime, const std::string& address) -> SimChild& {
    SimChild c;
    c.id = nextID++;
    c.address = address;
    c.kind = kind;
    c.answerTime = answerTime;
    // Most are registered from the start; some register for the first time
    // later on.
    c.registerAt = draw.Chance(0.25) ? draw.Between(0, 30 * Second) : 0;
    if (kind == Kind::Hostile) {
      c.registerEvery = draw.Chance(0.7) ? 2 * Second : 0;
    } else if (draw.Chance(0.3)) {
      c.registerEvery = draw.Between(3, 20) * Second;  // repeats its word
    }
    children.push_back(c);
    return children.back();
  };
  for (std::int64_t i = 0; i < shape.quick; ++i)
    add(Kind::Quick, draw.Between(5, 80) * Millisecond, "10.5.0." + std::to_string(i + 1));
  for (std::int64_t i = 0; i < shape.slow; ++i) add(Kind::Slow, draw.SlowAnswer(), "10.6.0." + std::to_string(i + 1));
  // One listener answers for every computer at the shared IPv4 address.
  const std::int64_t sharedAnswer = draw.SecondsAnswer();
  for (std::int64_t i = 0; i < shape.sharedIPv4; ++i) add(Kind::Shared, sharedAnswer, SharedIPv4);
  for (std::int64_t i = 0; i < shape.sharedIPv6; ++i) {
    char host[8];
    std::snprintf(host, sizeof host, "%x", static_cast<unsigned>(i + 1));
    add(Kind::Shared, draw.SecondsAnswer(), SharedIPv6Prefix + host);
  }
  for (std::int64_t a = 0; a < shape.hostileAddresses; ++a) {
    const std::int64_t computers = draw.Between(1, 4);
    for (std::int64_t i = 0; i < computers; ++i, ++shape.hostile)
      add(Kind::Hostile, 0, "10.9.0." + std::to_string(a + 1));
  }
  if (shape.floodAddresses != 0) {
    // Room for the answers of every computer but the flooders', and for
    // each flooding address more than the largest other part holds: so the
    // flood pushes out its own computers' answers only, and several times
    // over.
    const auto largest = static_cast<std::size_t>(std::max<std::int64_t>({shape.sharedIPv4, shape.sharedIPv6, 4}));
    limits.answerRecords = children.size();
    for (std::int64_t a = 0; a < shape.floodAddresses; ++a)
      limits.answerRecords += largest + static_cast<std::size_t>(draw.Between(3, 10));
    const std::int64_t perAddress =
        draw.Between(2, 4) * static_cast<std::int64_t>(limits.answerRecords) / shape.floodAddresses;
    for (std::int64_t a = 0; a < shape.floodAddresses; ++a) {
      const std::int64_t every = draw.Chance(0.7) ? 2 * Second : 0;
      for (std::int64_t i = 0; i < perAddress; ++i, ++shape.flooding) {
        SimChild& c = add(Kind::Hostile, 0, "10.8.0." + std::to_string(a + 1));
        c.flood = true;
        c.registerEvery = every;
      }
    }
  }
  shape.answerRecords = limits.answerRecords;
  return children;
}

void RunHistory(std::uint32_t seed, std::vector<std::string>& report, Totals& all) {
  Draw draw(seed);
  testsupport::ScratchDirectory folder;
  std::unique_ptr<RelayRegistrationList> list = notifytest::OpenRegistrationList(folder.Path(), OwnID);
  Shape shape;
  RelayNotificationLimits limits;
  // Two quick places, one for children with a word turn, the rest slow.
  limits.childPlaces = static_cast<std::uint64_t>(draw.Between(8, 14));
  shape.places = limits.childPlaces;
  shape.quick = draw.Between(1, 2);
  shape.slow = draw.Between(4, 12);
  shape.hostileAddresses = draw.Between(0, 5);
  shape.sharedIPv4 = draw.Chance(0.5) ? draw.Between(2, 20) : 0;
  shape.sharedIPv6 = draw.Chance(0.5) ? draw.Between(2, 20) : 0;
  shape.floodAddresses = draw.Chance(0.4) ? draw.Between(1, 5) : 0;
  std::vector<SimChild> children = Cast(draw, shape, limits);
  std::int64_t slowestHonest = 0;
  for (const SimChild& c : children)
    if (c.Honest()) slowestHonest = std::max(slowestHonest, c.answerTime);

  Simulation sim(limits, limits.childPlaces);
  sim.round = slowestHonest + OtherWorkHolds + Second;
  sim.sharedParts = shape.sharedIPv4 + shape.sharedIPv6 != 0;
  for (SimChild& c : children) {
    if (c.kind == Kind::Hostile) ChooseBehaviour(c, draw, sim.now, 0);
    sim.AddChild(std::move(c));
  }
  std::map<std::string, Listener> listeners;
  for (const auto& owned : sim.Children())
    if (owned->Honest()) listeners[owned->address].children.push_back(owned.get());
  for (auto& [address, listener] : listeners) {
    listener.restarts = draw.Chance(0.35);
    listener.downAt = draw.Between(5, 20) * Second;
  }

  RelayNotificationQueue queue(*list, ClientRegisterSettings(), sim, nullptr, [&] { return sim.now; }, limits);
  list->SetWatcher(&queue);
  struct Unwatch {
    RelayRegistrationList& list;
    ~Unwatch() { list.SetWatcher(nullptr); }
  } unwatch{*list};
  Event stop;
  const auto registerChild = [&](SimChild& c) {
    // Back after its POST found it down, a child's word earns its turn.
    if (c.Honest() && c.last == Outcome::FoundDown) c.cameBack = true;
    sim.counts.floodRegistrations += c.flood;
    notifytest::RegisterComputer(*list, c.id, 0, c.address, "", true);
    c.registered = true;
  };

  const std::int64_t start = sim.now;
  const std::int64_t newsUntil = start + 60 * Second;
  const std::int64_t endBy = newsUntil + 5 * 60 * Second;
  std::uint32_t command = 0;
  std::int64_t nextNews = start;
  for (; sim.now < endBy; sim.now += Tick) {
    const std::int64_t t = sim.now - start;
    const bool newsTime = sim.now < newsUntil;
    // The listeners restart now and then: the POSTs they held are cut, and
    // each child registers again as it comes back.
    for (auto& [address, listener] : listeners) {
      if (listener.restarts && newsTime && !listener.down && t >= listener.downAt) {
        listener.down = true;
        listener.upAt = t + draw.Between(2, 6) * Second;
        for (SimChild* c : listener.children) sim.GoDown(*c);
      } else if (listener.down && (t >= listener.upAt || !newsTime)) {
        listener.down = false;
        listener.downAt = t + draw.Between(8, 20) * Second;
        for (SimChild* c : listener.children) {
          c->down = false;
          registerChild(*c);
        }
      }
    }
    // The children register; hostile computers change their ways now and
    // then.
    for (const auto& owned : sim.Children()) {
      SimChild& c = *owned;
      if (c.kind == Kind::Hostile && t >= c.changeAt) ChooseBehaviour(c, draw, sim.now, t);
      if (!c.registered && t >= c.registerAt) {
        registerChild(c);
        c.registerAgainAt = t + c.registerEvery;
      } else if (c.registered && c.registerEvery != 0 && t >= c.registerAgainAt && !c.down) {
        registerChild(c);
        c.registerAgainAt = t + c.registerEvery;
      }
    }
    if (newsTime && sim.now >= nextNews) {
      nextNews += Second;
      for (const auto& owned : sim.Children()) {
        SimChild& c = *owned;
        if (!c.registered || !draw.Chance(c.Honest() ? 0.8 : 1.0)) continue;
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
    if (newsTime && draw.Chance(0.04)) sim.OtherWorkArrives(draw.Between(300, 3'000) * Millisecond);

    // The relay's notifiers, timer and watch, until nothing more moves.
    for (int pass = 0; pass < 8; ++pass) {
      (void)queue.WakeDueTargets();
      queue.RunRelayNotifier(stop);
      sim.Stepped().Reset();
      queue.RunAnswerWatch(sim.Stepped());
      if (!queue.WorkEvent().Wait(0)) break;
    }
    sim.CheckStep();
    if (!newsTime && queue.HeldSize().entries == 0) break;
  }
  sim.CheckAllTaken();
  all.Add(seed, sim, shape);
  if (!sim.faults.empty()) report.push_back(Describe(seed, shape, sim));
}

TEST(RelayNotificationHistories, PlacesArePartedByAddressFollowAnswersAndEachMessageGoesOnceInOrder) {
  std::vector<std::string> report;
  Totals all;
  constexpr std::uint32_t Histories = 60;
  for (std::uint32_t seed = 1; seed <= Histories; ++seed) RunHistory(seed, report, all);
  const Simulation::Counts& c = all.counts;
  std::printf("[ figures  ] %zu histories: %zu POSTs (%zu of children whose answers earned their place time), %zu "
              "answered, %zu taken back (%zu by the children's places' own rule, in %zu histories, %zu by the "
              "transfers, in %zu; %zu of children of shared parts, in %zu, %zu of those by the rule), %zu held "
              "unanswered, %zu held to the answer wait, %zu found their child down, %zu starts refused for a full "
              "room, %zu steps checked an honest child's share, %zu found it beside a free slow place; %zu histories "
              "with shared parts; %zu flooding the answers kept, with %zu registrations\n",
              all.histories, c.posts, c.earnedPosts, c.answered, c.takenBack, c.takenBackByPolicy,
              all.policyTakeBackHistories, c.takenBack - c.takenBackByPolicy, all.reclaimHistories, c.takenBackShared,
              all.sharedTakeBackHistories, c.takenBackSharedByPolicy, c.held, c.timedOut, c.foundDown, c.roomFull,
              c.shareChecks, c.freePlaceWaits, all.sharedHistories, all.floodHistories, c.floodRegistrations);
  std::string broken;
  for (std::size_t r = 0; r < Rules; ++r) {
    if (all.broken[r].empty()) continue;
    broken += std::string("\n  ") + NameOf(static_cast<Rule>(r)) + ": " + std::to_string(all.broken[r].size()) + " (";
    for (const std::uint32_t seed : all.broken[r])
      broken += (seed == all.broken[r].front() ? "" : " ") + std::to_string(seed);
    broken += ")";
  }
  std::string first;
  for (std::size_t i = 0; i < report.size() && i < 5; ++i) first += report[i] + "\n";
  EXPECT_TRUE(report.empty()) << report.size() << " of " << Histories << " histories broke a rule; histories breaking "
                              << "each:" << broken << "\n" << first;
}

}  // namespace

}  // namespace relay_notification_histories_test

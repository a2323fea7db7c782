// The turns of a parent relay's news for its child relays when the children
// outnumber the relays' part of its transfers, on the real VLTRelay: a
// parent P at a small open-file limit, more late children than that part
// (machines that take P's POSTs and answer each only seconds after it came,
// as on slow links), so that some of them always wait for a place, and one
// real child relay R among them, which answers at once, behind a link the
// test can slow, with a client whose datagrams tell when R got its news.
// P has heard from each late child before (past its own start, when no
// child has been heard yet). While R's news is timed, the late children's
// POSTs hold every slow place and the late children hold their answers
// until the test lets them go: a slow place is freed then only by P itself
// taking back a late child's POST whose place time has passed, P's own count
// of the late children's round. Each of R's news goes at its turn, before P
// has taken back any of them, never after the late children's round:
// - one of R's answers is slow: R is stopped for a second and a half as
//   P's POST reaches it, or its link holds the request and the answer that
//   long. Its answers before and after all come at once; that one slow
//   answer may not put its later news behind the late children waiting for
//   places. A parent that takes it for a slow child for its next four POSTs
//   sends each of them only after a round of the late children;
// - R registers at P for the first time: its first news goes at the next
//   turn. A parent that takes a child it has not heard from for a slow one
//   sends it after a round;
// - R restarts while news for it comes (P's POSTs to it fail) and
//   registers again: the news waiting for it goes at the next turn. A
//   parent that takes a child whose POSTs failed for a slow one sends it
//   after a round;
// - computers from one address register at P as relays, each with a client
//   below it so that news comes for them, and register again every two
//   seconds; their listeners take P's handshakes and never answer. A
//   registration is the computer's own word, not an answer: it earns one
//   turn at most, and registering again earns nothing. R's news goes at its
//   turn beside them. A parent that takes each registration for an answer
//   keeps their POSTs' places for the whole answer wait, the places left to
//   children that answer quickly among them, and R's news waits for a late
//   child's answer to free one;
// - computers at five addresses of their own register at P as relays, many
//   from each, again every two seconds; their listeners take P's
//   connections and hold each handshake for seconds before closing it,
//   never answering. P parts the children's places by the address a child
//   is reached at: while late children wait, those five addresses hold a
//   place each at most (and the place kept for children on their word),
//   and R, registering among them for the first time, has its first news
//   within the longest the test's children hold a place. A parent that
//   gives such computers a turn at each registration lets them hold nearly
//   every slow place, and the new child waits behind them;
// - computers at five addresses answer P's POSTs at once for a while, then
//   hold each handshake for most of a second and close it, registering
//   again every two seconds. Only an answer makes a child quick: once P
//   has met the switch at each address, R's news goes at its turn beside
//   them. A parent that keeps them quick because their handshakes were let
//   go within a quick answer's time takes them at the quick turns before
//   R, and R's news waits past the late children's round;
// - computers at five addresses register at P as relays, two thousand at
//   each: more than P keeps answer records of, so that their own
//   registrations push some of their computers' records out, and P knows
//   those no more than children it never heard from. Their listeners hold
//   each handshake for seconds, and news waits for every one of them. R's
//   news goes at its turn beside them. A parent that gives a quick child
//   no turn while a child nobody has heard from, whose news waited before
//   the quick child's last turn, still waits, gives R none: those
//   computers wait at addresses holding places, behind the late children
//   at addresses holding none, for as long as late children wait;
// - some late children restart again and again while news for every child
//   keeps coming: each goes down (P's POST in flight is cut, and P's next
//   connections are closed before the handshake) until a POST of P's has
//   found it down, comes back and registers again at P. Each late child
//   gets each message once and in order, the restarting ones too (what
//   came while one was down, once it is back), and R's news goes at its
//   turn beside them. A parent that keeps a restarted child's POST its
//   place only for the second of a child that does not answer, though its
//   answers say it takes seconds, takes it back for a newcomer while the
//   child works on its answer, and sends it the same messages again, after
//   newer ones.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HTTPExchange.h"
#include "LateChildren.h"
#include "ProcessSupport.h"
#include "RelayProcess.h"
#include "RelayStatusAtParent.h"
#include "RelayTree.h"
#include "foundation/net/FairShares.h"
#include "notifications/NotificationTestSupport.h"
#include "notifications/RelayNotificationQueue.h"
#include "platform/net/OpenFileLimit.h"

namespace child_turns_end_to_end_test {

namespace {

using namespace relaytest;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Computer IDs: the stand-in top gives each registration the ID its Body
// names.
constexpr std::uint64_t kParentID = 9101;
constexpr std::uint64_t kChildID = 7100;  // R
constexpr std::uint64_t kClientID = 4801;  // R's client
constexpr std::uint64_t kFirstLateID = 7200;
// P as a small service starts it: 256 open files give it 17 transfers, 15
// of them the relays' part, 12 of those for children not known to answer
// quickly (one more for a child quick on its word only). Two dozen late
// children fill the 12 and leave 12 waiting.
constexpr std::uint64_t kOpenFiles = 256;
constexpr std::size_t kLateChildren = 24;
// The late children's answer time when the test does not hold their
// answers: slow (past the second within which a child answers quickly), and
// short, to keep the test short. P keeps such a child's POST its place for
// the five seconds it keeps any place at least: while the test holds their
// answers, the late POSTs that fill the slow places keep them that long
// from their start, and only then may P take one back (the late children's
// round as P counts it).
constexpr milliseconds kLateAnswer{1500};
// Their answer time in the test of R registering again after a restart:
// P keeps each of their POSTs its place twice that, eight seconds from its
// start, time enough for P to fill the slow places with them and for R's
// registration to pass through R and its news to follow.
constexpr milliseconds kLateAnswerBesideARestart{4000};
// The restarting children's test times R's news only where no late answer
// is due within this: a round of the late children takes their answer
// time. Generous for a loaded machine (R itself answers in tens of
// milliseconds).
constexpr milliseconds kTurnWithin{2000};
// R's one slow answer: slower than the second within which a child answers
// quickly, by half.
constexpr milliseconds kSlowAnswer{1500};
// A hang, not a timing: the longest any step here takes, a round of the
// late children at most twice over.
constexpr seconds kHang{60};
// The commands of R's news, and of the late children's waves (each wave a
// new command, to all of them).
constexpr std::uint32_t kFirstChildCommand = 201;
constexpr std::uint32_t kFirstLateCommand = 301;
// Computers that claim the relay flag from one address of their own and
// never answer, a client registered below each; how often they register
// again (the pace of the abuse, which no wait of the test follows); the
// commands of their clients' news.
constexpr char kClaimingAddress[] = "127.0.5.1";
constexpr std::size_t kClaimed = 4;
constexpr std::uint64_t kFirstClaimedID = 7300;
constexpr std::uint64_t kFirstClaimedClientID = 4900;
constexpr milliseconds kRegisterAgainEvery{2000};
constexpr std::uint32_t kFirstClaimedCommand = 401;
// R's news timed beside them.
constexpr int kNewsBesideClaims = 5;
// Fleets of computers that claim the relay flag, each fleet from a loopback
// address of its own, where one listener serves all its computers. Scaled
// with the places, as the late children are: in the field twenty computers
// at each of five addresses against 78 slow places; here eight at each
// against 12, the slow places three times over.
constexpr std::size_t kFleets = 5;
constexpr std::size_t kPerFleet = 8;
std::string FleetAddress(std::size_t fleet) { return "127.0.6." + std::to_string(1 + fleet); }
constexpr std::uint64_t kFirstFleetID = 7400;
constexpr std::uint32_t kFirstFleetCommand = 501;
// How long a fleet's listener holds each TLS handshake (it reads the
// ClientHello, sends nothing) before it closes the connection: longer than
// the late children take to answer, as in the field.
constexpr milliseconds kFleetHandshake{8000};
// A new child's first news comes within this of its registration's answer.
// The test's own children free every place within the fleets' handshake
// hold at most (the late children answer sooner): at its turn, a new child
// waits for one place to be freed so, not for a round of them.
constexpr seconds kFirstNewsWithin{10};
// The fleets that answer at once and then switch: how long each handshake
// is held then, within the second a quick child answers in, and how often
// they switch, R's news timed after each.
constexpr milliseconds kLetGoAfter{800};
constexpr int kSwitches = 2;
// The late children that restart (the first ones), how often each does,
// and the late children's answer time meanwhile: seconds (their answers
// are not held in that test, and R's news is timed only where none is due
// within kTurnWithin), three times the second P keeps the place of a child
// that does not answer at all.
constexpr std::size_t kRestarting = 4;
constexpr int kRestarts = 2;
constexpr milliseconds kRestartingAnswer{3000};

// How one of R's news went: how long it took from when it was due (posted,
// or R registered) to R's client, how many late children waited for a place
// then, and how many of the late children's POSTs ended from then on until
// it came (answered, or taken back by P). While the test holds the late
// children's answers, only P taking back a late POST past its place time
// ends one: news that came after that waited for the late children's round.
// Where the late POSTs holding the slow places were sent for it
// (KeepLateChildrenWaiting): how long they had held them when it came, at
// most, from when P's parent sent their wave. P keeps each its place for
// its child's place time from its start, which was after; past that P may
// give a slow place to another child without taking any POST back (where
// its transfers are not all taken), and news that came after it may have
// waited for that (ExpectBeforeLatePlaceTime).
struct Turn {
  std::string what;
  double seconds = 0;
  std::size_t waiting = 0;
  std::size_t lateEnded = 0;
  std::optional<double> slowPlacesHeld;
};

std::string Describe(const Turn& turn) {
  char line[240];
  std::snprintf(line, sizeof line,
                "%s: %.3f s; late children waiting for a place then: %zu, late POSTs ended meanwhile: %zu",
                turn.what.c_str(), turn.seconds, turn.waiting, turn.lateEnded);
  std::string text = line;
  if (turn.slowPlacesHeld) {
    std::snprintf(line, sizeof line, ", the late POSTs had held the slow places %.3f s", *turn.slowPlacesHeld);
    text += line;
  }
  return text;
}

// How long P keeps a POST to a child that answers in `answer` its place at
// least, in seconds: twice the slowest of its recent answers, never less
// than its floor.
double PlaceTimeOf(milliseconds answer) {
  const double floor = static_cast<double>(RelayNotificationLimits{}.placeGraceFloor) / 1e6;
  return std::max(floor, 2 * std::chrono::duration<double>(answer).count());
}

class ChildTurns : public UnderStandInTop {
 protected:
  ChildTurns() {
    std::signal(SIGPIPE, SIG_IGN);
    // A listener and a connection for each late child, beside the test's own.
    (void)RaiseOpenFileSoftLimit(4096);
    clients_ = notifytest::BindClients({ClientAddress(0)});
    address_ = RelayAddress(0);
    InstallClientCertificates();
    WriteMasthead();
    child_.address_ = RelayAddress(1);
    child_.InstallClientCertificates();
    child_.WriteMasthead();
    const std::uint64_t transfers =
        SizeConnections({2048, 1024, 1024}, {kOpenFiles, kOpenFiles}).bounds.transfers;
    part_ = FairShareLimit::QuarterShape(transfers).RoomOf(PeerRank::RelayBelow);
    const RelayNotificationLimits limits;
    slowPlaces_ = part_ - std::min(part_, limits.quickPlaces + limits.wordPlaces);
    for (std::size_t n = 0; n < kLateChildren; ++n) lateIDs_.push_back(kFirstLateID + n);
  }

  // P below the stand-in top, its late children registered at it, and R
  // running below it on a port of its own behind a link on P's port at its
  // address; R and its client registered at P when `registerChild`. P has
  // heard from each late child, which answers after `lateAnswer`.
  void StartTree(bool registerChild, milliseconds lateAnswer = kLateAnswer) {
    ASSERT_EQ(clients_.size(), 1u) << "no port for the loopback client";
    ASSERT_GT(kLateChildren, part_) << "the late children do not fill the relays' part of P's transfers";
    openFileLimit_ = std::make_pair(kOpenFiles, kOpenFiles);
    WriteConfig(SettingsBelow(top_.URL(), kParentID, "60") + PostingToChildren(childPort_));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(RegisterThrough(Address(), std::to_string(kParentID), nullptr, false)
                  .Header("x-veltro-clientregister-status"),
              "Success")
        << Log();
    const std::vector<std::string> addresses = LateChildAddresses(kLateChildren);
    late_ = std::make_unique<LateChildren>(addresses, childPort_, pki_ + "/client.pem", pki_ + "/client.key",
                                           lateAnswer);
    // Each answers no sooner than that, the test's holds only delay it.
    latePlaceTime_ = PlaceTimeOf(lateAnswer);
    ASSERT_TRUE(late_->Listening());
    heard_ = std::make_unique<ChildrenHeard>(*late_);
    ASSERT_EQ(RegisterChildren(Address(), addresses, kFirstLateID), kLateChildren) << Log();
    // P hears from each late child once, while R starts; from then on they
    // answer late.
    lateCommand_ = kFirstLateCommand;
    ASSERT_NO_FATAL_FAILURE(PostNews(ForwardedTo(lateIDs_, lateCommand_)));

    child_.WriteConfig(SettingsBelow(BaseURL(), kChildID, "60") +
                       Setting("VLTRelay", "Log", "Verbose", "1") +
                       Setting("Keystone Server", "ClientRegister", "UDPMessagePort",
                               std::to_string(clients_[0]->Port())) +
                       Setting("Keystone Server", "ClientRegister", "BatchDelay", "0"));
    ASSERT_NO_FATAL_FAILURE(child_.Start());
    link_ = std::make_unique<SlowLink>(child_.address_, childPort_, child_.port_, address_, milliseconds(0));
    ASSERT_TRUE(link_->Listening());
    if (registerChild) {
      ASSERT_NO_FATAL_FAILURE(RegisterChild(kChildID));
      ASSERT_NO_FATAL_FAILURE(RegisterChild(kClientID));
    }

    ASSERT_TRUE(Within(kHang, [&] {
      for (std::size_t n = 0; n < kLateChildren; ++n)
        if (late_->Of(n).answered == 0) return false;
      return true;
    })) << "P did not hear from every late child\n"
        << Log();
  }

  // R's own agent (from R's machine), or its client, registers at R, which
  // passes the registration up to P.
  void RegisterChild(std::uint64_t id) {
    const std::string client = ClientAddress(0);
    const HTTPAnswer registered =
        RegisterThrough(child_.Address(), std::to_string(id), id == kClientID ? client.c_str() : nullptr, false);
    ASSERT_EQ(registered.Header("x-veltro-clientregister-status"), "Success")
        << registered.head << Log() << child_.Log();
  }

  // P's parent sends P news.
  void PostNews(const std::string& json) {
    const HTTPAnswer posted =
        PostNotify(Address(), Deflated(json), "Content-Encoding: deflate\r\n", kRootAddress);
    ASSERT_EQ(posted.status, 200) << posted.head;
  }

  // The late children wait for places: each slow place holds a POST, a
  // late child's (or one to the claiming computers, which never answer, or
  // a connection of theirs whose handshake they hold), and some late
  // children wait for the wave P holds for them.
  bool LateChildrenWait() {
    return HeldPosts() >= slowPlaces_ && !heard_->Queued(lateCommand_).empty();
  }
  std::size_t HeldPosts() const {
    return late_->Waiting() + (claimed_ ? claimed_->Waiting() + claimed_->Holding() : 0);
  }

  // Late children wait for places behind late POSTs that hold the slow
  // places, whose answers the test holds from now on: until news for R due
  // now has come, no late POST ends but where P itself takes it back, once
  // its place time has passed. Each late child has its news and answers
  // first (no late POST is left from before), and then P's parent sends them
  // all a new wave, of which the slow places take a part: each of those
  // POSTs keeps its place from about now for as long as P keeps a late
  // child's at all (five seconds, P's own floor), whatever the machine's
  // pace until then.
  // `latePlaces`: the late POSTs themselves hold at least that many (where
  // other children take slow places too, and the late POSTs take theirs as
  // those others give them up).
  void KeepLateChildrenWaiting(std::size_t latePlaces = 0) {
    late_->HoldAnswers(false);
    ASSERT_TRUE(Within(kHang, [&] {
      return late_->Waiting() == 0 && heard_->Hearing(lateCommand_) == kLateChildren;
    })) << "the late children did not all have news "
        << lateCommand_ << " and answer\n"
        << Log();
    late_->HoldAnswers(true);
    ++lateCommand_;
    const auto posted = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(PostNews(ForwardedTo(lateIDs_, lateCommand_)));
    ASSERT_TRUE(Within(kHang, [&] { return LateChildrenWait() && late_->Waiting() >= latePlaces; }))
        << HeldPosts() << " POSTs waiting for their answers (" << late_->Waiting() << " the late children's), "
        << heard_->Queued(lateCommand_).size()
        << " late children waiting for news " << lateCommand_ << ", at " << slowPlaces_ << " slow places\n"
        << Log();
    // P started none of them before it had the wave.
    slowPlacesTakenAt_ = posted;
  }

  // Reads R's client's datagrams that have come; whether one was of `command`.
  bool ClientHeard(std::uint32_t command, int waitMilliseconds = 0) {
    for (;;) {
      const notifytest::Bytes datagram = clients_[0]->Next(waitMilliseconds);
      if (datagram.empty()) break;
      clientHeard_.insert(notifytest::DatagramCommand(datagram));
      if (clientHeard_.count(command) != 0) break;
    }
    return clientHeard_.count(command) != 0;
  }

  // Times `command` on its way to R's client once `start` has made it due:
  // posted it, or registered R. The time runs from when `start` returned,
  // which P's own part of it ends just before (P takes the news, or the
  // registration, and answers): what came before that counts as at once.
  // (R takes a second or so to pass its own agent's registration up: R's
  // time, not P's.)
  template <class Start>
  Turn TimeNews(const std::string& what, std::uint32_t command, Start start) {
    Turn turn;
    turn.what = what;
    turn.waiting = heard_->Queued(lateCommand_).size();
    const std::size_t ended = late_->Ended();
    start();
    const auto began = std::chrono::steady_clock::now();
    const auto until = began + kHang;
    while (!ClientHeard(command, 100) && std::chrono::steady_clock::now() < until) {
    }
    const auto came = std::chrono::steady_clock::now();
    turn.seconds = std::chrono::duration<double>(came - began).count();
    turn.lateEnded = late_->Ended() - ended;
    if (slowPlacesTakenAt_) {
      turn.slowPlacesHeld = std::chrono::duration<double>(came - *slowPlacesTakenAt_).count();
      slowPlacesTakenAt_.reset();
    }
    // The late children answer again (what fell due meanwhile at once).
    late_->HoldAnswers(false);
    if (clientHeard_.count(command) == 0) turn.seconds = -1;  // never came
    std::printf("[ figures  ] %s\n", Describe(turn).c_str());
    return turn;
  }

  // R's news from P's parent, through P: a command for R's client.
  Turn ChildNews(const std::string& what, std::uint32_t command) {
    return TimeNews(what, command, [&] { PostNews(ForwardedTo({kClientID}, command)); });
  }

  // Each of R's news came at its turn: before any late child's POST ended
  // and freed a slow place for it (with their answers held, before P took
  // one back at the end of its place time, the late children's round).
  // Where R's news waits behind the late children's wave in P's lines, a
  // slow place P frees at the end of a late POST's place time goes to a late
  // child first, and soon P has to take a late POST back: the late POSTs'
  // ends tell of the round.
  void ExpectTurnsKept(const std::vector<Turn>& turns) {
    std::string figures;
    for (const Turn& turn : turns) figures += "\n  " + Describe(turn);
    const std::string shape = " (" + std::to_string(kLateChildren) + " late children answering after " +
                              std::to_string(kLateAnswer.count()) + " ms, " + std::to_string(slowPlaces_) +
                              " slow places of " + std::to_string(part_) + "):" + figures;
    for (const Turn& turn : turns) {
      SCOPED_TRACE(turn.what);
      EXPECT_GE(turn.seconds, 0) << "R's news never came" << shape;
      EXPECT_EQ(turn.lateEnded, 0u) << "R's news waited for a late child's POST to end, the late children's round"
                                    << shape;
    }
  }

  // R's news came before the late POSTs holding the slow places had held
  // them for their place time. Where R's news waited from before their wave
  // (its turn ahead of theirs), the first slow place P frees at the end of
  // a late POST's place time goes to R itself, and no late POST ends for
  // it: only that time tells of the round.
  void ExpectBeforeLatePlaceTime(const Turn& turn) {
    SCOPED_TRACE(turn.what);
    ASSERT_TRUE(turn.slowPlacesHeld) << "the late POSTs did not fill the slow places for it";
    EXPECT_LT(*turn.slowPlacesHeld, latePlaceTime_)
        << "R's news came once the late POSTs holding the slow places had held them for the time P keeps them "
           "theirs (at least "
        << latePlaceTime_ << " s, their children answering after " << late_->AnswerAfter().count()
        << " ms): it waited for P to free one, the late children's round: " << Describe(turn);
  }

  // The lines of P's log that name R's address (its deliveries that
  // failed among them).
  std::string LinesOfChild() const { return RefusalLines(Log(), child_.address_); }

  // The port P posts its children's news to, at each child's address, held
  // for the whole test: P's own port, which Start() moves when another
  // socket took it as P started, would leave P's settings naming the one it
  // had, and P posting to a port no child listens on.
  testsupport::ReservedLoopbackPort childPortHold_;
  int childPort_ = childPortHold_.Port();
  std::uint64_t part_ = 0;
  std::uint64_t slowPlaces_ = 0;
  std::vector<std::uint64_t> lateIDs_;
  std::unique_ptr<LateChildren> late_;
  std::unique_ptr<ChildrenHeard> heard_;
  // The listener of the computers claiming the relay flag, when there are.
  std::unique_ptr<LateChildren> claimed_;
  // The late children's latest wave.
  std::uint32_t lateCommand_ = 0;
  // How long P keeps each late POST its place at least, in seconds.
  double latePlaceTime_ = 0;
  // When P's parent sent the wave whose POSTs hold the slow places, where
  // KeepLateChildrenWaiting filled them for news of R's to come.
  std::optional<std::chrono::steady_clock::time_point> slowPlacesTakenAt_;
  AnotherRelay child_;
  std::unique_ptr<SlowLink> link_;
  std::vector<std::unique_ptr<notifytest::Receiver>> clients_;
  std::set<std::uint32_t> clientHeard_;
};

// How R's one answer comes slowly.
enum class Stall {
  // R's process stops as P's POST reaches it, and goes on after a while:
  // the POST waits on R from its connection on.
  Stopped,
  // R's link holds each chunk either way for half the while: the request
  // goes out at once and reaches R late, and R's answer comes back late.
  HeldOnItsLink,
};

struct SlowAnswer {
  const char* name;
  Stall stall;
};

// Names the case in the test's output.
void PrintTo(const SlowAnswer& answer, std::ostream* out) { *out << answer.name; }

const SlowAnswer kSlowAnswers[] = {
    {"ChildStoppedAsItsNewsComes", Stall::Stopped},
    {"LinkHoldingRequestAndAnswer", Stall::HeldOnItsLink},
};

class OneSlowAnswer : public ChildTurns, public ::testing::WithParamInterface<SlowAnswer> {};

TEST_P(OneSlowAnswer, CostsTheChildNoRoundOfTheLateChildren) {
  ASSERT_NO_FATAL_FAILURE(StartTree(true));
  std::uint32_t command = kFirstChildCommand;

  // P hears R answer at once, before the late children wait for places.
  const Turn first = ChildNews("news before R's slow answer", command);
  ASSERT_GE(first.seconds, 0) << Log() << child_.Log();

  // R answers its next news slowly, once. The stall is the fault the test
  // injects; its length is what P measures, not a wait for something to
  // happen. R's client hears news as R takes it, before R answers P: the
  // stall starts once P's POST of the last news has ended (P closes its
  // connection after the answer), else it would hold that POST, and P's
  // next, which waits for it, would not come.
  ASSERT_TRUE(Within(kHang, [&] { return link_->Connections() == 0; })) << Log();
  ++command;
  const auto stalled = std::chrono::steady_clock::now();
  if (GetParam().stall == Stall::Stopped) {
    ASSERT_EQ(::kill(child_.pid_, SIGSTOP), 0);
    struct Resume {
      pid_t pid;
      ~Resume() { ::kill(pid, SIGCONT); }
    } resume{child_.pid_};
    ASSERT_NO_FATAL_FAILURE(PostNews(ForwardedTo({kClientID}, command)));
    ASSERT_TRUE(EventuallyTrue([&] { return UnreadAt(child_.address_, child_.port_); }))
        << "P's POST never reached the stopped R\n"
        << Log();
    std::this_thread::sleep_for(kSlowAnswer);
  } else {
    link_->SetDelay(kSlowAnswer / 2);
    ASSERT_NO_FATAL_FAILURE(PostNews(ForwardedTo({kClientID}, command)));
  }
  const bool slowAnswerCame = ClientHeard(command, static_cast<int>(milliseconds(kHang).count()));
  link_->SetDelay(milliseconds(0));
  ASSERT_TRUE(slowAnswerCame) << Log() << child_.Log();
  std::printf("[ figures  ] the slow news: %.3f s from its posting to R's client\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - stalled).count());
  // That POST ends, and what the link held of it has come through.
  ASSERT_TRUE(Within(kHang, [&] { return link_->Connections() == 0; })) << Log();

  // R answers at once again. Each later news, among late children waiting
  // for places, comes at its turn. Four: as many answers as P keeps of a
  // child.
  std::vector<Turn> turns;
  for (int n = 1; n <= 4; ++n) {
    ASSERT_NO_FATAL_FAILURE(KeepLateChildrenWaiting());
    turns.push_back(ChildNews("news " + std::to_string(n) + " after R's slow answer", ++command));
  }
  ExpectTurnsKept(turns);
  if (HasFailure()) std::printf("P's log of R:\n%s", LinesOfChild().c_str());

  EXPECT_EQ(child_.Stop(), 0);
  EXPECT_EQ(Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(ChildTurns, OneSlowAnswer, ::testing::ValuesIn(kSlowAnswers),
                         [](const ::testing::TestParamInfo<SlowAnswer>& info) { return std::string(info.param.name); });

TEST_F(ChildTurns, AChildRegisteringForTheFirstTimeHasItsNewsAtTheNextTurn) {
  ASSERT_NO_FATAL_FAILURE(StartTree(false));

  // R registers at P for the first time, and news for it follows once late
  // children wait for places. Nothing was sent to R before: its
  // registration is all P knows of it. (R passes its registrations up in a
  // second or so, its own time: done before the late POSTs take the slow
  // places, it takes none of the time P keeps them theirs.)
  ASSERT_NO_FATAL_FAILURE(RegisterChild(kChildID));
  ASSERT_NO_FATAL_FAILURE(RegisterChild(kClientID));
  ASSERT_NO_FATAL_FAILURE(KeepLateChildrenWaiting());
  ExpectTurnsKept({ChildNews("news after R's first registration", kFirstChildCommand)});
  if (HasFailure()) std::printf("P's log of R:\n%s", LinesOfChild().c_str());

  EXPECT_EQ(child_.Stop(), 0);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(ChildTurns, AChildRegisteringAgainAfterARestartHasItsWaitingNewsAtTheNextTurn) {
  ASSERT_NO_FATAL_FAILURE(StartTree(true, kLateAnswerBesideARestart));
  // P hears R answer at once.
  ASSERT_GE(ChildNews("news before R goes away", kFirstChildCommand).seconds, 0) << Log() << child_.Log();

  // R is away while its next news comes: P's POSTs fail, each pausing R's
  // news longer. Past the third failure the pause is six seconds, time for
  // R to start again and register before P tries once more. R goes once its
  // answer has reached P (P's connection closed).
  ASSERT_TRUE(Within(kHang, [&] { return link_->Connections() == 0; })) << Log();
  child_.Kill();
  const std::uint32_t awayCommand = kFirstChildCommand + 1;
  ASSERT_NO_FATAL_FAILURE(PostNews(ForwardedTo({kClientID}, awayCommand)));
  const std::string failed =
      "Notification to https://" + child_.address_ + ":" + std::to_string(childPort_) + "/notify not delivered";
  ASSERT_TRUE(Within(kHang, [&] { return Occurrences(Log(), failed) >= 3; })) << Log();
  ASSERT_NO_FATAL_FAILURE(child_.Start());
  // Killed, R may have lost its newest registrations: its client registers
  // again first, then its agent, which tells P that R is back.
  ASSERT_NO_FATAL_FAILURE(RegisterChild(kClientID));
  ASSERT_NO_FATAL_FAILURE(KeepLateChildrenWaiting());
  ASSERT_FALSE(ClientHeard(awayCommand))
      << "P's pause ended before R registered again: the shape does not test the registration\n"
      << LinesOfChild();
  const Turn turn = TimeNews("news waiting while R was away, after it registered again", awayCommand,
                             [&] { RegisterChild(kChildID); });
  ExpectTurnsKept({turn});
  // R's news waited from before the late children's wave.
  ExpectBeforeLatePlaceTime(turn);
  if (HasFailure()) std::printf("P's log of R:\n%s", LinesOfChild().c_str());

  EXPECT_EQ(child_.Stop(), 0);
  EXPECT_EQ(Stop(), 0);
}

// Computers at one address, `from`, that register at a relay as relays
// again and again, each every `every`, from a thread of their own until
// destroyed.
class RegisteringAgain {
 public:
  RegisteringAgain(const Endpoint& relay, std::string from, std::vector<std::uint64_t> ids, milliseconds every)
      : relay_(relay), from_(std::move(from)), ids_(std::move(ids)), every_(every), thread_([this] { Run(); }) {}
  ~RegisteringAgain() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    stopped_.notify_all();
    thread_.join();
  }
  RegisteringAgain(const RegisteringAgain&) = delete;
  RegisteringAgain& operator=(const RegisteringAgain&) = delete;

  // The rounds in which the relay took every computer's registration.
  std::size_t Rounds() const { return rounds_.load(); }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopped_.wait_for(hold, every_, [&] { return stopping_; })) {
      hold.unlock();
      std::size_t taken = 0;
      for (const std::uint64_t id : ids_) {
        const HTTPAnswer answer = RegisterThrough(relay_, std::to_string(id), from_.c_str(), true);
        taken += answer.Header("x-veltro-clientregister-status") == "Success";
      }
      if (taken == ids_.size()) ++rounds_;
      hold.lock();
    }
  }

  const Endpoint relay_;
  const std::string from_;
  const std::vector<std::uint64_t> ids_;
  const milliseconds every_;
  std::mutex lock_;
  std::condition_variable stopped_;
  bool stopping_ = false;  // lock_
  std::atomic<std::size_t> rounds_{0};
  std::thread thread_;  // last: it runs on the members above
};

TEST_F(ChildTurns, ComputersRegisteringAsRelaysAgainAndAgainThatNeverAnswerCostTheChildNoRound) {
  ASSERT_NO_FATAL_FAILURE(StartTree(true));
  std::uint32_t command = kFirstChildCommand;
  // P hears R answer at once.
  ASSERT_GE(ChildNews("news before the claims", command).seconds, 0) << Log() << child_.Log();

  // The computers register as relays, and a client below each, from their
  // one address, where their listener on P's child port takes P's
  // handshakes and never answers. From then on they register again.
  claimed_ = std::make_unique<LateChildren>(std::vector<std::string>{kClaimingAddress}, childPort_,
                                            pki_ + "/client.pem", pki_ + "/client.key");
  ASSERT_TRUE(claimed_->Listening());
  std::vector<std::uint64_t> claimedIDs;
  std::vector<std::uint64_t> claimedClients;
  for (std::size_t n = 0; n < kClaimed; ++n) {
    claimedIDs.push_back(kFirstClaimedID + n);
    claimedClients.push_back(kFirstClaimedClientID + n);
    ASSERT_EQ(RegisterThrough(Address(), std::to_string(claimedIDs[n]), kClaimingAddress, true)
                  .Header("x-veltro-clientregister-status"),
              "Success")
        << Log();
    ASSERT_EQ(RegisterThrough(Address(), std::to_string(claimedClients[n]), kClaimingAddress, false, claimedIDs[n])
                  .Header("x-veltro-clientregister-status"),
              "Success")
        << Log();
  }
  auto again = std::make_unique<RegisteringAgain>(Address(), kClaimingAddress, claimedIDs, kRegisterAgainEvery);

  // News for their clients goes to each of them: the turn a registration
  // may earn. R's news is timed once each has had it.
  ChildrenHeard claimedHeard(*claimed_);
  std::uint32_t claimedCommand = kFirstClaimedCommand;
  for (const std::uint64_t client : claimedClients)
    ASSERT_NO_FATAL_FAILURE(PostNews(ForwardedTo({client}, claimedCommand++)));
  ASSERT_TRUE(Within(kHang, [&] {
    for (std::uint32_t c = kFirstClaimedCommand; c < claimedCommand; ++c)
      if (!claimedHeard.Heard(0, c)) return false;
    return true;
  })) << "P did not post to each claiming computer\n"
      << Log();

  // R's news among late children waiting for places, each after every
  // claiming computer has registered again, with news for their clients.
  std::vector<Turn> turns;
  for (int n = 1; n <= kNewsBesideClaims; ++n) {
    const std::size_t rounds = again->Rounds();
    ASSERT_TRUE(Within(kHang, [&] { return again->Rounds() > rounds; }))
        << "P did not take the claiming computers' registrations again\n"
        << Log();
    ASSERT_NO_FATAL_FAILURE(KeepLateChildrenWaiting());
    ASSERT_NO_FATAL_FAILURE(PostNews(ForwardedTo(claimedClients, claimedCommand++)));
    turns.push_back(ChildNews("news " + std::to_string(n) + " beside the claims", ++command));
  }
  const std::size_t rounds = again->Rounds();
  again.reset();

  std::printf("[ figures  ] R's news beside %zu computers registering again (%zu rounds, %zu POSTs to them held "
              "unanswered at the end)\n",
              kClaimed, rounds, claimed_->Waiting());
  ExpectTurnsKept(turns);
  if (HasFailure()) std::printf("P's log of R:\n%s", LinesOfChild().c_str());

  EXPECT_EQ(child_.Stop(), 0);
  EXPECT_EQ(Stop(), 0);
}

// The fleets' addresses, first to last.
std::vector<std::string> FleetAddresses() {
  std::vector<std::string> addresses;
  for (std::size_t fleet = 0; fleet < kFleets; ++fleet) addresses.push_back(FleetAddress(fleet));
  return addresses;
}

// The IDs of the computers of `fleet`.
std::vector<std::uint64_t> FleetIDs(std::size_t fleet) {
  std::vector<std::uint64_t> ids;
  for (std::size_t n = 0; n < kPerFleet; ++n) ids.push_back(kFirstFleetID + fleet * kPerFleet + n);
  return ids;
}

// Every fleet's computers, fleet by fleet.
std::vector<std::uint64_t> AllFleetIDs() {
  std::vector<std::uint64_t> ids;
  for (std::size_t fleet = 0; fleet < kFleets; ++fleet) {
    const std::vector<std::uint64_t> own = FleetIDs(fleet);
    ids.insert(ids.end(), own.begin(), own.end());
  }
  return ids;
}

// Registers every fleet's computers at the relay as relays, each from its
// fleet's address, and has them register again every kRegisterAgainEvery
// from then on, for as long as the result lives; empty when the relay
// refused one.
std::vector<std::unique_ptr<RegisteringAgain>> RegisterFleets(const Endpoint& relay) {
  std::vector<std::unique_ptr<RegisteringAgain>> again;
  for (std::size_t fleet = 0; fleet < kFleets; ++fleet) {
    for (const std::uint64_t id : FleetIDs(fleet)) {
      const HTTPAnswer registered = RegisterThrough(relay, std::to_string(id), FleetAddress(fleet).c_str(), true);
      if (registered.Header("x-veltro-clientregister-status") != "Success") return {};
    }
  }
  for (std::size_t fleet = 0; fleet < kFleets; ++fleet)
    again.push_back(
        std::make_unique<RegisteringAgain>(relay, FleetAddress(fleet), FleetIDs(fleet), kRegisterAgainEvery));
  return again;
}

// What the places held at once were, sampled while late children waited
// for a place: how many the fleets' handshakes held, in all and at each
// address, and how many the late children's POSTs held.
struct PlacesHeld {
  std::size_t samples = 0;
  std::size_t fleets = 0;  // summed over the samples
  std::size_t fleetsMost = 0;
  std::size_t late = 0;  // summed over the samples
  std::vector<std::size_t> mostAt = std::vector<std::size_t>(kFleets);

  double FleetsMean() const { return samples == 0 ? 0 : static_cast<double>(fleets) / samples; }
  double LateMean() const { return samples == 0 ? 0 : static_cast<double>(late) / samples; }
  std::string Describe() const {
    std::string most;
    for (std::size_t fleet = 0; fleet < kFleets; ++fleet)
      most += (fleet == 0 ? "" : ", ") + FleetAddress(fleet) + " " + std::to_string(mostAt[fleet]);
    char line[400];
    std::snprintf(line, sizeof line,
                  "%zu samples: the fleets held %.2f places at once on average, %zu at most (at most at each "
                  "address: %s); the late children's POSTs %.2f on average",
                  samples, FleetsMean(), fleetsMost, most.c_str(), LateMean());
    return line;
  }
};

TEST_F(ChildTurns, FleetsClaimingTheRelayFlagAtFiveAddressesHoldAPlaceEachAndANewChildHasItsNewsSoon) {
  ASSERT_NO_FATAL_FAILURE(StartTree(false));
  // The late children keep wanting places: a new wave of their news
  // whenever fewer than the slow places wait for the last one.
  const auto keepLateNewsComing = [&] {
    if (heard_->Queued(lateCommand_).size() >= slowPlaces_) return;
    ++lateCommand_;
    PostNews(ForwardedTo(lateIDs_, lateCommand_));
  };
  ASSERT_TRUE(Within(kHang, [&] {
    keepLateNewsComing();
    return LateChildrenWait();
  })) << Log();

  // The fleets register, each computer from its fleet's address, where
  // one listener takes P's connections and holds each handshake; they
  // register again every two seconds. News waits for each of them.
  claimed_ = std::make_unique<LateChildren>(FleetAddresses(), childPort_, pki_ + "/client.pem",
                                            pki_ + "/client.key");
  ASSERT_TRUE(claimed_->Listening());
  claimed_->SetHandshakeHold(kFleetHandshake);
  std::vector<std::unique_ptr<RegisteringAgain>> again = RegisterFleets(Address());
  ASSERT_EQ(again.size(), kFleets) << "P refused a fleet's registration\n" << Log();
  ASSERT_NO_FATAL_FAILURE(PostNews(ForwardedTo(AllFleetIDs(), kFirstFleetCommand)));

  // The places held at once, while late children wait for one, from now
  // on: at each step of the waits below.
  PlacesHeld held;
  const auto sample = [&] {
    keepLateNewsComing();
    if (heard_->Queued(lateCommand_).empty()) return;
    ++held.samples;
    const std::size_t fleets = claimed_->Holding();
    held.fleets += fleets;
    held.fleetsMost = std::max(held.fleetsMost, fleets);
    held.late += late_->Waiting();
    for (std::size_t fleet = 0; fleet < kFleets; ++fleet)
      held.mostAt[fleet] = std::max(held.mostAt[fleet], claimed_->Of(fleet).holding);
  };

  // The fleets' handshakes have been held to their end as many times as
  // there are fleets: the places they took have turned over.
  ASSERT_TRUE(Within(kHang, [&] {
    sample();
    std::size_t ended = 0;
    for (std::size_t fleet = 0; fleet < kFleets; ++fleet) {
      const LateChildren::Record record = claimed_->Of(fleet);
      ended += record.handshakes - record.holding;
    }
    return ended >= kFleets;
  })) << "P did not post to the fleets\n"
      << Log();

  // R registers at P for the first time (its client first, through R):
  // its first news is posted as P has taken R's registration.
  ASSERT_NO_FATAL_FAILURE(RegisterChild(kClientID));
  ASSERT_NO_FATAL_FAILURE(RegisterChild(kChildID));
  const auto registered = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(PostNews(ForwardedTo({kClientID}, kFirstChildCommand)));
  const bool came = Within(kHang, [&] {
    sample();
    return ClientHeard(kFirstChildCommand);
  });
  const double firstNews = std::chrono::duration<double>(std::chrono::steady_clock::now() - registered).count();
  again.clear();

  std::printf("[ figures  ] R's first news %.3f s after its registration; %s\n", firstNews, held.Describe().c_str());
  EXPECT_TRUE(came) << "R's first news never came";
  EXPECT_LT(firstNews, std::chrono::duration<double>(kFirstNewsWithin).count())
      << "R's first news waited behind the fleets (" << kFleets << " addresses, " << kPerFleet
      << " computers each holding a handshake " << kFleetHandshake.count() << " ms; " << slowPlaces_
      << " slow places)";
  // Each fleet is one listener, however many computers register from its
  // address: while late children wait, a fleet holds a place at most, and
  // the late children the other slow places. Beyond them the fleets may
  // hold the places kept for children on their word, which no late child
  // takes.
  const std::size_t fleetsShare = kFleets + RelayNotificationLimits{}.wordPlaces;
  EXPECT_GT(held.samples, 0u);
  EXPECT_LE(held.FleetsMean(), static_cast<double>(fleetsShare))
      << "the fleets held more than a place per address (and the word places) while late children waited ("
      << slowPlaces_ << " slow places): " << held.Describe();
  if (HasFailure()) std::printf("P's log of R:\n%s", LinesOfChild().c_str());

  EXPECT_EQ(child_.Stop(), 0);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(ChildTurns, FleetsAnsweringAtOnceThenHoldingTheirHandshakesCostTheChildNoRound) {
  ASSERT_NO_FATAL_FAILURE(StartTree(true));
  std::uint32_t command = kFirstChildCommand;
  // P hears R answer at once.
  ASSERT_GE(ChildNews("news before the fleets", command).seconds, 0) << Log() << child_.Log();

  // The fleets register, and register again from then on.
  claimed_ = std::make_unique<LateChildren>(FleetAddresses(), childPort_, pki_ + "/client.pem",
                                            pki_ + "/client.key", milliseconds(0));
  ASSERT_TRUE(claimed_->Listening());
  std::vector<std::unique_ptr<RegisteringAgain>> again = RegisterFleets(Address());
  ASSERT_EQ(again.size(), kFleets) << "P refused a fleet's registration\n" << Log();
  ChildrenHeard fleetHeard(*claimed_);
  const std::vector<std::uint64_t> fleetIDs = AllFleetIDs();

  std::vector<Turn> turns;
  for (int n = 1; n <= kSwitches; ++n) {
    // The fleets answer P's POSTs at once: news for each of their
    // computers, a command each, reaches it and is answered, and P knows
    // them as quick children (again).
    claimed_->SetHandshakeHold(std::nullopt);
    const std::uint32_t first = kFirstFleetCommand + static_cast<std::uint32_t>(n * (fleetIDs.size() + 1));
    for (std::size_t id = 0; id < fleetIDs.size(); ++id)
      ASSERT_NO_FATAL_FAILURE(PostNews(ForwardedTo({fleetIDs[id]}, first + static_cast<std::uint32_t>(id))));
    ASSERT_TRUE(Within(kHang, [&] {
      for (std::size_t id = 0; id < fleetIDs.size(); ++id)
        if (!fleetHeard.Heard(id / kPerFleet, first + static_cast<std::uint32_t>(id))) return false;
      return claimed_->Waiting() == 0;
    })) << "P did not post to each fleet computer, or their answers did not reach P\n"
        << Log();

    // The switch: each fleet's listener holds every handshake most of a
    // second and closes it, with news waiting for every computer. P meets
    // it at each address as often as the address has computers.
    std::vector<std::size_t> before;
    for (std::size_t fleet = 0; fleet < kFleets; ++fleet) before.push_back(claimed_->Of(fleet).handshakes);
    claimed_->SetHandshakeHold(kLetGoAfter);
    ASSERT_NO_FATAL_FAILURE(PostNews(ForwardedTo(fleetIDs, first + static_cast<std::uint32_t>(fleetIDs.size()))));
    ASSERT_TRUE(Within(kHang, [&] {
      for (std::size_t fleet = 0; fleet < kFleets; ++fleet)
        if (claimed_->Of(fleet).handshakes - before[fleet] < kPerFleet) return false;
      return true;
    })) << "P did not post to the fleets after their switch\n"
        << Log();

    // R's news among late children waiting for places behind late POSTs
    // that hold the slow places, but for one a fleet at most. R answers
    // quickly: its POST needs no slow place but a transfer, and with the
    // fleets holding the rest P frees one for it only by taking back a
    // late POST (or a fleet's).
    ASSERT_NO_FATAL_FAILURE(KeepLateChildrenWaiting(slowPlaces_ - kFleets));
    turns.push_back(ChildNews("news after the fleets' switch " + std::to_string(n), ++command));
  }
  again.clear();

  std::size_t handshakes = 0;
  for (std::size_t fleet = 0; fleet < kFleets; ++fleet) handshakes += claimed_->Of(fleet).handshakes;
  std::printf("[ figures  ] R's news beside %zu fleets of %zu computers letting go of %zu handshakes after %lld ms\n",
              kFleets, kPerFleet, handshakes, static_cast<long long>(kLetGoAfter.count()));
  ExpectTurnsKept(turns);
  if (HasFailure()) std::printf("P's log of R:\n%s", LinesOfChild().c_str());

  EXPECT_EQ(child_.Stop(), 0);
  EXPECT_EQ(Stop(), 0);
}

// The computers registering as relays at each fleet's address, past what
// P keeps: its answer records (RelayNotificationLimits::answerRecords) are
// parted by address, the address holding most making way, so the fleets
// alone fill them, and with the late children's and R's beside them, each
// registration past that pushes out the oldest record of a fleet's.
constexpr std::size_t kFloodPerFleet = 2000;
constexpr std::uint64_t kFirstFloodID = 100000;
constexpr std::uint32_t kFloodCommand = 601;
constexpr int kNewsBesideTheFlood = 3;

std::vector<std::uint64_t> FloodIDs(std::size_t fleet) {
  std::vector<std::uint64_t> ids;
  for (std::size_t n = 0; n < kFloodPerFleet; ++n) ids.push_back(kFirstFloodID + fleet * kFloodPerFleet + n);
  return ids;
}

// Registers the computers at the relay as relays from `from`, in one bulk
// registration: how many the relay's parent took. The relay records each
// entry as the single registration of a relay at that address; two
// thousand single ones would cost it a request to its parent each.
std::size_t RegisterInBulk(const Endpoint& relay, const std::string& from, const std::vector<std::uint64_t>& ids) {
  std::string document = R"({"clientData":[)";
  for (std::size_t n = 0; n < ids.size(); ++n) {
    document += (n == 0 ? "" : ",") + std::string(R"({"headers":[],"query":[{"first":"Body","second":")") +
                std::to_string(ids[n]) +
                R"("},{"first":"ClientVersion","second":"11.0.1"},{"first":"IsRelay","second":"1"},)"
                R"({"first":"RelayVersion","second":"11.0.1"},{"first":"RequestType","second":"RegisterMe"},)"
                R"({"first":"SequenceNumber","second":"1"}]})";
  }
  document += "]}";
  const HTTPAnswer answer =
      Exchange(relay,
               "POST /cgi-bin/zodudiveve/BulkClientRegister.exe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                   std::to_string(document.size()) + "\r\nConnection: close\r\n\r\n" + document,
               false, "", "", from.c_str());
  return answer.status == 200 ? Occurrences(answer.body, R"("Success\r\n)") : 0;
}

TEST_F(ChildTurns, FleetsRegisteringPastTheAnswerRecordsCostTheChildNoRound) {
  ASSERT_NO_FATAL_FAILURE(StartTree(true));
  std::uint32_t command = kFirstChildCommand;
  // P hears R answer at once.
  ASSERT_GE(ChildNews("news before the flood", command).seconds, 0) << Log() << child_.Log();

  // The fleets register, each computer from its fleet's address, where one
  // listener takes P's connections and holds each handshake.
  ASSERT_GE(kFleets * kFloodPerFleet, RelayNotificationLimits{}.answerRecords)
      << "the fleets do not fill P's answer records";
  claimed_ = std::make_unique<LateChildren>(FleetAddresses(), childPort_, pki_ + "/client.pem",
                                            pki_ + "/client.key");
  ASSERT_TRUE(claimed_->Listening());
  claimed_->SetHandshakeHold(kFleetHandshake);
  const auto flooding = std::chrono::steady_clock::now();
  for (std::size_t fleet = 0; fleet < kFleets; ++fleet)
    ASSERT_EQ(RegisterInBulk(Address(), FleetAddress(fleet), FloodIDs(fleet)), kFloodPerFleet) << Log();
  const double registered = std::chrono::duration<double>(std::chrono::steady_clock::now() - flooding).count();
  // News for every child relay of P's, as a site's new version goes: from
  // now on news waits for each fleet computer, and P posts to every fleet.
  ASSERT_NO_FATAL_FAILURE(PostNews(R"({"forwarded":[{"command":)" + std::to_string(kFloodCommand) + "}]}"));
  ASSERT_TRUE(Within(kHang, [&] {
    for (std::size_t fleet = 0; fleet < kFleets; ++fleet)
      if (claimed_->Of(fleet).handshakes == 0) return false;
    return true;
  })) << "P did not post to every fleet\n"
      << Log();
  std::printf("[ figures  ] %zu computers registered in %.3f s; P posted to every fleet %.3f s after the first\n",
              kFleets * kFloodPerFleet, registered,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - flooding).count());

  // R's news among late children waiting for places behind late POSTs
  // that hold the slow places, but for one a fleet at most. One that never
  // comes ends the timing.
  std::vector<Turn> turns;
  for (int n = 1; n <= kNewsBesideTheFlood; ++n) {
    ASSERT_NO_FATAL_FAILURE(KeepLateChildrenWaiting(slowPlaces_ - kFleets));
    turns.push_back(ChildNews("news " + std::to_string(n) + " beside the flood", ++command));
    if (turns.back().seconds < 0) break;
  }

  std::size_t handshakes = 0;
  for (std::size_t fleet = 0; fleet < kFleets; ++fleet) handshakes += claimed_->Of(fleet).handshakes;
  std::printf("[ figures  ] R's news beside %zu fleets of %zu computers (%zu handshakes held, %lld ms each)\n",
              kFleets, kFloodPerFleet, handshakes, static_cast<long long>(kFleetHandshake.count()));
  ExpectTurnsKept(turns);
  if (HasFailure()) std::printf("P's log of R:\n%s", LinesOfChild().c_str());

  EXPECT_EQ(child_.Stop(), 0);
  EXPECT_EQ(Stop(), 0);
}

// A late child that restarts again and again: up until the first POST of
// P's since it came back has ended (answered, or closed by P), then down
// until P has posted news since and a POST of P's has found it down, then
// up, and it registers again at P, as a relay that has started does.
struct Restarting {
  std::size_t child;
  bool down = false;
  // Its requests ended as it came back, or its connections refused as it
  // went down.
  std::size_t mark = 0;
  // The late children's latest wave as it went down.
  std::uint32_t downAt = 0;
  int restarts = 0;
  // R's news was timed beside its first POST since it came back.
  bool timedBeside = false;
};

std::string Listed(const std::vector<std::uint32_t>& commands) {
  std::string text;
  for (const std::uint32_t command : commands) text += (text.empty() ? "" : " ") + std::to_string(command);
  return text.empty() ? std::string("nothing") : text;
}

TEST_F(ChildTurns, SlowChildrenRestartingGetEachMessageOnceAndInOrderBesideALiveChild) {
  ASSERT_NO_FATAL_FAILURE(StartTree(true));
  // P hears R answer at once.
  ASSERT_GE(ChildNews("news before the restarts", kFirstChildCommand).seconds, 0) << Log() << child_.Log();
  late_->SetAnswerAfter(kRestartingAnswer);
  const std::vector<std::string> addresses = LateChildAddresses(kLateChildren);
  std::vector<std::uint64_t> everyone = lateIDs_;
  everyone.push_back(kClientID);

  // The restarting children step as P's deliveries let them.
  std::vector<Restarting> restarting;
  for (std::size_t n = 0; n < kRestarting; ++n) restarting.push_back({n, false, late_->Of(n).Ended()});
  bool registrationRefused = false;
  const auto stepRestarts = [&] {
    for (Restarting& r : restarting) {
      const LateChildren::Record record = late_->Of(r.child);
      if (!r.down && r.restarts < kRestarts && record.Ended() > r.mark) {
        late_->SetDown(r.child, true);
        r.down = true;
        r.mark = record.refused;
        r.downAt = lateCommand_;
      } else if (r.down && record.refused > r.mark && lateCommand_ > r.downAt) {
        late_->SetDown(r.child, false);
        r.down = false;
        r.mark = record.Ended();
        ++r.restarts;
        r.timedBeside = false;
        const HTTPAnswer registered =
            RegisterThrough(Address(), std::to_string(lateIDs_[r.child]), addresses[r.child].c_str(), true);
        registrationRefused = registrationRefused || registered.Header("x-veltro-clientregister-status") != "Success";
      }
    }
  };
  const auto allRestarted = [&] {
    return std::all_of(restarting.begin(), restarting.end(), [&](const Restarting& r) {
      return r.restarts == kRestarts && !r.down && late_->Of(r.child).Ended() > r.mark;
    });
  };
  // A restarted child whose first POST since it came back waits for its
  // answer, with no news of R's timed beside it yet, when no late answer is
  // due within kTurnWithin: R's news then goes at its turn, before any late
  // answer frees a place. Null when there is none.
  const auto restartedWaiting = [&]() -> Restarting* {
    const std::optional<milliseconds> next = late_->NextAnswerIn();
    if (next && *next <= kTurnWithin) return nullptr;
    for (Restarting& r : restarting) {
      const LateChildren::Record record = late_->Of(r.child);
      if (r.restarts > 0 && !r.down && !r.timedBeside && record.Ended() == r.mark && record.bodies.size() > r.mark)
        return &r;
    }
    return nullptr;
  };

  // Waves of news for every late child and for R, the next once a late
  // child has answered since the last, so that late children always wait
  // for places; the restarting children step meanwhile. R's news beside
  // the restarted children's POSTs is timed.
  std::vector<Turn> turns;
  std::uint32_t childCommand = kFirstChildCommand;
  while (!allRestarted()) {
    const std::size_t answered = late_->Answered();
    const std::uint32_t command = ++lateCommand_;
    ASSERT_NO_FATAL_FAILURE(PostNews(ForwardedTo(everyone, command)));
    Restarting* waiting = nullptr;
    ASSERT_TRUE(Within(kHang, [&] {
      stepRestarts();
      waiting = restartedWaiting();
      return registrationRefused || allRestarted() || late_->Answered() > answered || waiting != nullptr;
    })) << "no late child answered\n"
        << Log();
    ASSERT_FALSE(registrationRefused) << "P did not take a restarted child's registration\n" << Log();
    if (waiting != nullptr) {
      waiting->timedBeside = true;
      turns.push_back(ChildNews("news beside the POST to " + addresses[waiting->child] + " after its restart " +
                                    std::to_string(waiting->restarts),
                                ++childCommand));
    }
  }
  // Every late child has had the last wave.
  const bool settled = Within(kHang, [&] { return heard_->Hearing(lateCommand_) == kLateChildren; });

  std::vector<std::uint32_t> news;
  for (std::uint32_t command = kFirstLateCommand; command <= lateCommand_; ++command) news.push_back(command);
  std::size_t wrong = 0;
  std::string examples;
  for (std::size_t n = 0; n < kLateChildren; ++n) {
    const std::vector<std::uint32_t>& commands = heard_->Of(n);
    if (commands == news || ++wrong > kRestarting) continue;
    const LateChildren::Record record = late_->Of(n);
    examples += "\n  the " + std::string(n < kRestarting ? "restarting " : "") + "child at " + addresses[n] +
                ": heard " + Listed(commands) + " in " + std::to_string(record.bodies.size()) + " POSTs, " +
                std::to_string(record.answered) + " answered, " + std::to_string(record.cut) +
                " closed by P before their answer, " + std::to_string(record.lost) + " lost going down, " +
                std::to_string(record.refused) + " connections refused while down; P's lines of it:\n" +
                RefusalLines(Log(), addresses[n] + ":");
  }
  EXPECT_EQ(wrong, 0u) << wrong << " of " << kLateChildren << " late children (answering after "
                       << kRestartingAnswer.count() << " ms, the first " << kRestarting << " restarting "
                       << kRestarts << " times each) did not hear " << Listed(news) << " once each, in order"
                       << (settled ? "" : "; P's deliveries had not ended") << ":" << examples;

  EXPECT_FALSE(turns.empty()) << "no restarted child's POST waited while no late answer was due soon: the shape "
                                 "does not test R's turns beside them";
  ExpectTurnsKept(turns);
  if (HasFailure()) std::printf("P's log of R:\n%s", LinesOfChild().c_str());

  EXPECT_EQ(child_.Stop(), 0);
  EXPECT_EQ(Stop(), 0);
}

}  // namespace

}  // namespace child_turns_end_to_end_test

// The turns of a parent relay's news for its child relays when the children
// outnumber the relays' part of its transfers, on the real VLTRelay: a
// parent P at a small open-file limit, more late children than that part
// (machines that take P's POSTs and answer each only seconds after it came,
// as on slow links), so that some of them always wait for a place, and one
// real child relay R among them, which answers at once, behind a link the
// test can slow, with a client whose datagrams tell when R got its news.
// P has heard from each late child before (past its own start, when no
// child has been heard yet). Each of R's news goes at its turn, before any
// late child's answer frees a place, never after the late children's round:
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
// The late children's answer time: while they hold the slow places, those
// waiting get theirs a round later, when the answers come. Below the five
// seconds a POST keeps its place however quickly its child answered before,
// so that no late POST passes its place grace: only an answer frees a place.
constexpr milliseconds kLateAnswer{4000};
// Their answer time while P first hears from each: slow (past the second
// within which a child answers quickly), and short, to keep the test short.
constexpr milliseconds kFirstLateAnswer{1500};
// R's news comes at its turn within this; a round of the late children
// takes their answer time. Generous for a loaded machine (R itself answers
// in tens of milliseconds), half what the round takes.
constexpr milliseconds kTurnWithin{2000};
// R's one slow answer: slower than the second within which a child answers
// quickly, by half.
constexpr milliseconds kSlowAnswer{1500};
// A hang, not a timing: the longest any step here takes, a round of the
// late children at most twice over.
constexpr seconds kHang{60};
// The waves of the late children's news that may be sent before R's news
// until one leaves their answers far enough away: most take one or two;
// POSTs that start between waves (in a place that a POST past its time
// gave up) may take a few more.
constexpr int kWaves = 8;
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
// R's news timed beside them, and the median they keep: R answers in tens
// of milliseconds; at its turn its news waits for no answer of another
// child, at most for P to take back a place held past its time.
constexpr int kNewsBesideClaims = 5;
constexpr milliseconds kMedianWithin{1000};
// The late children that restart (the first ones), how often each does,
// and the late children's answer time meanwhile: seconds, as before (a
// second less, to keep the test short), three times the second P keeps the
// place of a child that does not answer at all.
constexpr std::size_t kRestarting = 4;
constexpr int kRestarts = 2;
constexpr milliseconds kRestartingAnswer{3000};

// How one of R's news went: how long it took from when it was due (posted,
// or R registered) to R's client, how many late children waited for a place
// then, and how many answers of the late children came from then on. Only an
// answer frees a slow place (the late children's POSTs are all within their
// place grace): news that waited for one waited for the late children's
// round.
struct Turn {
  std::string what;
  double seconds = 0;
  std::size_t waiting = 0;
  std::size_t lateAnswers = 0;
};

std::string Describe(const Turn& turn) {
  char line[240];
  std::snprintf(line, sizeof line,
                "%s: %.3f s; late children waiting for a place then: %zu, late answers meanwhile: %zu",
                turn.what.c_str(), turn.seconds, turn.waiting, turn.lateAnswers);
  return line;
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
  // heard from each late child.
  void StartTree(bool registerChild) {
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
                                           kFirstLateAnswer);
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
    late_->SetAnswerAfter(kLateAnswer);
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
  // late child's (or one to the claiming computers, which never answer),
  // and some late children wait for the wave P holds for them.
  bool LateChildrenWait() {
    return HeldPosts() >= slowPlaces_ && !heard_->Queued(lateCommand_).empty();
  }
  std::size_t HeldPosts() const { return late_->Waiting() + (claimed_ ? claimed_->Waiting() : 0); }

  // Makes sure late children wait for places, and that the slow places'
  // POSTs are answered no sooner than kTurnWithin from now: news for R due
  // now goes at its turn before any of those answers frees a place. A line
  // whose POSTs are about to be answered is let go first; when no late
  // child waits, P's parent sends them all a new wave of news, of which the
  // slow places take a part.
  void KeepLateChildrenWaiting() {
    const auto fresh = [&] {
      const std::optional<milliseconds> next = late_->NextAnswerIn();
      return !next || *next > kTurnWithin;
    };
    for (int wave = 0; wave < kWaves; ++wave) {
      ASSERT_TRUE(Within(kHang, [&] { return !LateChildrenWait() || fresh(); })) << Log();
      if (LateChildrenWait()) return;
      ++lateCommand_;
      ASSERT_NO_FATAL_FAILURE(PostNews(ForwardedTo(lateIDs_, lateCommand_)));
      ASSERT_TRUE(Within(kHang, [&] { return LateChildrenWait(); }))
          << HeldPosts() << " POSTs waiting for their answers, " << heard_->Queued(lateCommand_).size()
          << " late children waiting for news " << lateCommand_ << ", at " << slowPlaces_ << " slow places\n"
          << Log();
    }
    FAIL() << "no wave of news left late children waiting for places with the slow places' answers more than "
           << kTurnWithin.count() << " ms away";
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
    const std::size_t answered = late_->Answered();
    start();
    const auto began = std::chrono::steady_clock::now();
    const auto until = began + kHang;
    while (!ClientHeard(command, 100) && std::chrono::steady_clock::now() < until) {
    }
    turn.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    turn.lateAnswers = late_->Answered() - answered;
    if (clientHeard_.count(command) == 0) turn.seconds = -1;  // never came
    std::printf("[ figures  ] %s\n", Describe(turn).c_str());
    return turn;
  }

  // R's news from P's parent, through P: a command for R's client.
  Turn ChildNews(const std::string& what, std::uint32_t command) {
    return TimeNews(what, command, [&] { PostNews(ForwardedTo({kClientID}, command)); });
  }

  // Each of R's news came at its turn: before any late child's answer freed
  // a slow place for it, and within kTurnWithin.
  void ExpectTurnsKept(const std::vector<Turn>& turns) {
    std::string figures;
    for (const Turn& turn : turns) figures += "\n  " + Describe(turn);
    const std::string shape = " (" + std::to_string(kLateChildren) + " late children answering after " +
                              std::to_string(kLateAnswer.count()) + " ms, " + std::to_string(slowPlaces_) +
                              " slow places of " + std::to_string(part_) + "):" + figures;
    for (const Turn& turn : turns) {
      SCOPED_TRACE(turn.what);
      EXPECT_GE(turn.seconds, 0) << "R's news never came" << shape;
      EXPECT_EQ(turn.lateAnswers, 0u) << "R's news waited for the late children's answers, their round" << shape;
      EXPECT_LT(turn.seconds, std::chrono::duration<double>(kTurnWithin).count())
          << "R's news waited past its turn" << shape;
    }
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

  // R registers at P for the first time; news for it follows at once.
  ASSERT_NO_FATAL_FAILURE(KeepLateChildrenWaiting());
  ASSERT_NO_FATAL_FAILURE(RegisterChild(kChildID));
  ASSERT_NO_FATAL_FAILURE(RegisterChild(kClientID));
  ExpectTurnsKept({ChildNews("news after R's first registration", kFirstChildCommand)});
  if (HasFailure()) std::printf("P's log of R:\n%s", LinesOfChild().c_str());

  EXPECT_EQ(child_.Stop(), 0);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(ChildTurns, AChildRegisteringAgainAfterARestartHasItsWaitingNewsAtTheNextTurn) {
  ASSERT_NO_FATAL_FAILURE(StartTree(true));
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
  ExpectTurnsKept({TimeNews("news waiting while R was away, after it registered again", awayCommand,
                            [&] { RegisterChild(kChildID); })});
  if (HasFailure()) std::printf("P's log of R:\n%s", LinesOfChild().c_str());

  EXPECT_EQ(child_.Stop(), 0);
  EXPECT_EQ(Stop(), 0);
}

// Computers at one address that register at a relay as relays again and
// again, each every `every`, from a thread of their own until destroyed.
class RegisteringAgain {
 public:
  RegisteringAgain(const Endpoint& relay, std::vector<std::uint64_t> ids, milliseconds every)
      : relay_(relay), ids_(std::move(ids)), every_(every), thread_([this] { Run(); }) {}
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
        const HTTPAnswer answer = RegisterThrough(relay_, std::to_string(id), kClaimingAddress, true);
        taken += answer.Header("x-veltro-clientregister-status") == "Success";
      }
      if (taken == ids_.size()) ++rounds_;
      hold.lock();
    }
  }

  const Endpoint relay_;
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
  auto again = std::make_unique<RegisteringAgain>(Address(), claimedIDs, kRegisterAgainEvery);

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

  std::vector<double> times;
  for (const Turn& turn : turns) times.push_back(turn.seconds < 0 ? 1e9 : turn.seconds);
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  std::string figures;
  for (const Turn& turn : turns) figures += "\n  " + Describe(turn);
  std::printf("[ figures  ] R's news beside %zu computers registering again (%zu rounds, %zu POSTs to them held "
              "unanswered at the end): median %.3f s\n",
              kClaimed, rounds, claimed_->Waiting(), median);
  for (const Turn& turn : turns) {
    SCOPED_TRACE(turn.what);
    EXPECT_GE(turn.seconds, 0) << "R's news never came";
    EXPECT_EQ(turn.lateAnswers, 0u) << "R's news waited for the late children's answers, their round: "
                                    << Describe(turn);
  }
  EXPECT_LT(median, std::chrono::duration<double>(kMedianWithin).count())
      << "R's news waited beside " << kClaimed << " computers registering as relays again and again:" << figures;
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

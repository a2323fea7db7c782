// The relay's shared limits at a full room of honest peers that each hold
// one, on the real VLTRelay, each peer on a loopback address of its own:
// - slow clients, more of them than the strangers' room of a limit: heads
//   sent over 2-5 s at a small MaxConnections, or bodies sent at 10 KB/s to
//   a threaded plug-in at a small ThreadLimit. Each asks again 0.5 s after
//   it is turned away, and at once after an answer. The room serves as many
//   as it can over the test's time: a newcomer whose taking would not even
//   the shares (it holds none, each peer in the room one) is turned away and
//   comes back later, so the requests in the room finish; a relay that gives
//   every newcomer the oldest one's place answers one room-full and then
//   almost nothing;
// - a parent relay with more child relays than it has transfers, each child
//   answering "notify" only after 7 s, as on a slow or busy link, and three
//   messages of the parent's news: each child gets each message once and in
//   order, and the parent counts each delivery. A parent that takes a
//   child's POST back for the next child's sends every child news it had
//   already, out of order, and logs the POSTs it took back;
// - computers behind one address on a slow shared link, whose downloads are
//   read a little every second and a half, more of them than the address's
//   part of the connections: while the room has space, the address's next
//   computer is answered, and no download is cut. A relay that counts an
//   answer its reader takes slowly in the address's part closes the next
//   computer unanswered;
// - at a full room, a computer whose download paused (a mobile computer
//   handed over to another network) beside its own idle kept-alive
//   connections: the idle connections make way for newcomers at other
//   addresses, and the download goes on to its end. A relay that takes the
//   address's oldest waiting connection whatever it waits for cuts the
//   download and keeps the idle ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ComputersBehindOneAddress.h"
#include "HTTPExchange.h"
#include "LateChildren.h"
#include "PartyLedger.h"
#include "ProcessSupport.h"
#include "RelayProcess.h"
#include "RelayStatusAtParent.h"
#include "RelayTestSupport.h"
#include "RelayTree.h"
#include "StandInParent.h"
#include "ConnectionFlood.h"
#include "foundation/net/FairShares.h"
#include "notifications/NotificationTestSupport.h"
#include "platform/net/OpenFileLimit.h"

namespace full_room_of_honest_peers_end_to_end_test {

namespace {

using namespace relaytest;
using std::chrono::milliseconds;
using std::chrono::seconds;

// How long the slow clients ask, and the part of what the room can serve in
// that time they must be answered at least: half, for the time between a
// request's end and the next one's start, and for a busy machine.
constexpr seconds kAskingFor{20};
constexpr std::uint64_t kSafetyFactor = 2;
constexpr milliseconds kRetryAfter{500};
// A hang, not a timing: a request in the room is answered within a second
// of its last byte.
constexpr seconds kAnswerWithin{15};

// One kind of slow client, and the limit whose room it fills.
struct SlowClients {
  const char* name;
  // "a GET head over 2-5 s", for the failure message.
  const char* asking;
  std::size_t clients;
  // The plug-in whose ThreadLimit is the limit; null: MaxConnections is.
  const char* plugIn;
  std::uint64_t capacity;
  std::string request;
  // Sent in this many pieces, evenly over a time from `fastest` (the first
  // client) to `slowest` (every seventh), the first piece at once.
  std::size_t pieces;
  milliseconds fastest;
  milliseconds slowest;
};

// Names the case in gtest's messages.
[[maybe_unused]] void PrintTo(const SlowClients& c, std::ostream* out) { *out << c.name; }

// The page the clients ask for, under the web root (WriteCrowdSite).
const std::string kPageRequest = "GET /vxsites/site/small.txt HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n";

// A mailbox request of 20 KB: the crowd's, spaced out.
std::string SpacedMailboxRequest() {
  const std::string body = CrowdMailboxBody + std::string(20000 - CrowdMailboxBody.size(), ' ');
  return "POST /mailbox-request HTTP/1.1\r\nHost: relay\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

const SlowClients kSlowClients[] = {
    {"HeadsOverSeconds", "a GET head over 2-5 s", 200, nullptr, 160, kPageRequest, 8, seconds(2), seconds(5)},
    // 21 pieces of about a kilobyte, one every 100 ms.
    {"BodiesAt10KBps", "a 20 KB mailbox-request body at 10 KB/s", 40, "mailbox-request", 16, SpacedMailboxRequest(),
     21, seconds(2), seconds(2)},
};

class FullRoomOfSlowClients : public RelayProcessTest, public ::testing::WithParamInterface<SlowClients> {
 protected:
  FullRoomOfSlowClients() {
    std::signal(SIGPIPE, SIG_IGN);
    // The relay's own certificate: no self-signed one to make at start.
    InstallClientCertificates();
    WriteMasthead();
    WriteCrowdSite(Storage());
  }
};

TEST_P(FullRoomOfSlowClients, AsManyFinishAsTheRoomCanServe) {
  const SlowClients& c = GetParam();
  const std::string limit =
      c.plugIn ? "ThreadLimit " + std::to_string(c.capacity) + " of " + c.plugIn
               : "MaxConnections " + std::to_string(c.capacity);
  WriteConfig(c.plugIn ? Setting("HTTPServer", "ThreadLimit", c.plugIn, std::to_string(c.capacity))
                       : Setting("VLTRelay", "HTTPServer", "MaxConnections", std::to_string(c.capacity)));
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::uint64_t room = FairShareLimit::QuarterShape(c.capacity).RoomOf(PeerRank::Stranger);
  ASSERT_GT(c.clients, room) << "the clients do not fill the room";

  PartyLedger asks(std::to_string(c.clients) + " clients at their own addresses, each sending " + c.asking);
  const auto until = std::chrono::steady_clock::now() + kAskingFor;
  std::vector<std::thread> clients;
  for (std::size_t n = 0; n < c.clients; ++n) {
    clients.emplace_back([&, n] {
      const std::string source = ClientAddress(static_cast<int>(n));
      const milliseconds takes = c.fastest + (c.slowest - c.fastest) * static_cast<long>(n % 7) / 6;
      const milliseconds interval = takes / static_cast<long>(c.pieces - 1);
      const std::size_t piece = (c.request.size() + c.pieces - 1) / c.pieces;
      while (std::chrono::steady_clock::now() < until) {
        KeptAlive connection(Address(), source.c_str(), kAnswerWithin);
        HTTPAnswer answer;
        if (connection.SendPaced(c.request, piece, interval)) answer = connection.Read();
        // Only what ended within the time counts.
        if (std::chrono::steady_clock::now() >= until) return;
        const bool answered = answer.received && answer.status == 200;
        asks.Note(answered, source, [&] { return HowEnded(answer, connection); });
        // The client's own pause before it asks again.
        if (!answered) std::this_thread::sleep_for(kRetryAfter);
      }
    });
  }
  for (std::thread& client : clients) client.join();

  // The room serves one request of the slowest client after another.
  const std::uint64_t servable = room * static_cast<std::uint64_t>(kAskingFor / c.slowest);
  EXPECT_GE(asks.Answered(), servable / kSafetyFactor)
      << asks.Answered() << " answered in " << kAskingFor.count() << " s at " << limit << ": the strangers' room of "
      << room << " serves " << servable << " requests of " << c.slowest.count() << " ms in that time, and at least 1/"
      << kSafetyFactor << " of them must be answered. Each client asked again " << kRetryAfter.count()
      << " ms after it was turned away.\n"
      << asks.Report();
  EXPECT_EQ(Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FullRoomOfSlowClients, ::testing::ValuesIn(kSlowClients),
                         [](const ::testing::TestParamInfo<SlowClients>& info) { return info.param.name; });

// The office whose computers share one address and a slow link.
constexpr char kOffice[] = "127.0.0.5";
// A page, asked for on a connection kept alive after it.
const std::string kKeptAlivePage = "GET /vxsites/site/small.txt HTTP/1.1\r\nHost: relay\r\n\r\n";

class ComputersOnASlowLink : public RelayProcessTest {
 protected:
  ComputersOnASlowLink() {
    std::signal(SIGPIPE, SIG_IGN);
    InstallClientCertificates();
    WriteMasthead();
    WriteCrowdSite(Storage());
  }
};

// The downloads' link: 2 KiB every 1.5 s each (about 1.3 KB/s), each
// connection offering a window of a few KiB. A pace a reader keeps, not a
// wait of the test: the relay sees the answer wait on its reader after a
// second without a byte taken.
constexpr int kSlowWindow = 4096;
constexpr std::size_t kSlowPiece = 2048;
constexpr milliseconds kSlowInterval{1500};
// Pieces each download takes before the next computer asks: well past the
// second after which the relay sees each answer wait on its reader.
constexpr std::size_t kPiecesBeforeAsking = 3;

TEST_F(ComputersOnASlowLink, TheAddressesNextComputerIsAnsweredWhileTheRoomHasSpace) {
  // A relay at 1,024 open files, as a service manager starts it: its room of
  // connections and an address's part of it are those it sizes itself to.
  openFileLimit_ = std::make_pair(std::uint64_t{1024}, std::uint64_t{1024});
  const ConnectionBounds bounds = SizeConnections({2048, 1024, 1024}, {1024, 1024}).bounds;
  const std::size_t downloads = bounds.perClient + 10;
  ASSERT_LT(downloads + 1, bounds.connections / 2) << "the downloads would take most of the room";
  WriteConfig("");
  ASSERT_NO_FATAL_FAILURE(Start());

  PacedDownloads office(Address(), kOffice, CrowdLongDownload, downloads, kSlowWindow, kSlowPiece, kSlowInterval);
  ASSERT_TRUE(Within(seconds(30),
                     [&] { return office.Begun() == downloads && office.LeastPieces() >= kPiecesBeforeAsking; }))
      << "the downloads did not all begin: " << office.Describe() << "\n"
      << Log();

  PartyLedger next("the next computer behind " + std::string(kOffice) + ", asking for a page");
  {
    KeptAlive computer(Address(), kOffice, kAnswerWithin);
    const HTTPAnswer answer = computer.Ask(GetRequest("/vxsites/site/small.txt"));
    next.Note(answer.received && answer.status == 200, "a page", [&] { return HowEnded(answer, computer); });
  }
  const std::size_t cut = office.EndedEarly();
  std::string context = "; meanwhile " + office.Describe() + ", read " + std::to_string(kSlowPiece) + " bytes every " +
                        std::to_string(kSlowInterval.count()) + " ms each, at " + std::to_string(bounds.connections) +
                        " connections, of which the address's part is " + std::to_string(bounds.perClient) +
                        "; the relay holds " + std::to_string(DescriptorsOf(pid_)) + " descriptors";
  // The relay's log is whole once it has stopped.
  EXPECT_EQ(Stop(), 0);
  context += "; its lines about " + std::string(kOffice) + ":\n" + RefusalLines(Log(), kOffice);
  EXPECT_TRUE(next.AllAnswered()) << next.Report() << context;
  // With room to spare nothing is taken from the address.
  EXPECT_EQ(cut, 0u) << "downloads cut while the room had space" << context;
}

// A small room, so that a few dozen connections fill it: an address's part
// is 10, the strangers' room 30.
constexpr std::uint64_t kSmallRoom = 40;
// The computer whose download pauses, its idle connections, and the
// newcomers at addresses of their own once the room is full.
constexpr char kMobile[] = "127.0.0.6";
constexpr std::size_t kMobileIdle = 4;
constexpr std::size_t kNewcomers = 3;
// The download's pace before it pauses: 16 KiB every 250 ms (64 KB/s),
// through a window of 16 KiB, for a second.
constexpr int kMobileWindow = 16384;
constexpr std::size_t kMobilePiece = 16384;
constexpr milliseconds kMobileInterval{250};
constexpr std::size_t kMobilePiecesBeforePause = 4;
// How far into its pause the computer opens its other connections: past
// the second after which the relay sees the download wait on its reader.
constexpr seconds kIdleOpenedIntoPause{2};

TEST_F(ComputersOnASlowLink, AtAFullRoomAnAddressesIdleConnectionsMakeWayBeforeItsPausedDownload) {
  WriteConfig(Setting("VLTRelay", "HTTPServer", "MaxConnections", std::to_string(kSmallRoom)));
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::uint64_t room = FairShareLimit::QuarterShape(kSmallRoom).RoomOf(PeerRank::Stranger);
  const std::size_t others = room - 1 - kMobileIdle;

  // Computers at addresses of their own, each with a kept-alive connection
  // idle after its page: with the mobile computer's, the strangers' room.
  std::vector<std::unique_ptr<KeptAlive>> idle;
  for (std::size_t n = 0; n < others; ++n) {
    idle.push_back(std::make_unique<KeptAlive>(Address(), ClientAddress(static_cast<int>(n)).c_str(), kAnswerWithin));
    const HTTPAnswer answer = idle.back()->Ask(kKeptAlivePage);
    ASSERT_TRUE(answer.received && answer.status == 200)
        << "the computer at " << ClientAddress(static_cast<int>(n)) << ": " << HowEnded(answer, *idle.back());
  }
  PacedDownloads download(Address(), kMobile, CrowdLongDownload, 1, kMobileWindow, kMobilePiece, kMobileInterval);
  ASSERT_TRUE(Within(seconds(30),
                     [&] { return download.Begun() == 1 && download.LeastPieces() >= kMobilePiecesBeforePause; }))
      << download.Describe();
  download.Pause();
  // The computer's own pace, as a handover goes: its other connections come
  // a while into the download's pause, when the relay sees the download
  // wait on its reader. (Come earlier, they would be its oldest waiting
  // connections, and a relay that takes the oldest whatever it waits for
  // would pass.)
  std::this_thread::sleep_for(kIdleOpenedIntoPause);
  std::vector<std::unique_ptr<KeptAlive>> mobileIdle;
  for (std::size_t n = 0; n < kMobileIdle; ++n) {
    mobileIdle.push_back(std::make_unique<KeptAlive>(Address(), kMobile, kAnswerWithin));
    const HTTPAnswer answer = mobileIdle.back()->Ask(kKeptAlivePage);
    ASSERT_TRUE(answer.received && answer.status == 200)
        << "the mobile computer's connection " << n << ": " << HowEnded(answer, *mobileIdle.back());
  }

  // Each newcomer keeps its connection, as the others do: the next one
  // finds the room full again.
  PartyLedger newcomers(std::to_string(kNewcomers) + " newcomers at addresses of their own, each asking for a page");
  std::vector<std::unique_ptr<KeptAlive>> newcomerConnections;
  for (std::size_t n = 0; n < kNewcomers; ++n) {
    const std::string source = ClientAddress(static_cast<int>(100 + n));
    newcomerConnections.push_back(std::make_unique<KeptAlive>(Address(), source.c_str(), kAnswerWithin));
    KeptAlive& computer = *newcomerConnections.back();
    const HTTPAnswer answer = computer.Ask(kKeptAlivePage);
    newcomers.Note(answer.received && answer.status == 200, source, [&] { return HowEnded(answer, computer); });
  }
  // Back on a link: the rest of the download as fast as it comes.
  download.ReadFreely();
  const bool ended = Within(seconds(30), [&] { return download.Whole() + download.EndedEarly() == 1; });

  const auto closed = [](const std::vector<std::unique_ptr<KeptAlive>>& connections) {
    return std::count_if(connections.begin(), connections.end(), [](const auto& c) { return c->Readable(); });
  };
  const std::size_t whole = download.Whole();
  const auto mobileIdleClosed = closed(mobileIdle);
  std::string context = "\nat MaxConnections " + std::to_string(kSmallRoom) + " (the strangers' room " +
                        std::to_string(room) + "): " + download.Describe() + (ended ? "" : ", not ended") + "; of " +
                        kMobile + "'s " + std::to_string(kMobileIdle) + " idle connections " +
                        std::to_string(mobileIdleClosed) + " closed; of the " + std::to_string(others) +
                        " computers' idle connections elsewhere " + std::to_string(closed(idle)) + " closed";
  // The relay's log is whole once it has stopped.
  EXPECT_EQ(Stop(), 0);
  context += "; the relay's lines about " + std::string(kMobile) + ":\n" + RefusalLines(Log(), kMobile);
  EXPECT_TRUE(newcomers.AllAnswered()) << newcomers.Report() << context;
  EXPECT_EQ(whole, 1u) << "the paused download was not read to its end" << context;
  // The room was full: the newcomers came in on what the mobile computer
  // held.
  EXPECT_GE(mobileIdleClosed, 1) << "nothing of " << kMobile << " made way" << context;
}

// Computer IDs: the stand-in top gives each registration the ID its Body
// names.
constexpr std::uint64_t kParentID = 9001;
constexpr std::uint64_t kFirstChildID = 7000;
// More children than the relays' room of P's transfers (78 of 89 at a
// limit of 1,024 open files), each answering after a child's slow time.
constexpr std::size_t kChildren = 100;
constexpr seconds kChildAnswersAfter{7};
const std::uint32_t kNews[] = {101, 102, 103};
// A child's three messages, each answered after 7 s, and the pauses of the
// children that found no place at first: a bound for a hang.
constexpr seconds kDeliveredWithin{120};

// P below the stand-in top, posting its children's news to its own port at
// each child's address.
class LateChildrenOfAFullParent : public UnderStandInTop {
 protected:
  LateChildrenOfAFullParent() {
    std::signal(SIGPIPE, SIG_IGN);
    // A listener and a connection for each child, beside the test's own.
    (void)RaiseOpenFileSoftLimit(4096);
    address_ = RelayAddress(0);
    InstallClientCertificates();
    WriteMasthead();
  }
};

TEST_F(LateChildrenOfAFullParent, EachChildGetsEachMessageOnceAndInOrder) {
  // P as a service manager starts it: 1,024 open files, hard and soft.
  openFileLimit_ = std::make_pair(std::uint64_t{1024}, std::uint64_t{1024});
  const std::uint64_t transfers = SizeConnections({2048, 1024, 1024}, {1024, 1024}).bounds.transfers;
  const std::uint64_t room = FairShareLimit::QuarterShape(transfers).RoomOf(PeerRank::RelayBelow);
  ASSERT_GT(kChildren, room) << "the children do not fill the relays' room of " << transfers << " transfers";
  WriteConfig(SettingsBelow(top_.URL(), kParentID, "0") + PostingToChildren(port_));
  ASSERT_NO_FATAL_FAILURE(Start());
  // P's own agent registers at it, which makes P a relay registered at the
  // top.
  ASSERT_EQ(RegisterThrough(Address(), std::to_string(kParentID), nullptr, false)
                .Header("x-veltro-clientregister-status"),
            "Success")
      << Log();
  const std::vector<std::string> addresses = LateChildAddresses(kChildren);
  LateChildren children(addresses, port_, pki_ + "/client.pem", pki_ + "/client.key", kChildAnswersAfter);
  ASSERT_TRUE(children.Listening());
  ASSERT_EQ(RegisterChildren(Address(), addresses, kFirstChildID), kChildren) << Log();

  // The news from P's parent for every child. Each message after the first
  // comes once half the children have the one before: P sends it to some of
  // them on its own and, to those still waiting, with what they wait for.
  ChildrenHeard heard(children);
  for (std::size_t k = 0; k < std::size(kNews); ++k) {
    if (k > 0) {
      ASSERT_TRUE(Within(kDeliveredWithin, [&] { return heard.Hearing(kNews[k - 1]) >= kChildren / 2; }))
          << heard.Hearing(kNews[k - 1]) << " children heard message " << kNews[k - 1] << "\n"
          << Log();
    }
    const std::string json = R"({"forwarded":[{"command":)" + std::to_string(kNews[k]) + "}]}";
    ASSERT_EQ(PostNotify(Address(), Deflated(json), "Content-Encoding: deflate\r\n", kRootAddress).status, 200);
  }
  // Every child has the last message, and no POST waits for its answer.
  const bool settled = Within(kDeliveredWithin, [&] {
    return heard.Hearing(kNews[std::size(kNews) - 1]) == kChildren && children.Waiting() == 0;
  });

  const auto listed = [](const std::vector<std::uint32_t>& commands) {
    std::string text;
    for (const std::uint32_t command : commands) text += (text.empty() ? "" : ", ") + std::to_string(command);
    return text.empty() ? std::string("nothing") : text;
  };
  const std::vector<std::uint32_t> news(std::begin(kNews), std::end(kNews));
  std::size_t wrong = 0;
  std::string examples;
  for (std::size_t n = 0; n < kChildren; ++n) {
    const std::vector<std::uint32_t>& commands = heard.Of(n);
    const LateChildren::Record record = children.Of(n);
    if (commands == news || ++wrong > 5) continue;
    examples += "\n  the child at " + addresses[n] + ": heard " + listed(commands) + " in " +
                std::to_string(record.bodies.size()) + " POSTs, " + std::to_string(record.answered) +
                " answered, " + std::to_string(record.cut) + " closed by P before their answer";
  }
  EXPECT_EQ(wrong, 0u) << wrong << " of " << kChildren << " children (each answering after "
                       << kChildAnswersAfter.count() << " s, at " << transfers << " transfers) did not hear "
                       << listed(news) << " once each, in order"
                       << (settled ? "" : "; P's deliveries had not ended after " +
                                              std::to_string(kDeliveredWithin.count()) + " s")
                       << ":" << examples;

  // P counts each delivery: none of its POSTs to the children failed or
  // had its place taken back.
  const std::string log = Log();
  std::size_t failed = 0;
  std::string lines;
  for (const char* said : {" not delivered", "place was taken back"}) {
    for (std::size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) {
      const std::size_t begin = log.rfind('\n', at) + 1;
      const std::string line = log.substr(begin, log.find('\n', at) - begin);
      if (!Contains(line, "https://127.0.4.")) continue;
      if (++failed <= 5) lines += "\n  " + line;
    }
  }
  EXPECT_EQ(failed, 0u) << "P logged " << failed
                        << " of its POSTs to the children as not delivered, or taken back:" << lines;
  EXPECT_EQ(Stop(), 0);
}

}  // namespace

}  // namespace full_room_of_honest_peers_end_to_end_test

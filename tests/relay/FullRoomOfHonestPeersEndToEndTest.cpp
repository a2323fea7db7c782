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
//   already, out of order, and logs the POSTs it took back as not delivered.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iterator>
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

std::vector<std::string> ChildAddresses() {
  std::vector<std::string> addresses;
  for (std::size_t n = 0; n < kChildren; ++n) addresses.push_back("127.0.4." + std::to_string(1 + n));
  return addresses;
}

// The commands each child was sent, in the order they came, each body
// read once.
class ChildrenHeard {
 public:
  explicit ChildrenHeard(const LateChildren& children) : children_(children), heard_(kChildren) {}

  const std::vector<std::uint32_t>& Of(std::size_t child) {
    Heard& heard = heard_[child];
    const LateChildren::Record record = children_.Of(child);
    for (; heard.bodies < record.bodies.size(); ++heard.bodies) {
      try {
        for (const ForwardedClientMessage& m : notifytest::Inflated(record.bodies[heard.bodies]).forwarded)
          heard.commands.push_back(m.message.command);
      } catch (...) {
        heard.commands.push_back(0);  // not a notification
      }
    }
    return heard.commands;
  }
  // How many children heard the command.
  std::size_t Hearing(std::uint32_t command) {
    std::size_t count = 0;
    for (std::size_t n = 0; n < kChildren; ++n) {
      const std::vector<std::uint32_t>& commands = Of(n);
      count += std::find(commands.begin(), commands.end(), command) != commands.end();
    }
    return count;
  }

 private:
  struct Heard {
    std::size_t bodies = 0;
    std::vector<std::uint32_t> commands;
  };
  const LateChildren& children_;
  std::vector<Heard> heard_;
};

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
  const std::vector<std::string> addresses = ChildAddresses();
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

  // P counts each delivery: none of its POSTs to the children failed.
  const std::string log = Log();
  std::size_t failed = 0;
  std::string lines;
  for (std::size_t at = log.find(" not delivered"); at != std::string::npos; at = log.find(" not delivered", at + 1)) {
    const std::size_t begin = log.rfind('\n', at) + 1;
    const std::string line = log.substr(begin, log.find('\n', at) - begin);
    if (!Contains(line, "https://127.0.4.")) continue;
    if (++failed <= 5) lines += "\n  " + line;
  }
  EXPECT_EQ(failed, 0u) << "P logged " << failed << " of its POSTs to the children as not delivered:" << lines;
  EXPECT_EQ(Stop(), 0);
}

}  // namespace

}  // namespace full_room_of_honest_peers_end_to_end_test

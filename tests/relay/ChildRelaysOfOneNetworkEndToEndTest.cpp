// A group of child relays that share a network, beside child relays at
// addresses of their own, getting their news from a parent relay P, the
// real VLTRelay, at a small open-file limit below a stand-in top. The group
// is eight relays either
// - at their own IPv6 addresses of one /64, each listening there (a site's
//   relays, given addresses of the site's one /64), or
// - behind one IPv4 address, where one listener answers for all of them
//   (an office's relays behind its NAT),
// beside 22 relays at IPv4 addresses of their own: more children than P's
// places for children not known to answer quickly, so that children wait
// for places. Every child answers each POST slowly, seconds after its body
// came, well within the place time its answers earned, and P has heard
// each answer before. The group's news comes first, and while the group's
// POSTs are being answered, the others' news: they find the places taken,
// most by the group's part. Then news for every child keeps coming, a wave
// whenever a few POSTs have been answered since the last.
// - A POST whose child answers within its place time is never taken back,
//   whatever its address holds: every child gets each message once and in
//   order, none missing, and P logs no failed delivery to any of them. A
//   parent that takes back the group's POSTs for the newcomers while the
//   group is answering them sends the group its news again, after newer
//   news, and logs each as a delivery that failed.
// - A relay at an IPv6 address that answers is a listener of its own: the
//   IPv6 group's news is as quick as the others', the median within half
//   as much again. A parent that parts them as one /64 serves them one at a
//   time behind the others. (The relays behind one IPv4 address are one
//   listener: their news may wait behind the others'.)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "HTTPExchange.h"
#include "LateChildren.h"
#include "OwnNetworkNamespace.h"
#include "ProcessSupport.h"
#include "RelayProcess.h"
#include "RelayStatusAtParent.h"
#include "RelayTree.h"
#include "foundation/net/FairShares.h"
#include "notifications/NotificationTestSupport.h"
#include "notifications/RelayNotificationQueue.h"
#include "platform/net/OpenFileLimit.h"

namespace child_relays_of_one_network_end_to_end_test {

namespace {

using namespace relaytest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Computer IDs: the stand-in top gives each registration the ID its Body
// names.
constexpr std::uint64_t kParentID = 9102;
constexpr std::uint64_t kFirstOwnID = 7600;  // the relays at IPv4 addresses of their own
constexpr std::uint64_t kFirstGroupID = 7700;
// P as a small service starts it: 256 open files give it 17 transfers, 15
// of them the relays' part, 12 of those for children not known to answer
// quickly. In the field 100 relays at IPv4 addresses and 20 of one network
// against 75 such places; here 22 and 8 against 12: the children outnumber
// the places more than twice, and the group alone fills two thirds of them.
constexpr std::uint64_t kOpenFiles = 256;
constexpr std::size_t kOwn = 22;
constexpr std::size_t kGroup = 8;
// Every child's answer time: slow (past the second within which a child
// answers quickly), and well within the five seconds P keeps the place of
// any child that answered, for a loaded machine.
constexpr milliseconds kAnswer{1500};
// After the first news, a wave for every child each time this many POSTs
// have been answered since the last (a third of the places), for as many
// waves: some ten rounds of the places, every child's news waiting for one.
constexpr std::size_t kAnswersPerWave = 4;
constexpr int kWaves = 16;
// A hang, not a timing.
constexpr seconds kHang{60};
// The commands: each part's first news, which P hears them answer, then
// the news the test follows.
constexpr std::uint32_t kGroupHeard = 301;
constexpr std::uint32_t kOwnHeard = 302;
constexpr std::uint32_t kFirstNews = 311;
// The IPv6 group's /64, and P's IPv6 address, on a /64 of its own.
std::string GroupIPv6Address(std::size_t n) { return "fd00:5:6:7::" + std::to_string(1 + n); }
constexpr char kParentIPv6[] = "fd00:5:6:1::2";
constexpr char kOfficeAddress[] = "127.0.7.1";
// The IPv6 group's medians may differ by this factor at most.
constexpr double kMedianWithin = 1.5;

enum class Group {
  AtOwnIPv6AddressesOfOneNetwork,
  BehindOneIPv4Address,
};

struct GroupShape {
  const char* name;
  Group group;
};

// Names the case in the test's output.
void PrintTo(const GroupShape& shape, std::ostream* out) { *out << shape.name; }

const GroupShape kGroups[] = {
    {"EightAtTheirOwnIPv6AddressesOfOneNetwork", Group::AtOwnIPv6AddressesOfOneNetwork},
    {"EightBehindOneIPv4AddressWithOneListener", Group::BehindOneIPv4Address},
};

std::vector<std::string> NamespaceAddresses() {
  std::vector<std::string> addresses{kParentIPv6};
  for (std::size_t n = 0; n < kGroup; ++n) addresses.push_back(GroupIPv6Address(n));
  return addresses;
}

std::vector<std::uint64_t> IDs(std::uint64_t first, std::size_t count) {
  std::vector<std::uint64_t> ids;
  for (std::size_t n = 0; n < count; ++n) ids.push_back(first + n);
  return ids;
}

// What one computer was sent: the command of each message for it, in the
// order the bodies came, and when the body holding it came.
struct Heard {
  std::vector<std::uint32_t> commands;
  std::vector<Clock::time_point> at;
  std::optional<Clock::time_point> When(std::uint32_t command) const {
    const auto found = std::find(commands.begin(), commands.end(), command);
    if (found == commands.end()) return std::nullopt;
    return at[static_cast<std::size_t>(found - commands.begin())];
  }
};

// What the children's listeners were sent, by the computer each message is
// for: one listener may answer for many computers. Each body read once.
class ComputersHeard {
 public:
  explicit ComputersHeard(std::vector<const LateChildren*> listeners) : listeners_(std::move(listeners)) {
    for (const LateChildren* children : listeners_) read_.emplace_back(children->Count(), 0);
  }

  const Heard& Of(std::uint64_t id) {
    Read();
    return heard_[id];
  }
  bool AllHeard(const std::vector<std::uint64_t>& ids, std::uint32_t command) {
    Read();
    return std::all_of(ids.begin(), ids.end(), [&](std::uint64_t id) { return heard_[id].When(command).has_value(); });
  }

 private:
  void Read() {
    for (std::size_t l = 0; l < listeners_.size(); ++l) {
      const milliseconds answer = listeners_[l]->AnswerAfter();
      for (std::size_t n = 0; n < read_[l].size(); ++n) {
        const LateChildren::Record record = listeners_[l]->Of(n);
        for (std::size_t& body = read_[l][n]; body < record.bodies.size(); ++body) {
          const Clock::time_point came = record.due[body] - answer;
          try {
            for (const ForwardedClientMessage& m : notifytest::Inflated(record.bodies[body]).forwarded) {
              Heard& heard = heard_[m.dest.value_or(0)];
              heard.commands.push_back(m.message.command);
              heard.at.push_back(came);
            }
          } catch (...) {
            heard_[0].commands.push_back(0);  // not a notification
            heard_[0].at.push_back(came);
          }
        }
      }
    }
  }

  std::vector<const LateChildren*> listeners_;
  std::vector<std::vector<std::size_t>> read_;  // bodies read, per listener and address
  std::map<std::uint64_t, Heard> heard_;
};

std::string Listed(const std::vector<std::uint32_t>& commands) {
  std::string text;
  for (const std::uint32_t command : commands) text += (text.empty() ? "" : " ") + std::to_string(command);
  return text.empty() ? std::string("nothing") : text;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The lines of the log that hold `part`.
std::vector<std::string> LinesWith(const std::string& log, const std::string& part) {
  std::vector<std::string> lines;
  for (std::size_t begin = 0; begin < log.size();) {
    const std::size_t end = std::min(log.find('\n', begin), log.size());
    const std::string line = log.substr(begin, end - begin);
    if (Contains(line, part)) lines.push_back(line);
    begin = end + 1;
  }
  return lines;
}

// In a network namespace of its own (its first base, made before any of the
// test's sockets and threads): the group's IPv6 addresses and P's are there.
class ChildRelaysOfOneNetwork : private OwnNetworkNamespace,
                                public UnderStandInTop,
                                public ::testing::WithParamInterface<GroupShape> {
 protected:
  ChildRelaysOfOneNetwork() : OwnNetworkNamespace(NamespaceAddresses()) {
    std::signal(SIGPIPE, SIG_IGN);
    // A listener and a connection for each child, beside the test's own.
    (void)RaiseOpenFileSoftLimit(4096);
    address_ = RelayAddress(0);
    // The IPv6 group registers at P from its own addresses.
    alsoListenOn_ = kParentIPv6;
    InstallClientCertificates();
    WriteMasthead();
    const std::uint64_t transfers = SizeConnections({2048, 1024, 1024}, {kOpenFiles, kOpenFiles}).bounds.transfers;
    const std::uint64_t part = FairShareLimit::QuarterShape(transfers).RoomOf(PeerRank::RelayBelow);
    const RelayNotificationLimits limits;
    slowPlaces_ = part - std::min(part, limits.quickPlaces + limits.wordPlaces);
  }

  void SetUp() override {
    if (!Failure().empty()) GTEST_SKIP() << Failure();
  }

  bool IPv6() const { return GetParam().group == Group::AtOwnIPv6AddressesOfOneNetwork; }
  // Where the group's computers register from, one each.
  std::vector<std::string> GroupComputerAddresses() const {
    std::vector<std::string> addresses;
    for (std::size_t n = 0; n < kGroup; ++n) addresses.push_back(IPv6() ? GroupIPv6Address(n) : kOfficeAddress);
    return addresses;
  }
  std::vector<std::string> GroupListeners() const {
    return IPv6() ? GroupComputerAddresses() : std::vector<std::string>{kOfficeAddress};
  }
  // The address P posts the news of the `n`th of `everyone` to.
  std::string AddressOf(std::size_t n) const {
    if (n >= kGroup) return LateChildAddresses(kOwn)[n - kGroup];
    return IPv6() ? GroupIPv6Address(n) : kOfficeAddress;
  }
  // What P logs of a delivery to the address that failed (an IPv6 host in
  // brackets), or to any child with an empty address.
  std::string NotDelivered(const std::string& address = "") const {
    const std::string host = Contains(address, ":") ? "[" + address + "]" : address;
    return (address.empty() ? "" : "https://" + host) + ":" + std::to_string(childPort_) + "/notify not delivered";
  }

  // P below the stand-in top, the children listening and registered at
  // it, each answering every POST after kAnswer.
  void StartTree() {
    ASSERT_GT(kOwn + kGroup, 2 * slowPlaces_) << "the children do not outnumber P's places";
    ASSERT_LE(kGroup, slowPlaces_) << "the group does not fit the places it is to hold";
    openFileLimit_ = std::make_pair(kOpenFiles, kOpenFiles);
    WriteConfig(SettingsBelow(top_.URL(), kParentID, "60") + PostingToChildren(childPort_));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(
        RegisterThrough(Address(), std::to_string(kParentID), nullptr, false).Header("x-veltro-clientregister-status"),
        "Success")
        << Log();
    const std::string certificate = pki_ + "/client.pem";
    const std::string key = pki_ + "/client.key";
    own_ = std::make_unique<LateChildren>(LateChildAddresses(kOwn), childPort_, certificate, key, kAnswer);
    group_ = std::make_unique<LateChildren>(GroupListeners(), childPort_, certificate, key, kAnswer);
    ASSERT_TRUE(own_->Listening());
    ASSERT_TRUE(group_->Listening());
    heard_ = std::make_unique<ComputersHeard>(std::vector<const LateChildren*>{own_.get(), group_.get()});
    ASSERT_EQ(RegisterChildren(Address(), LateChildAddresses(kOwn), kFirstOwnID), kOwn) << Log();
    const Endpoint groupRegistersAt = IPv6() ? Endpoint(kParentIPv6, port_) : Address();
    ASSERT_EQ(RegisterChildren(groupRegistersAt, GroupComputerAddresses(), kFirstGroupID), kGroup) << Log();
  }

  // P hears each child answer, the group first and alone: a POST to a child
  // not heard from yet earned no place time, and may be taken back.
  void HearEveryChild() {
    ASSERT_NO_FATAL_FAILURE(PostNews(ForwardedTo(groupIDs_, kGroupHeard)));
    ASSERT_TRUE(Within(kHang, [&] { return heard_->AllHeard(groupIDs_, kGroupHeard) && group_->Waiting() == 0; }))
        << "P did not hear every relay of the group answer\n"
        << Log();
    ASSERT_NO_FATAL_FAILURE(PostNews(ForwardedTo(ownIDs_, kOwnHeard)));
    ASSERT_TRUE(Within(kHang, [&] { return heard_->AllHeard(ownIDs_, kOwnHeard) && own_->Waiting() == 0; }))
        << "P did not hear every relay at an address of its own answer\n"
        << Log();
  }

  // P's parent sends P news.
  void PostNews(const std::string& json) {
    const HTTPAnswer posted = PostNotify(Address(), Deflated(json), "Content-Encoding: deflate\r\n", kRootAddress);
    ASSERT_EQ(posted.status, 200) << posted.head;
  }

  std::size_t Answered() const { return own_->Answered() + group_->Answered(); }
  std::size_t Waiting() const { return own_->Waiting() + group_->Waiting(); }

  // The POSTs P closed before their answer, and those it sent, to the
  // relays of a part.
  struct Posts {
    std::size_t sent = 0;
    std::size_t cut = 0;
  };
  static Posts PostsTo(const LateChildren& children) {
    Posts posts;
    for (std::size_t n = 0; n < children.Count(); ++n) {
      const LateChildren::Record record = children.Of(n);
      posts.sent += record.bodies.size();
      posts.cut += record.cut;
    }
    return posts;
  }

  // The port P posts its children's news to, at each child's address, held
  // for the whole test (see ChildTurnsEndToEndTest).
  testsupport::ReservedLoopbackPort childPortHold_;
  int childPort_ = childPortHold_.Port();
  std::uint64_t slowPlaces_ = 0;
  const std::vector<std::uint64_t> ownIDs_ = IDs(kFirstOwnID, kOwn);
  const std::vector<std::uint64_t> groupIDs_ = IDs(kFirstGroupID, kGroup);
  std::unique_ptr<LateChildren> own_;
  std::unique_ptr<LateChildren> group_;
  std::unique_ptr<ComputersHeard> heard_;
};

TEST_P(ChildRelaysOfOneNetwork, GetEachMessageOnceAndInOrderBesideRelaysAtAddressesOfTheirOwn) {
  const auto began = Clock::now();
  ASSERT_NO_FATAL_FAILURE(StartTree());
  ASSERT_NO_FATAL_FAILURE(HearEveryChild());
  std::vector<std::uint64_t> everyone = groupIDs_;
  everyone.insert(everyone.end(), ownIDs_.begin(), ownIDs_.end());

  // The group's news, which takes places for each of its relays; as they
  // are being answered, the others' news, for which P has places left for
  // a few of them.
  std::uint32_t command = kFirstNews;
  const std::size_t groupAnswered = group_->Answered();
  ASSERT_NO_FATAL_FAILURE(PostNews(ForwardedTo(groupIDs_, command)));
  ASSERT_TRUE(Within(kHang, [&] { return heard_->AllHeard(groupIDs_, command); }))
      << "P did not post the group's news\n"
      << Log();
  ASSERT_NO_FATAL_FAILURE(PostNews(ForwardedTo(ownIDs_, command)));
  ASSERT_EQ(group_->Answered(), groupAnswered)
      << "the group answered before the others' news came: the shape does not test the group's places";

  // Waves for every child, each once a few POSTs were answered since the
  // last: a child that answers finds news waiting for it again, and waits
  // for a place behind the others.
  std::map<std::uint32_t, Clock::time_point> posted;
  for (int wave = 0; wave < kWaves; ++wave) {
    const std::size_t answered = Answered();
    ASSERT_TRUE(Within(kHang, [&] { return Answered() >= answered + kAnswersPerWave; }))
        << "the children's POSTs were not answered\n"
        << Log();
    posted[++command] = Clock::now();
    ASSERT_NO_FATAL_FAILURE(PostNews(ForwardedTo(everyone, command)));
  }
  // Every child has had the last wave, and answered.
  const bool settled = Within(kHang, [&] { return heard_->AllHeard(everyone, command) && Waiting() == 0; });

  // Each child heard P's first news and every later message once, in order.
  const std::string log = Log();
  std::vector<std::uint32_t> news;
  for (std::uint32_t c = kFirstNews; c <= command; ++c) news.push_back(c);
  std::size_t wrong = 0;
  std::string examples;
  for (std::size_t n = 0; n < everyone.size(); ++n) {
    const bool inGroup = n < kGroup;
    std::vector<std::uint32_t> expected{inGroup ? kGroupHeard : kOwnHeard};
    expected.insert(expected.end(), news.begin(), news.end());
    const std::vector<std::uint32_t>& commands = heard_->Of(everyone[n]).commands;
    if (commands == expected || ++wrong > 4) continue;
    examples += "\n  the relay " + std::to_string(everyone[n]) + (inGroup ? " of the group" : "") + " at " +
                AddressOf(n) + ": heard " + Listed(commands) + "; P logged " +
                std::to_string(LinesWith(log, NotDelivered(AddressOf(n))).size()) + " failed deliveries to " +
                (inGroup && !IPv6() ? "the group's address" : "it");
  }
  const Posts groupPosts = PostsTo(*group_);
  const Posts ownPosts = PostsTo(*own_);
  EXPECT_EQ(wrong, 0u) << wrong << " of " << everyone.size() << " children (" << kGroup << " of the group "
                       << GetParam().name << ", " << kOwn << " at IPv4 addresses of their own, all answering after "
                       << kAnswer.count() << " ms, " << slowPlaces_
                       << " slow places) did not hear their first news and " << Listed(news) << " once each, in order"
                       << (settled ? "" : "; P's deliveries had not ended") << "; P closed " << groupPosts.cut
                       << " of the group's POSTs and " << ownPosts.cut
                       << " of the others' before their answer:" << examples;

  // P failed no delivery to any of them.
  const std::vector<std::string> failed = LinesWith(log, NotDelivered());
  std::string failures;
  for (std::size_t n = 0; n < std::min<std::size_t>(failed.size(), 10); ++n) failures += "\n  " + failed[n];
  EXPECT_EQ(failed.size(), 0u) << "P logged deliveries to children that answer within their place time as failed:"
                               << failures;

  // How long each wave's message took to reach each child.
  std::vector<double> groupLatency;
  std::vector<double> ownLatency;
  for (const auto& [c, at] : posted) {
    for (std::size_t n = 0; n < everyone.size(); ++n) {
      const std::optional<Clock::time_point> came = heard_->Of(everyone[n]).When(c);
      if (!came) continue;
      (n < kGroup ? groupLatency : ownLatency).push_back(std::chrono::duration<double>(*came - at).count());
    }
  }
  const double groupMedian = Median(groupLatency);
  const double ownMedian = Median(ownLatency);
  std::printf(
      "[ figures  ] %s: median news latency %.3f s for the group (%zu), %.3f s for the others (%zu); POSTs "
      "sent %zu to the group (%zu closed before their answer), %zu to the others (%zu); %zu \"not "
      "delivered\" lines; %.1f s in all\n",
      GetParam().name, groupMedian, groupLatency.size(), ownMedian, ownLatency.size(), groupPosts.sent, groupPosts.cut,
      ownPosts.sent, ownPosts.cut, failed.size(), std::chrono::duration<double>(Clock::now() - began).count());
  if (IPv6()) {
    // Each relay of the /64 answers at its own address: a listener of its
    // own, served as a relay at an IPv4 address of its own is.
    ASSERT_FALSE(groupLatency.empty() || ownLatency.empty());
    EXPECT_LE(std::max(groupMedian, ownMedian), kMedianWithin * std::min(groupMedian, ownMedian))
        << "the median latency of the news of the relays at their own IPv6 addresses of one /64 (" << groupMedian
        << " s) is not within " << kMedianWithin << "x of that of the relays at IPv4 addresses (" << ownMedian << " s)";
  }

  EXPECT_EQ(Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(ChildRelaysOfOneNetwork, ChildRelaysOfOneNetwork, ::testing::ValuesIn(kGroups),
                         [](const ::testing::TestParamInfo<GroupShape>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace child_relays_of_one_network_end_to_end_test

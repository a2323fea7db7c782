#include "forwarding/reports/RelayStatus.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "StandInParent.h"
#include "formats/json/JSONParser.h"
#include "formats/json/JSONValue.h"
#include "forwarding/reports/ReportTestSupport.h"
#include "foundation/numbers/Numerals.h"
#include "http/client/HTTPRequester.h"
#include "http/server/ServerTestSupport.h"
#include "settings/ConstDataReader.h"
#include "sites/archives/ZlibFilters.h"

// A measure in a failure message.
inline void PrintTo(const RelayStatusSize& size, std::ostream* out) {
  *out << size.entries << " entries, " << size.bytes << " bytes";
}

namespace relay_status_test {

using namespace reporttest;

namespace {

std::string InflateText(const std::string& compressed) {
  std::string out(1 << 20, '\0');
  uLongf length = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &length,
                       reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()),
            Z_OK);
  out.resize(length);
  return out;
}

RelayStatusEntries Read(const std::string& json) {
  RelayStatusEntries entries;
  ReadRelayStatusJSON(ParseJSON(MakeRef(json)), entries);
  return entries;
}

TEST(RelayStatusJSON, ReadsMergesAndRefuses) {
  EXPECT_EQ(Read("[]"), RelayStatusEntries());
  EXPECT_EQ(Read(R"([{"ComputerID":7,"Status":[{"SiteURL":"http://a","SiteVersion":3,"Extra":1}]},
                     {"ComputerID":7,"Status":[{"SiteURL":"http://a","SiteVersion":4},{"SiteURL":"http://b","SiteVersion":1}]}])"),
            (RelayStatusEntries{{7, {{"http://a", 4}, {"http://b", 1}}}}));
  EXPECT_THROW(Read("{}"), JSONTypeMismatch);
  EXPECT_THROW(Read(R"([{"ComputerID":7}])"), NoSuchJSONValue);
  // What was read before the failure stays, the failing computer included.
  RelayStatusEntries partial;
  EXPECT_THROW(ReadRelayStatus(ParseJSON(MakeRef(R"([{"ComputerID":3,"Status":[{"SiteURL":"a","SiteVersion":1}]},
                                                     {"ComputerID":7}])")),
                               partial),
               NoSuchJSONValue);
  EXPECT_EQ(partial, (RelayStatusEntries{{3, {{"a", 1}}}, {7, {}}}));
  EXPECT_THROW(Read(R"([{"ComputerID":"7","Status":[]}])"), JSONTypeMismatch);
  EXPECT_THROW(Read(R"([{"ComputerID":7,"Status":[{"SiteURL":"u","SiteVersion":4294967296}]}])"), NumeralTooLarge);
  // An ID the document could not carry up to the parent.
  for (const char* id : {"9223372036854775808", "18446744073709551615", "-1"}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(Read(std::string(R"([{"ComputerID":)") + id + R"(,"Status":[]}])"), NumeralTooLarge);
  }
}

TEST(RelayStatusJSON, WritesInOrderAndReadsBack) {
  const RelayStatusEntries entries = {{2, {{"http://b", 5}, {"http://a", 4294967295u}}}, {1, {}}};
  const std::string text = WriteRelayStatusJSON(entries);
  // The writer's default form escapes "/".
  EXPECT_EQ(text, R"([{"ComputerID":1,"Status":[]},{"ComputerID":2,"Status":[{"SiteURL":"http:\u002f\u002fa","SiteVersion":4294967295},{"SiteURL":"http:\u002f\u002fb","SiteVersion":5}]}])");
  EXPECT_EQ(Read(text), entries);
  EXPECT_THROW(WriteRelayStatusJSON({{1ull << 63, {}}}), NumeralTooLarge);
}

// The road reads a status without a tree of its values: a child's full
// status (every status the waiting map holds) reads to what the tree of it
// reads to, and takes a fraction of the tree's share of the JSON budget.
TEST(RelayStatusJSON, TheRoadReadsAFullStatusWithoutATree) {
  RelayStatusEntries full;
  for (std::uint64_t computer = 0; computer < MaxRelayStatusEntries / 10; ++computer)
    for (int site = 0; site < 9; ++site)
      full[1000 + computer]["http://relayroot.example.com:52311/cgi-bin/bfgather.exe/site_" + std::to_string(site)] =
          static_cast<std::uint32_t>(computer + site);
  const std::string body = ZlibCompressText(ByteRange(std::string_view(WriteRelayStatusJSON(full))));
  const auto reader = [&body] {
    return ConstDataReader(reinterpret_cast<const std::uint8_t*>(body.data()),
                           reinterpret_cast<const std::uint8_t*>(body.data()) + body.size());
  };
  JSONMemoryBudget unlimited(std::numeric_limits<std::uint64_t>::max());
  std::uint64_t treePeak = 0;
  {
    JSONBudgetShare share(unlimited);
    ConstDataReader bytes = reader();
    RelayStatusEntries read;
    ReadRelayStatusJSON(ReadJSONRequestBody(bytes, true, MaxRelayStatusBodySize, MaxRelayStatusValues, share), read);
    EXPECT_EQ(read, full);
    treePeak = share.Peak();
  }
  JSONBudgetShare share(unlimited);
  ConstDataReader bytes = reader();
  RelayStatusEntries read;
  EXPECT_TRUE(ReadRelayStatusBody(bytes, true, MaxRelayStatusBodySize, MaxRelayStatusValues, share, read));
  EXPECT_EQ(read, full);
  EXPECT_LE(share.Peak(), treePeak / 4) << share.Peak() << " against the tree's " << treePeak;
}

// The measure kept beside the waiting statuses is what a walk of them
// gives, whatever was replaced, refused, taken out and put back before; and
// so is what each poster holds, each entry counted with the poster that
// sent it last.
TEST(WaitingRelayStatuses, TheKeptMeasureIsAFreshOne) {
  enum Op { Replace, Refuse, TakeOut, Restore };
  struct Step {
    Op op;
    RelayStatusEntries document;  // for Replace and Refuse
    const char* from = nullptr;   // Replace: a post of the peer; null: this relay's own
  };
  const char* const A = "10.0.0.1";
  const char* const B = "10.0.0.2";
  const std::string longURL(300, 'u');
  const struct {
    const char* name;
    std::vector<Step> steps;
    RelayStatusEntries after;
  } cases[] = {
      {"new computers, then fewer and longer sites",
       {{Replace, {{1, {{"a", 1}, {"b", 2}}}, {2, {}}}},
        {Replace, {{1, {{longURL, 3}}}}},
        {Replace, {{2, {{"x", 1}, {"y", 1}, {"z", 1}}}}}},
       {{1, {{longURL, 3}}}, {2, {{"x", 1}, {"y", 1}, {"z", 1}}}}},
      {"a computer emptied, and a post of nothing",
       {{Replace, {{1, {{"a", 1}}}}}, {Replace, {{1, {}}}}, {Replace, {}}},
       {{1, {}}}},
      {"a refusal changes nothing",
       {{Replace, {{1, {{"a", 1}}}}}, {Refuse, {{1, {{"b", 1}, {"c", 1}}}, {3, {{"d", 1}}}}}, {Replace, {{3, {}}}}},
       {{1, {{"a", 1}}}, {3, {}}}},
      {"taken out, then put back under newer entries",
       {{Replace, {{1, {{"a", 1}}}, {2, {{"b", 1}}}}},
        {TakeOut, {}},
        {Replace, {{2, {{"c", 1}, {longURL, 1}}}, {4, {}}}},
        {Restore, {}}},
       {{1, {{"a", 1}}}, {2, {{"c", 1}, {longURL, 1}}}, {4, {}}}},
      {"taken out and put back whole", {{Replace, {{1, {{"a", 1}}}}}, {TakeOut, {}}, {Restore, {}}}, {{1, {{"a", 1}}}}},
      {"taken out for good", {{Replace, {{1, {{"a", 1}}}}}, {TakeOut, {}}, {Replace, {{2, {}}}}}, {{2, {}}}},
      {"a computer posted by another becomes the other's",
       {{Replace, {{1, {{"a", 1}}}, {2, {{"b", 1}}}}, A},
        {Replace, {{2, {{"c", 1}, {"d", 1}}}}, B},
        {Replace, {{1, {}}}},
        {Replace, {{2, {{"e", 1}}}}, B}},
       {{1, {}}, {2, {{"e", 1}}}}},
      {"taken out and put back, each with its poster",
       {{Replace, {{1, {{"a", 1}}}, {2, {{"b", 1}}}}, A},
        {Replace, {{3, {{"c", 1}}}}, B},
        {Replace, {{4, {{longURL, 1}}}}},
        {TakeOut, {}},
        {Replace, {{1, {{"d", 1}}}}, B},
        {Restore, {}}},
       {{1, {{"d", 1}}}, {2, {{"b", 1}}}, {3, {{"c", 1}}}, {4, {{longURL, 1}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaitingRelayStatuses waiting;
    WaitingRelayStatuses taken;
    // Who sent each entry last ("" for this relay), in either map.
    std::map<std::uint64_t, std::string> waitingFrom;
    std::map<std::uint64_t, std::string> takenFrom;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      const RelayStatusEntries before = waiting.Entries();
      RelayStatusEntries merged = before;
      for (const auto& [computer, sites] : step.document) merged[computer] = sites;
      switch (step.op) {
        case Replace: {
          EXPECT_EQ(waiting.SizeAfterReplacing(step.document), MeasureRelayStatus(merged));
          RelayStatusEntries replaced;
          if (step.from) {
            RelayStatusPostOutcome outcome =
                waiting.Take(RelayStatusEntries(step.document), IPAddress(MakeRef(step.from)));
            EXPECT_TRUE(outcome.taken);
            EXPECT_TRUE(outcome.dropped.empty());
            replaced = std::move(outcome.freed);
          } else {
            replaced = waiting.Replace(RelayStatusEntries(step.document));
          }
          EXPECT_EQ(waiting.Entries(), merged);
          for (const auto& [computer, sites] : replaced)
            EXPECT_EQ(sites, before.contains(computer) ? before.at(computer) : RelayStatusSites());
          for (const auto& [computer, sites] : step.document) waitingFrom[computer] = step.from ? step.from : "";
          break;
        }
        case Refuse:
          EXPECT_EQ(waiting.SizeAfterReplacing(step.document), MeasureRelayStatus(merged));
          EXPECT_EQ(waiting.Entries(), before);
          break;
        case TakeOut:
          waiting.Swap(taken);
          waitingFrom.swap(takenFrom);
          EXPECT_TRUE(waiting.Empty());
          break;
        case Restore:
          waiting.Restore(taken);
          for (auto entry = takenFrom.begin(); entry != takenFrom.end();) {
            if (waitingFrom.contains(entry->first)) {
              ++entry;
              continue;
            }
            waitingFrom.insert(*entry);
            entry = takenFrom.erase(entry);
          }
          break;
      }
      for (auto* map : {&waiting, &taken}) {
        const std::map<std::uint64_t, std::string>& from = map == &waiting ? waitingFrom : takenFrom;
        EXPECT_EQ(map->Size(), MeasureRelayStatus(map->Entries()));
        for (const char* poster : {"", A, B}) {
          SCOPED_TRACE(poster);
          RelayStatusEntries its;
          for (const auto& [computer, sites] : map->Entries())
            if (from.at(computer) == poster) its.emplace(computer, sites);
          const RelayStatusPoster who =
              *poster ? RelayStatusPoster::Of(IPAddress(MakeRef(poster))) : RelayStatusPoster::Own();
          EXPECT_EQ(map->HeldBy(who), MeasureRelayStatus(its));
        }
      }
    }
    EXPECT_EQ(waiting.Entries(), c.after);
  }
}

struct StatusDependencies {
  explicit StatusDependencies(std::size_t maxEntries) : map(maxEntries) {}
  RelayStatusMap map;
};

class IncomingRelayStatusTest : public StatusDependencies, public servertest::ServerFixture {
 protected:
  explicit IncomingRelayStatusTest(std::size_t maxEntries = MaxRelayStatusEntries) : StatusDependencies(maxEntries) {}

  void SetUp() override {
    // 127.0.0.1 plays a relay registered below this one, with the computers
    // below Foreign registered through it; 127.0.0.3 and 127.0.0.4 two
    // more, with Foreign computers each from FirstThrough.
    const auto through = [](const IPAddress& peer, std::uint64_t computer) {
      const std::optional<std::uint64_t> first = FirstThrough(peer);
      return first && computer >= *first && computer < *first + Foreign;
    };
    plugIns_.Register(std::make_unique<IncomingRelayStatusPlugIn>(
        map, [](const IPAddress& peer) { return FirstThrough(peer).has_value(); },
        [through](const IPAddress& peer, const std::vector<std::uint64_t>& computers) {
          std::vector<std::uint64_t> kept;
          for (const std::uint64_t computer : computers)
            if (through(peer, computer)) kept.push_back(computer);
          return kept;
        },
        [this]() -> IncomingRelayStatusPlugIn::SiteNamer {
          std::shared_ptr<const KnownSites> known;
          {
            std::lock_guard<std::mutex> hold(knownLock_);
            known = known_;
          }
          return [known](std::string_view url) -> std::optional<std::string_view> {
            // Most tests are of other matters: until one says otherwise,
            // this relay knows every site by the name it is posted with.
            if (!known) return url;
            const auto found = known->find(std::string(url));
            if (found == known->end()) return std::nullopt;
            return found->second;
          };
        },
        configuration_.MaxRequestLineLength, [this] { return now_.load(); }));
    peerJudge_ = &servertest::TreeJudge();
    Start();
  }
  // The sites this relay knows from now on: each spelling with the name its
  // gather state holds the site by.
  using KnownSites = std::map<std::string, std::string>;
  void Know(KnownSites sites) {
    auto known = std::make_shared<const KnownSites>(std::move(sites));
    std::lock_guard<std::mutex> hold(knownLock_);
    known_ = std::move(known);
  }
  servertest::Response Post(const std::string& body, const std::string& headers = "", const char* from = nullptr) {
    servertest::Client client(port_, from);
    client.Send("POST /relay-status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return client.Read();
  }
  RelayStatusEntries Map() { return map.Lock()->Entries(); }

  // The first computer not registered through the relay at 127.0.0.1.
  static constexpr std::uint64_t Foreign = 1000;
  // The first computer registered through the relay below at `peer`, if
  // one is there.
  static std::optional<std::uint64_t> FirstThrough(const IPAddress& peer) {
    static const std::pair<const char*, std::uint64_t> relays[] = {
        {"127.0.0.1", 0}, {"127.0.0.3", 2000}, {"127.0.0.4", 3000}};
    for (const auto& [address, first] : relays)
      if (peer == IPAddress(MakeRef(address))) return first;
    return std::nullopt;
  }

  std::mutex knownLock_;
  std::shared_ptr<const KnownSites> known_;
  // The plug-in's clock, in microseconds.
  std::atomic<std::int64_t> now_{1};
};

TEST_F(IncomingRelayStatusTest, MergesEachComputerWhole) {
  EXPECT_EQ(Post("[]").status, 200);
  EXPECT_EQ(Post(R"([{"ComputerID":5,"Status":[{"SiteURL":"a","SiteVersion":1},{"SiteURL":"b","SiteVersion":2}]},
                     {"ComputerID":6,"Status":[]}])").status, 200);
  // Deflated, and one site fewer for computer 5.
  const servertest::Response second =
      Post(ZlibCompressText(ByteRange(std::string_view(R"([{"ComputerID":5,"Status":[{"SiteURL":"a","SiteVersion":9}]}])"))),
           "Content-Encoding: deflate\r\n");
  EXPECT_EQ(second.status, 200);
  EXPECT_FALSE(second.HasHeader("x-veltro-zorezazo-status"));
  EXPECT_EQ(Map(), (RelayStatusEntries{{5, {{"a", 9}}}, {6, {}}}));
}

// A relay below reports for itself and the computers registered through
// it. The statuses of others in its document are dropped, and what it may
// report is still taken: neither may another relay's entry be replaced, nor
// the relay lose its own statuses for a computer this relay does not know.
TEST_F(IncomingRelayStatusTest, ARelayReportsOnlyForTheComputersRegisteredThroughIt) {
  servertest::ScopedLogCapture log;
  map.Lock()->Replace({{Foreign, {{"a", 1}}}});  // another relay's
  const std::string dropped = "not registered through it were dropped";
  const struct {
    const char* body;
    RelayStatusEntries after;
    std::size_t lines;  // of `dropped`, afterwards
  } steps[] = {
      {R"([{"ComputerID":5,"Status":[{"SiteURL":"b","SiteVersion":2}]},
           {"ComputerID":1000,"Status":[{"SiteURL":"forged","SiteVersion":9}]},
           {"ComputerID":1001,"Status":[]}])",
       {{5, {{"b", 2}}}, {Foreign, {{"a", 1}}}}, 1},
      {R"([{"ComputerID":6,"Status":[]}])", {{5, {{"b", 2}}}, {6, {}}, {Foreign, {{"a", 1}}}}, 1},
      // Nothing left to take is still no fault of the relay's; told once.
      {R"([{"ComputerID":1000,"Status":[]}])", {{5, {{"b", 2}}}, {6, {}}, {Foreign, {{"a", 1}}}}, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.body);
    EXPECT_EQ(Post(step.body).status, 200);
    EXPECT_EQ(Map(), step.after);
    EXPECT_EQ(log.Log().Count("critical", dropped), step.lines);
  }
}

TEST_F(IncomingRelayStatusTest, RefusalsLeaveTheMapAlone) {
  servertest::ScopedLogCapture log;
  EXPECT_EQ(Post(R"([{"ComputerID":5,"Status":[]}])").status, 200);
  servertest::Client get(port_);
  EXPECT_EQ(get.Get("/relay-status").status, 405);
  EXPECT_EQ(Post("null").status, 400);
  EXPECT_EQ(Post("").status, 400);
  // Another peer is no relay below: refused from the head alone, before a
  // byte of what it declared is read.
  EXPECT_EQ(Post(R"([{"ComputerID":6,"Status":[]}])", "", "127.0.0.2").status, 403);
  servertest::Client stranger(port_, "127.0.0.2");
  stranger.Send("POST /relay-status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50000000\r\n\r\n[");
  EXPECT_EQ(stranger.Read().status, 403);
  // A small body that would inflate past the bound is refused while
  // inflating, and one within it that holds more values than a full map is
  // refused while parsing: both as too large.
  const std::string bomb = ZlibCompressText(ByteRange(std::string(MaxRelayStatusBodySize + 1, ' ')));
  EXPECT_EQ(Post(bomb, "Content-Encoding: deflate\r\n").status, 413);
  std::string arrays = R"([{"ComputerID":9,"Status":[],"x":[[])";
  for (std::uint64_t i = 0; i < MaxRelayStatusValues; ++i) arrays += ",[]";
  EXPECT_EQ(Post(ZlibCompressText(ByteRange(std::string_view(arrays + "]}]"))), "Content-Encoding: deflate\r\n").status,
            413);
  // With no room left in the JSON readers' shared budget, even a small
  // status waits for the child's next run.
  {
    // Taken by the tree, which may take the whole budget.
    JSONBudgetShare others(SharedJSONBudget(), PeerStanding::Judged(IPAddress(), PeerRank::Own));
    others.Take(SharedJSONBudget().Capacity() - SharedJSONBudget().InUse());
    EXPECT_EQ(Post(R"([{"ComputerID":7,"Status":[]}])").status, 503);
  }
  EXPECT_EQ(Map(), (RelayStatusEntries{{5, {}}}));
}

// A post holds at most what the map of waiting statuses can hold: one
// computer with every other entry as its sites is taken, and a value more
// is refused as too large.
TEST_F(IncomingRelayStatusTest, APostHoldsAtMostAFullMap) {
  std::string full = R"([{"ComputerID":9,"Status":[)";
  for (std::size_t i = 0; i + 1 < MaxRelayStatusEntries; ++i)
    full += (i ? R"(,{"SiteURL":"s)" : R"({"SiteURL":"s)") + std::to_string(i) + R"(","SiteVersion":1})";
  const struct {
    const char* name;
    const char* tail;
    int status;
  } cases[] = {{"a full map", "]}]", 200}, {"one value more", R"(],"x":1}])", 413}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaitingRelayStatuses emptied;
    map.Lock()->Swap(emptied);
    const std::string body = ZlibCompressText(ByteRange(std::string_view(full + c.tail)));
    servertest::Client client(port_);
    // Three quarters of a million values take seconds to read, many more
    // under the thread checker on a busy machine.
    client.SetReadWait(std::chrono::seconds(120));
    client.Send("POST /relay-status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Encoding: deflate\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(client.Read().status, c.status);
    EXPECT_EQ(CountRelayStatusEntries(Map()), c.status == 200 ? MaxRelayStatusEntries : 0u);
  }
}

// A faulty relay below posts its malformed document at every run: each is
// answered 400 and changes nothing, and the administrator learns of each
// kind of fault once, never through a line per request.
TEST_F(IncomingRelayStatusTest, MalformedDocumentsAreAnsweredWithOneLinePerKind) {
  servertest::ScopedLogCapture log;
  EXPECT_EQ(Post(R"([{"ComputerID":5,"Status":[]}])").status, 200);
  const std::string notJSON = "that is not JSON";
  const std::string shape = "of another shape";
  const std::string range = "with a number out of range";
  const struct {
    const char* name;
    std::string body;
    const char* headers;
    const std::string& kind;
  } cases[] = {
      {"text", "not json", "", notJSON},
      {"a ComputerID of 2^64", R"([{"ComputerID":18446744073709551616,"Status":[]}])", "", notJSON},
      {"nesting past the parser's bound", "[" + std::string(600, '[') + std::string(600, ']') + "]", "", notJSON},
      {"a number of 200 digits", "[" + std::string(200, '1') + "]", "", notJSON},
      {"data that does not inflate", "garbage", "Content-Encoding: deflate\r\n", notJSON},
      {"an object", "{}", "", shape},
      {"no Status", R"([{"ComputerID":8}])", "", shape},
      {"a ComputerID as text", R"([{"ComputerID":"8","Status":[]}])", "", shape},
      {"a Status of sites as one object", R"([{"ComputerID":8,"Status":{"SiteURL":"a","SiteVersion":1}}])", "", shape},
      {"a site without a version", R"([{"ComputerID":8,"Status":[{"SiteURL":"a"}]}])", "", shape},
      {"an array of numbers", "[1,2]", "", shape},
      {"a ComputerID of 2^63", R"([{"ComputerID":9223372036854775808,"Status":[]}])", "", range},
      {"a ComputerID below 0", R"([{"ComputerID":-1,"Status":[]}])", "", range},
      {"a SiteVersion past 32 bits", R"([{"ComputerID":6,"Status":[{"SiteURL":"a","SiteVersion":4294967296}]}])", "",
       range},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(Post(c.body, c.headers).status, 400);
    }
  }
  for (const std::string* kind : {&notJSON, &shape, &range}) {
    SCOPED_TRACE(*kind);
    EXPECT_EQ(log.Log().Count("critical", *kind), 1u);
  }
  EXPECT_FALSE(log.Log().Has("critical", "Uncaught exception"));
  EXPECT_EQ(Map(), (RelayStatusEntries{{5, {}}}));
}

TEST_F(IncomingRelayStatusTest, TheWaitingStatusesStayWithinTheirBound) {
  servertest::ScopedLogCapture log;
  {
    // Computer 1 with one site fewer than leaves room for one more computer.
    RelayStatusSites sites;
    for (std::size_t i = 0; i + 3 < MaxRelayStatusEntries; ++i) sites.emplace("s" + std::to_string(i), 1);
    map.Lock()->Replace({{1, std::move(sites)}});
  }
  ASSERT_EQ(CountRelayStatusEntries(Map()), MaxRelayStatusEntries - 2);
  const struct {
    const char* body;
    int status;
    std::size_t count;  // afterwards
  } steps[] = {
      {R"([{"ComputerID":2,"Status":[]}])", 200, MaxRelayStatusEntries - 1},
      {R"([{"ComputerID":2,"Status":[{"SiteURL":"a","SiteVersion":1}]}])", 200, MaxRelayStatusEntries},
      // Full: neither a new computer nor another site of a held one.
      {R"([{"ComputerID":3,"Status":[]}])", 503, MaxRelayStatusEntries},
      {R"([{"ComputerID":2,"Status":[{"SiteURL":"a","SiteVersion":2},{"SiteURL":"b","SiteVersion":1}]}])", 503,
       MaxRelayStatusEntries},
      // A held computer replaced by as much still fits, and less makes room.
      {R"([{"ComputerID":2,"Status":[{"SiteURL":"b","SiteVersion":5}]}])", 200, MaxRelayStatusEntries},
      {R"([{"ComputerID":1,"Status":[]},{"ComputerID":3,"Status":[]}])", 200, 4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.body);
    EXPECT_EQ(Post(step.body).status, step.status);
    EXPECT_EQ(CountRelayStatusEntries(Map()), step.count);
  }
  EXPECT_EQ(Map(), (RelayStatusEntries{{1, {}}, {2, {{"b", 5}}}, {3, {}}}));
}

// What waits for the parent is judged against the bounds without walking
// it: a post measures the entries it brings, whatever the map holds and
// whatever the entries it replaces held.
TEST_F(IncomingRelayStatusTest, APostCostsWhatItBringsNotWhatWaits) {
  // Room left for the post's three entries, and its computer once more.
  const std::size_t most = MaxRelayStatusEntries - 4;
  RelayStatusSites many;
  for (std::size_t i = 0; i + 1 < most; ++i) many.emplace("s" + std::to_string(i), 1);
  RelayStatusEntries computers;
  for (std::uint64_t i = 0; i < most; ++i) computers.emplace(100 + i, RelayStatusSites());
  const struct {
    const char* name;
    RelayStatusEntries waiting;
  } cases[] = {
      {"nothing", {}},
      {"another computer's many sites", {{1, many}}},
      {"many computers", computers},
      {"many sites of the computer posted", {{5, many}}},
  };
  const std::string post =
      R"([{"ComputerID":5,"Status":[{"SiteURL":"a","SiteVersion":1},{"SiteURL":"b","SiteVersion":2}]}])";
  std::optional<std::uint64_t> alone;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      WaitingRelayStatuses filled;
      filled.Replace(RelayStatusEntries(c.waiting));
      map.Lock()->Swap(filled);
    }
    const std::uint64_t before = map.Lock()->EntriesMeasured();
    ASSERT_EQ(Post(post).status, 200);
    const std::uint64_t cost = map.Lock()->EntriesMeasured() - before;
    if (!alone) alone = cost;
    EXPECT_EQ(cost, *alone) << "entries measured for a post of three";
    EXPECT_LE(cost, 6u) << "each entry of the post measured at most twice";
    EXPECT_EQ(Map().at(5), (RelayStatusSites{{"a", 1}, {"b", 2}}));
  }
}

// The site URLs of one computer's status, `count` of them, each `length`
// bytes long.
std::string LongSites(std::uint64_t computer, std::size_t count, std::size_t length) {
  std::string text = R"([{"ComputerID":)" + std::to_string(computer) + R"(,"Status":[)";
  for (std::size_t i = 0; i < count; ++i) {
    std::string url = "http://" + std::to_string(i) + "/";
    url.resize(length, 'u');
    text += (i ? "," : "") + std::string(R"({"SiteURL":")") + url + R"(","SiteVersion":1})";
  }
  return text + "]}]";
}

// A site URL longer than any request line the server takes is no site a
// client could have asked for; and the URLs waiting for the parent are
// bounded in bytes besides the entries: past that, a post is refused as
// past the count of entries, and the child keeps its statuses.
TEST_F(IncomingRelayStatusTest, SiteURLsAndTheBytesTheyHoldAreBounded) {
  servertest::ScopedLogCapture log;
  const std::size_t longest = configuration_.MaxRequestLineLength;
  EXPECT_EQ(Post(LongSites(1, 1, longest)).status, 200);
  EXPECT_EQ(Post(LongSites(2, 1, longest + 1)).status, 400);
  EXPECT_EQ(log.Log().Count("critical", "longer than"), 1u);
  // Thirty megabytes of URLs a post, each URL within the bound.
  const struct {
    std::uint64_t computer;
    int status;
  } steps[] = {{10, 200}, {11, 200}, {12, 503}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.computer);
    const std::string body = ZlibCompressText(ByteRange(std::string_view(LongSites(step.computer, 1000, 30000))));
    EXPECT_EQ(Post(body, "Content-Encoding: deflate\r\n").status, step.status);
  }
  const RelayStatusEntries held = Map();
  EXPECT_EQ(held.size(), 3u);
  EXPECT_EQ(held.count(1), 1u);
  EXPECT_EQ(held.count(12), 0u);
}

// A document of each computer's `sites` sites "http://root/site-<i>", all
// at `version`.
std::string Document(const std::vector<std::pair<std::uint64_t, std::size_t>>& computers, std::uint32_t version = 1) {
  std::string text = "[";
  for (const auto& [computer, sites] : computers) {
    text += (text.size() > 1 ? "," : "") + std::string(R"({"ComputerID":)") + std::to_string(computer) +
            R"(,"Status":[)";
    for (std::size_t i = 0; i < sites; ++i)
      text += (i ? "," : "") + std::string(R"({"SiteURL":"http://root/site-)") + std::to_string(i) +
              R"(","SiteVersion":)" + std::to_string(version) + "}";
    text += "]}";
  }
  return text + "]";
}

// A map of Room entries, which a few posts fill, shared by three relays
// below: Child (computers 0 to 999), Claimed (2000 to 2999) and Third (3000
// to 3999).
class SharedWaitingStatusesTest : public IncomingRelayStatusTest {
 protected:
  static constexpr std::size_t Room = 1000;
  static constexpr const char* Child = "127.0.0.1";
  static constexpr const char* Claimed = "127.0.0.3";
  static constexpr const char* Third = "127.0.0.4";
  static constexpr std::uint64_t OwnID = 42;
  SharedWaitingStatusesTest() : IncomingRelayStatusTest(Room) {}

  RelayStatusSize HeldBy(const RelayStatusPoster& poster) { return map.Lock()->HeldBy(poster); }
  static RelayStatusPoster PosterAt(const char* address) { return RelayStatusPoster::Of(IPAddress(MakeRef(address))); }
  // What the map holds of the computers registered through the relay below at `address`.
  RelayStatusSize MeasureOf(const char* address) {
    const std::uint64_t first = *FirstThrough(IPAddress(MakeRef(address)));
    RelayStatusEntries of;
    for (const auto& [computer, sites] : Map())
      if (computer >= first && computer < first + Foreign) of.emplace(computer, sites);
    return MeasureRelayStatus(of);
  }
  // The document the parent receives at the next upward send.
  RelayStatusEntries SendUpward() {
    root_.Configure({{"Software\\Veltro\\KeystoneClient\\Settings\\Client\\_Keystone Server_ClientRegister_"
                      "ParentRelayURL",
                      {{"value", parent_.URL("/cgi-bin/zodudiveve/clientregister.exe")}}}});
    const OwnRelayStatus own{[] { return OwnID; }, [] { return RelayStatusSites{{"http://root/own", 7}}; }};
    UpdateAndSendRelayStatus(map, requester_, own, stop_);
    return Read(InflateText(parent_.Requests().back().body));
  }
  static std::string DropLine(const char* poster) {
    return std::string("waiting for the parent from ") + poster + " were dropped";
  }
  std::size_t DropLines(servertest::ScopedLogCapture& log, const char* poster) {
    return log.Log().Count("critical", DropLine(poster));
  }

  standin::StandInParent parent_;
  ReportRoot root_;
  HTTPRequester requester_;
  Event stop_;
};

// A computer that registered as a relay on its own word posts, again and
// again, as many statuses of its own computer as fill the map: for sites
// this relay does not know, but for two. Only those two are kept, under the
// names this relay knows them by, and the map keeps room for a real relay
// below; the administrator learns of it once.
TEST_F(SharedWaitingStatusesTest, APostKeepsOnlyTheSitesThisRelayKnows) {
  servertest::ScopedLogCapture log;
  Know({{"http://root/a", "http://root/a"},
        {"http://root/b", "http://root/b"},
        {"http://root/b#top", "http://root/b"},
        {"http://root/c", "http://root/c"}});
  std::string claimed = R"([{"ComputerID":2000,"Status":[{"SiteURL":"http://root/a","SiteVersion":1},)"
                        R"({"SiteURL":"http://root/b#top","SiteVersion":2})";
  for (std::size_t i = 0; i + 3 < Room; ++i)
    claimed += R"(,{"SiteURL":"http://unknown/site-)" + std::to_string(i) + R"(","SiteVersion":1})";
  claimed += "]}]";
  const RelayStatusSites known = {{"http://root/a", 1}, {"http://root/b", 2}};
  for (int post = 0; post < 2; ++post) {
    SCOPED_TRACE(post);
    EXPECT_EQ(Post(claimed, "", Claimed).status, 200);
    EXPECT_EQ(Map(), (RelayStatusEntries{{2000, known}}));
  }
  EXPECT_EQ(log.Log().Count("critical", "for sites this relay does not know were dropped"), 1u);
  EXPECT_EQ(Post(R"([{"ComputerID":5,"Status":[{"SiteURL":"http://root/c","SiteVersion":3}]}])", "", Child).status,
            200);
  EXPECT_EQ(Map(), (RelayStatusEntries{{5, {{"http://root/c", 3}}}, {2000, known}}));
}

// A computer whose every status was for a site this relay does not know is
// left out of the post: an empty list in its place would tell the parent
// that the computer expects no site at all, and the parent would replace
// what it has for the computer with it. What waits for the computer stays;
// a computer listed empty by the relay below itself is taken as it was
// sent. Each relay below is told of at most once a minute, the line
// counting what was dropped of its posts since its last one.
TEST_F(SharedWaitingStatusesTest, AComputerWhoseEveryStatusWasDroppedIsLeftOut) {
  servertest::ScopedLogCapture log;
  Know({{"http://root/a", "http://root/a"}});
  const auto site = [](const char* url, int version) {
    return std::string(R"({"SiteURL":")") + url + R"(","SiteVersion":)" + std::to_string(version) + "}";
  };
  const auto computer = [](std::uint64_t id, const std::vector<std::string>& sites) {
    std::string text = R"({"ComputerID":)" + std::to_string(id) + R"(,"Status":[)";
    for (std::size_t i = 0; i < sites.size(); ++i) text += (i ? "," : "") + sites[i];
    return text + "]}";
  };
  const std::string known = site("http://root/a", 1);
  const RelayStatusEntries kept = {{1, {{"http://root/a", 5}}}, {2, {{"http://root/a", 1}}}, {3, {}}};
  const struct {
    const char* name;
    std::int64_t advance;  // of the plug-in's clock, before the post
    const char* from;
    std::string body;
    RelayStatusEntries after;
    const char* told;  // the drop line the post writes, if any
  } steps[] = {
      {"one computer's statuses all unknown, one's mixed, one listed empty", 0, Child,
       "[" + computer(1, {site("http://unknown/1", 1), site("http://unknown/2", 1)}) + "," +
           computer(2, {known, site("http://unknown/3", 1)}) + "," + computer(3, {}) + "]",
       {{2, {{"http://root/a", 1}}}, {3, {}}},
       "from 127.0.0.1 for sites this relay does not know were dropped: statuses: 3, computers left out whole "
       "(the parent keeps what it had for them): 1,"},
      {"the computer reports a known site", 0, Child, "[" + computer(1, {site("http://root/a", 5)}) + "]", kept,
       nullptr},
      {"its statuses all unknown again: what waits for it stays", 10'000'000, Child,
       "[" + computer(1, {site("http://unknown/1", 2)}) + "]", kept, nullptr},
      {"another relay below has a minute of its own", 0, Third,
       "[" + computer(3000, {site("http://unknown/9", 1)}) + "]", kept,
       "from 127.0.0.4 for sites this relay does not know were dropped: statuses: 1, computers left out whole "
       "(the parent keeps what it had for them): 1,"},
      {"a minute on, the line counts all dropped since the last one", 51'000'000, Child,
       "[" + computer(2, {site("http://unknown/4", 1), site("http://unknown/5", 1)}) + "]", kept,
       "from 127.0.0.1 for sites this relay does not know were dropped: statuses: 3, computers left out whole "
       "(the parent keeps what it had for them): 2,"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    now_ += step.advance;
    EXPECT_EQ(Post(step.body, "", step.from).status, 200);
    EXPECT_EQ(Map(), step.after);
    if (step.told) {
      EXPECT_TRUE(log.Log().WaitFor("critical", step.told));
    }
  }
  EXPECT_EQ(log.Log().Count("critical", "from 127.0.0.1 for sites this relay does not know were dropped"), 2u);
  EXPECT_EQ(log.Log().Count("critical", "from 127.0.0.4 for sites this relay does not know were dropped"), 1u);
  RelayStatusEntries upward = kept;
  upward.emplace(OwnID, RelayStatusSites{{"http://root/own", 7}});
  EXPECT_EQ(SendUpward(), upward) << "a computer left out is not sent up";
}

// The map full, a post is taken by dropping the oldest entries of the
// poster holding most, as long as that one holds more than the newcomer
// would; with room to spare, and when the poster would itself hold the
// most, nothing is dropped. This relay's own entry (put back after a
// failed send) is never dropped for a post.
TEST_F(SharedWaitingStatusesTest, AFullMapIsSharedByWhatEachPosterHolds) {
  struct Step {
    const char* from;  // null: this relay's own entries
    std::string body;
    int status;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::set<std::uint64_t> after;  // the computers waiting
    std::size_t lines;              // told of the drops from Claimed
  } cases[] = {
      {"a newcomer holding less takes room from the poster holding most",
       {{Claimed, Document({{2000, Room - 1}}), 200}, {Child, Document({{5, 2}}), 200}},
       {5},
       1},
      {"the oldest entries of the poster holding most go, only as many as make room",
       {{Claimed, Document({{2000, 99}, {2001, 99}, {2002, 99}, {2003, 99}, {2004, 99}, {2005, 99}}), 200},
        {Third, Document({{3000, 349}}), 200},
        {Child, Document({{5, 299}}), 200}},
       {5, 2003, 2004, 2005, 3000},
       1},
      {"a poster alone takes the whole map, and takes it again",
       {{Child, Document({{1, 99}, {2, 99}, {3, 99}, {4, 99}, {5, 99}, {6, 99}, {7, 99}, {8, 99}, {9, 99}, {10, 99}}),
         200},
        {Child,
         Document({{1, 99}, {2, 99}, {3, 99}, {4, 99}, {5, 99}, {6, 99}, {7, 99}, {8, 99}, {9, 99}, {10, 99}}, 2),
         200}},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       0},
      {"with room to spare nothing is dropped",
       {{Claimed, Document({{2000, 899}}), 200}, {Child, Document({{5, 99}}), 200}},
       {5, 2000},
       0},
      {"the poster holding most is refused",
       {{Child, Document({{5, 1}}), 200},
        {Claimed, Document({{2000, Room - 3}}), 200},
        {Claimed, Document({{2001, 0}}), 503}},
       {5, 2000},
       0},
      {"a newcomer that would hold more than the poster holding most is refused",
       {{Claimed, Document({{2000, 499}}), 200}, {Child, Document({{5, 599}}), 503}},
       {2000},
       0},
      {"this relay's own entry stays", {{nullptr, Document({{9000, Room - 1}}), 0}, {Child, Document({{5, 1}}), 503}},
       {9000},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      WaitingRelayStatuses emptied(Room);
      map.Lock()->Swap(emptied);
    }
    // A minute on from the last case's lines.
    now_ += 60'000'000;
    servertest::ScopedLogCapture log;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      if (step.from) {
        EXPECT_EQ(Post(step.body, "", step.from).status, step.status);
      } else {
        map.Lock()->Replace(Read(step.body));
      }
    }
    std::set<std::uint64_t> waiting;
    for (const auto& [computer, sites] : Map()) waiting.insert(computer);
    EXPECT_EQ(waiting, c.after);
    // The line is written once the post was answered.
    if (c.lines) {
      EXPECT_TRUE(log.Log().WaitFor("critical", DropLine(Claimed)));
    }
    EXPECT_EQ(DropLines(log, Claimed), c.lines);
    // What each poster holds is what its computers' entries hold.
    for (const char* poster : {Child, Claimed, Third}) EXPECT_EQ(HeldBy(PosterAt(poster)), MeasureOf(poster)) << poster;
    EXPECT_EQ(map.Lock()->Size(), MeasureRelayStatus(Map()));
  }
}

// A real relay below posts a small status while a claimed relay fills the
// map: the real relay's status is taken, and it is what the next upward
// send carries, with this relay's own.
TEST_F(SharedWaitingStatusesTest, ANewcomersStatusesGoUpAtTheNextSend) {
  ASSERT_EQ(Post(Document({{2000, Room - 1}}), "", Claimed).status, 200);
  ASSERT_EQ(Post(Document({{5, 3}}), "", Child).status, 200);
  EXPECT_EQ(SendUpward(), (RelayStatusEntries{{5, {{"http://root/site-0", 1}, {"http://root/site-1", 1},
                                                   {"http://root/site-2", 1}}},
                                              {OwnID, {{"http://root/own", 7}}}}));
}

// Statuses put back after the parent refused them keep their posters: a
// claimed relay's full map, put back, still makes way for a real relay's
// post, and this relay's own entry put back with it stays.
TEST_F(SharedWaitingStatusesTest, AFailedSendPutsEachStatusBackWithItsPoster) {
  ASSERT_EQ(Post(Document({{2000, Room - 1}}), "", Claimed).status, 200);
  parent_.Answer("/relay-status", {.status = 500, .times = 1});
  EXPECT_ANY_THROW(SendUpward());
  ASSERT_EQ(Map().size(), 2u);
  EXPECT_EQ(HeldBy(PosterAt(Claimed)), MeasureOf(Claimed));
  EXPECT_EQ(Post(Document({{5, 2}}), "", Child).status, 200);
  EXPECT_EQ(Map(), (RelayStatusEntries{{5, {{"http://root/site-0", 1}, {"http://root/site-1", 1}}},
                                       {OwnID, {{"http://root/own", 7}}}}));
}

// Dropping is told at the default level once a minute for each poster
// dropped from, the line counting all that was dropped since the last one:
// a line for the drop within the minute would leave the next one counting
// only its own.
TEST_F(SharedWaitingStatusesTest, DropsAreToldOnceAMinuteWithAllThatWasDropped) {
  servertest::ScopedLogCapture log;
  const struct {
    std::int64_t advance;  // microseconds, before the step
    std::size_t claimed;   // Claimed's sites, its post filling the map
    std::size_t computers;  // Child's, of one site each, making room from Claimed
    const char* told;       // the line the step writes, if any
  } steps[] = {
      {0, Room - 1, 1, "computers: 1, entries: 1000 "},
      {0, Room - 3, 2, nullptr},
      {60'000'000, Room - 5, 3, "computers: 2, entries: 1994 "},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const auto& step = steps[i];
    now_ += step.advance;
    ASSERT_EQ(Post(Document({{2000, step.claimed}}), "", Claimed).status, 200);
    std::vector<std::pair<std::uint64_t, std::size_t>> child;
    for (std::uint64_t computer = 1; computer <= step.computers; ++computer) child.emplace_back(computer, 1);
    ASSERT_EQ(Post(Document(child), "", Child).status, 200);
    EXPECT_FALSE(Map().contains(2000));
    if (step.told) {
      EXPECT_TRUE(log.Log().WaitFor("critical", step.told));
    }
  }
  EXPECT_EQ(DropLines(log, Claimed), 2u);
}

class RelayStatusTaskTest : public ::testing::Test {
 protected:
  void Point(const std::string& url) {
    root_.Configure({{"Software\\Veltro\\KeystoneClient\\Settings\\Client\\_Keystone Server_ClientRegister_ParentRelayURL",
                      {{"value", url}}}});
  }
  standin::StandInParent parent_;
  ReportRoot root_;
  RelayStatusMap map_;
  HTTPRequester requester_;
  Event stop_;
  OwnRelayStatus own_{[] { return 42; }, [] { return RelayStatusSites{{"http://site", 7}}; }};
};

TEST_F(RelayStatusTaskTest, SendsEverythingDeflatedThenStartsEmpty) {
  Point(parent_.URL("/cgi-bin/zodudiveve/clientregister.exe?x=1#f"));
  map_.Lock()->Replace({{5, {{"a", 1}}}});
  UpdateAndSendRelayStatus(map_, requester_, own_, stop_);
  ASSERT_EQ(parent_.Requests().size(), 1u);
  const standin::RecordedRequest request = parent_.Requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/relay-status");
  EXPECT_EQ(request.query, "");
  EXPECT_EQ(request.Header("Content-Encoding"), "deflate");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_EQ(Read(InflateText(request.body)),
            (RelayStatusEntries{{5, {{"a", 1}}}, {42, {{"http://site", 7}}}}));
  EXPECT_TRUE(map_.Lock()->Empty());
}

TEST_F(RelayStatusTaskTest, AFailedDeliveryKeepsTheStatusesForTheNextRun) {
  parent_.Answer("/relay-status", {.status = 500, .times = 1});
  Point(parent_.URL("/cgi-bin/zodudiveve/clientregister.exe"));
  map_.Lock()->Replace({{5, {{"a", 1}}}});
  EXPECT_ANY_THROW(UpdateAndSendRelayStatus(map_, requester_, own_, stop_));
  EXPECT_EQ(map_.Lock()->Entries(), (RelayStatusEntries{{5, {{"a", 1}}}, {42, {{"http://site", 7}}}}));
  // A child's newer report made meanwhile wins over the kept one.
  map_.Lock()->Replace({{5, {{"a", 2}}}});
  UpdateAndSendRelayStatus(map_, requester_, own_, stop_);
  EXPECT_EQ(Read(InflateText(parent_.Requests().back().body)),
            (RelayStatusEntries{{5, {{"a", 2}}}, {42, {{"http://site", 7}}}}));
  EXPECT_TRUE(map_.Lock()->Empty());
}

}  // namespace

}  // namespace relay_status_test

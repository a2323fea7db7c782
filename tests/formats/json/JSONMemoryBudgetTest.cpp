#include "formats/json/JSONMemoryBudget.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "formats/json/JSONParser.h"
#include "formats/json/JSONValue.h"
#include "foundation/errors/LogSeam.h"

namespace json_memory_budget_test {

// Documents whose trees cost far more than their text, each kind of value
// and text the value maker makes, at sizes on both sides of a string's
// inline room and of an array's growth steps.
struct Shape {
  const char* name;
  std::string text;
};

std::string Repeat(const std::string& head, const std::string& item, std::size_t count, const std::string& tail) {
  std::string text = head;
  for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + item;
  return text + tail;
}

std::vector<Shape> Shapes() {
  std::string members = "{";
  for (int i = 0; i < 20000; ++i) members += (i ? ",\"" : "\"") + std::to_string(i) + "\":[]";
  std::string longKeys = "{";
  for (int i = 0; i < 2000; ++i) longKeys += (i ? ",\"" : "\"") + std::to_string(i) + std::string(100, 'k') + "\":1";
  std::string strings = "[";
  for (int length : {0, 1, 63, 64, 65, 127, 128, 129, 1000, 4097})
    for (int i = 0; i < 200; ++i) strings += (strings.size() > 1 ? ",\"" : "\"") + std::string(length, 's') + "\"";
  return {
      {"empty arrays", Repeat("[", "[]", 50000, "]")},
      {"empty objects", Repeat("[", "{}", 50000, "]")},
      {"members", members + "}"},
      {"long keys", longKeys + "}"},
      {"strings", strings + "]"},
      {"escaped strings", Repeat("[", "\"\\u00e9\\n" + std::string(70, 'e') + "\"", 3000, "]")},
      {"texts that grow past an escape",
       Repeat("[", "\"" + std::string(100, 'x') + "\\n" + std::string(300, 'y') + "\"", 1000, "]")},
      {"one long string", "\"" + std::string(3u << 20, 'x') + "\""},
      {"numbers", Repeat("[", "-12345678901", 30000, "]")},
      {"floats", Repeat("[", "1.5", 30000, "]")},
      {"literals", Repeat("[", "true,null", 30000, "]")},
      {"nesting", std::string(500, '[') + std::string(500, ']')},
      {"sites", Repeat("[", R"({"SiteURL":"http://example.com/site","SiteVersion":1})", 5000, "]")},
  };
}

// Bytes the allocator hands out now: from its arenas and, for large
// blocks, mapped on their own.
std::uint64_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The text fed to a parser in pieces of `piece` bytes, as a request body
// arrives, into a maker that takes from `share`.
SharingPtr<JSONValue> ParseInPieces(const std::string& text, std::size_t piece, JSONBudgetShare& share) {
  JSONValueMaker maker(&share);
  JSONParser parser;
  parser.SetReceiver(maker);
  parser.Begin();
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const std::size_t n = std::min<std::size_t>(piece, static_cast<std::size_t>(end - p));
    parser.ReceiveText(p, p + n);
    p += n;
  }
  parser.End();
  return maker.GetValue();
}

// What a tree takes from its share covers what it holds on the heap, so a
// budget bounds the memory of the trees read under it; and it is not far
// above, so the budget is not spent on bytes no tree holds.
TEST(JSONMemoryBudget, WhatATreeTakesCoversWhatItHolds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not report its bytes in use";
#endif
  for (const Shape& shape : Shapes()) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(shape.name) + (piece ? " in pieces" : " whole"));
      JSONMemoryBudget budget(std::numeric_limits<std::uint64_t>::max());
      JSONBudgetShare share(budget);
      const std::uint64_t before = HeapInUse();
      const SharingPtr<JSONValue> tree =
          piece ? ParseInPieces(shape.text, piece, share) : ParseJSON(MakeRef(shape.text), kMaxJSONValues, share);
      const std::uint64_t held = HeapInUse() - before;
      EXPECT_GE(share.Taken(), held);
      EXPECT_LE(share.Taken(), 2 * held + 4096);
      EXPECT_EQ(budget.InUse(), share.Taken());
    }
  }
}

// A document refused by the budget is refused at the first value that does
// not fit, whatever its own limits allow, and what it took goes back; the
// documents other readers hold keep theirs. The maker takes in the same
// steps each time, so a budget of exactly the most a document holds at once
// reads it.
TEST(JSONMemoryBudget, ADocumentPastTheBudgetIsRefusedAndGivesBackWhatItTook) {
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.name);
    std::uint64_t needs = 0;
    std::uint64_t kept = 0;
    {
      JSONMemoryBudget unlimited(std::numeric_limits<std::uint64_t>::max());
      JSONBudgetShare share(unlimited);
      (void)ParseJSON(MakeRef(shape.text), kMaxJSONValues, share);
      needs = share.Peak();
      kept = share.Taken();
    }
    const std::uint64_t other = 1000;
    JSONMemoryBudget budget(needs + other);
    JSONBudgetShare held(budget);
    held.Take(other);
    {
      JSONBudgetShare share(budget);
      const SharingPtr<JSONValue> tree = ParseJSON(MakeRef(shape.text), kMaxJSONValues, share);
      EXPECT_EQ(budget.InUse(), kept + other);
      JSONBudgetShare late(budget);
      EXPECT_THROW(late.Take(needs - kept + 1), JSONMemoryBudgetSpent);
      EXPECT_EQ(late.Taken(), 0u);
    }
    EXPECT_EQ(budget.InUse(), other);
    held.Take(1);
    {
      JSONBudgetShare share(budget);
      EXPECT_THROW((void)ParseJSON(MakeRef(shape.text), kMaxJSONValues, share), JSONMemoryBudgetSpent);
      EXPECT_THROW((void)ParseInPieces(shape.text, 7, share), JSONMemoryBudgetSpent);
    }
    EXPECT_EQ(budget.InUse(), other + 1);
  }
}

// The process's budget is parted: a stranger's document is refused past its
// peer's part however much room is left, the tree's is not; and a share
// takes in steps yet never holds more than a step beyond what it took.
TEST(JSONMemoryBudget, AStrangersDocumentStopsAtItsPartWhereTheTreesGoesOn) {
  constexpr std::uint64_t Step = 4096;
  JSONMemoryBudget budget({1u << 20, 1u << 19, 1u << 16}, Step);
  const std::string document = "[\"" + std::string(100000, 's') + "\"]";  // a text of 100,000 bytes
  const IPAddress peer(MakeRef("192.0.2.1"));
  {
    JSONBudgetShare stranger(budget, PeerStanding::Judged(peer, PeerRank::Stranger));
    EXPECT_THROW((void)ParseJSON(MakeRef(document), kMaxJSONValues, stranger), JSONMemoryBudgetSpent);
  }
  EXPECT_EQ(budget.InUse(), 0u);
  {
    JSONBudgetShare tree(budget, PeerStanding::Judged(peer, PeerRank::Own));
    const SharingPtr<JSONValue> value = ParseJSON(MakeRef(document), kMaxJSONValues, tree);
    EXPECT_GE(budget.InUse(), tree.Taken());
    EXPECT_LE(budget.InUse(), tree.Taken() + Step);
    tree.Give(tree.Taken());
    EXPECT_LE(budget.InUse(), Step) << "what is given back beyond a step is others' again";
  }
  EXPECT_EQ(budget.InUse(), 0u);
  // Near its part a share takes what it needs, not a whole step.
  JSONBudgetShare near(budget, PeerStanding::Judged(peer, PeerRank::Stranger));
  near.Take((1u << 16) - 10);
  near.Take(10);
  EXPECT_EQ(budget.InUse(), 1u << 16);
  EXPECT_THROW(near.Take(1), JSONMemoryBudgetSpent);
}

// A reader whose document's body is still arriving, as a request's is: the
// budget may end it for another reader. Its name is noted when it is.
class ArrivingShare : public JSONBudgetShare, public FairShareReclaimer {
 public:
  ArrivingShare(JSONMemoryBudget& budget, const char* address, std::vector<std::string>& ended, std::string name)
      : JSONBudgetShare(budget, PeerStanding::Judged(IPAddress(MakeRef(address)), PeerRank::RelayBelow)),
        ended_(ended),
        name_(std::move(name)) {
    Hold().SetReclaimable(this);
  }
  ~ArrivingShare() { Hold().SetReclaimable(nullptr); }
  void Reclaim(const FairShareLimit&) noexcept override { ended_.push_back(name_); }
  // Takes `bytes` as they arrive, a piece at a time.
  void Arrive(std::uint64_t bytes) {
    for (std::uint64_t got = 0; got < bytes; got += Piece) Take(Piece);
  }
  static constexpr std::uint64_t Piece = 16u << 10;

 private:
  std::vector<std::string>& ended_;
  const std::string name_;
};

// Two relays below keep bulk registrations arriving, about 110 MiB each of
// the process's budget in bodies of 2.5 MiB, while this machine reads its
// own. The one behind by less than a body renews a document: it is refused
// once the budget is full, and ends none of the other's (whose reader would
// then end one of its own in turn). A real child's bulk registration, its
// peer holding nothing else, is served from the relay holding most, a body
// at a time, from each as it comes to hold most.
TEST(JSONMemoryBudget, RelaysHoldingAboutAsMuchEndNoneOfEachOthersDocuments) {
  JSONMemoryBudget budget({SharedJSONBudgetBytes, SharedJSONBudgetTreeReserve, SharedJSONBudgetPerPeer,
                           SharedJSONBudgetOwnReserve, SharedJSONBudgetPerRelay},
                          SharedJSONBudgetStep);
  constexpr std::uint64_t Body = 5u << 19;
  constexpr std::uint64_t MiB = 1u << 20;
  std::vector<std::string> ended;
  ended.reserve(100);
  std::vector<std::unique_ptr<ArrivingShare>> bodies;
  for (const auto& [address, name, count] : {std::tuple("10.0.0.8", "A", 44), std::tuple("10.0.0.9", "B", 45)}) {
    for (int i = 0; i < count; ++i) {
      bodies.push_back(std::make_unique<ArrivingShare>(budget, address, ended, name + std::to_string(i)));
      bodies.back()->Arrive(Body);
    }
  }
  // This machine's own document leaves half a MiB of the budget.
  JSONBudgetShare own(budget, PeerStanding::Judged(IPAddress(MakeRef("10.0.0.1")), PeerRank::Own));
  own.Take(budget.Capacity() - budget.InUse() - MiB / 2);
  {
    ArrivingShare renewed(budget, "10.0.0.8", ended, "A renewed");
    EXPECT_THROW(renewed.Arrive(Body), JSONMemoryBudgetSpent);
    EXPECT_EQ(renewed.Taken(), MiB / 2) << "what was left, and no more";
    EXPECT_EQ(ended, std::vector<std::string>{}) << "110.5 MiB against 112.5 in bodies of 2.5: nothing is ended";
  }
  ended.clear();
  ArrivingShare child(budget, "10.0.0.7", ended, "child");
  EXPECT_NO_THROW(child.Arrive(20 * MiB));
  EXPECT_EQ(ended, (std::vector<std::string>{"B0", "A0", "B1", "A1", "B2", "A2", "B3", "A3"}));
}

// Keeps the critical lines that name a JSON document's refusal.
class RefusalLines : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { return true; }
  void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool) override {
    const std::string text(AsStringView(message));
    if (AsStringView(category) != "critical" || text.find("A JSON document of ") != 0) return;
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back(text);
  }
  std::size_t Count(const std::string& part) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::size_t n = 0;
    for (const std::string& line : lines_) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A refusal is told once a minute per address, and a budget names a few
// addresses a minute at most; a refusal of this machine or the parent is
// told whatever strangers' lines came before it.
TEST(JSONMemoryBudget, RefusalsNameAFewAddressesAMinuteAndThisMachineAlways) {
  const struct {
    const char* name;
    int strangers;  // refused, each at an address of its own, before this machine
    int own;        // refusals of this machine
    std::size_t strangerLines;
  } cases[] = {
      {"strangers past the minute's lines, then this machine", 8, 1, PeerRefusalLog::LinesPerMinute},
      {"this machine alone, refused twice in its minute", 0, 2, 0},
      {"a few strangers", 3, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = std::make_shared<RefusalLines>();
    const std::shared_ptr<LogSink> previous = InstallLogSink(lines);
    {
      // One stranger holds 64 KiB at most; this machine takes what is left.
      JSONMemoryBudget budget({1u << 20, 1u << 19, 1u << 16, 1u << 18, 1u << 17}, 0);
      for (int i = 0; i < c.strangers; ++i) {
        const std::string address = "192.0.2." + std::to_string(i + 1);
        JSONBudgetShare stranger(budget, PeerStanding::Judged(IPAddress(MakeRef(address.c_str())), PeerRank::Stranger));
        EXPECT_THROW(stranger.Take((1u << 16) + 1), JSONMemoryBudgetSpent) << address;
      }
      const PeerStanding own = PeerStanding::Judged(IPAddress(MakeRef("10.0.0.1")), PeerRank::Own);
      JSONBudgetShare whole(budget, own);
      whole.Take(1u << 20);
      for (int i = 0; i < c.own; ++i) {
        JSONBudgetShare more(budget, own);
        EXPECT_THROW(more.Take(1), JSONMemoryBudgetSpent);
      }
    }
    InstallLogSink(previous);
    EXPECT_EQ(lines->Count("A JSON document of 192.0.2."), c.strangerLines);
    EXPECT_EQ(lines->Count("A JSON document of 10.0.0.1, this machine or its parent, is turned away: the memory for "
                           "JSON from outside is all taken"),
              c.own > 0 ? 1u : 0u);
  }
}

}  // namespace json_memory_budget_test

/*
 * Tests two memory-bounded stores and the JSON form of a query. The query store keys bodies by id
 * and makes room by dropping the smallest ids; the result store is a queue that drops its oldest
 * entries and hands them out in order. Both take their limits from relay settings, which the
 * fixture writes to a private root before each test. The JSON tests write queries, read them back
 * and check which exception each malformed one raises.
 */
#include "forwarding/queries/FastQueryStore.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "formats/json/JSONParser.h"
#include "formats/json/JSONValue.h"
#include "formats/json/JSONWriter.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/text/TextReceivers.h"
#include "relay/RelayTestSupport.h"

namespace {

// 1048576 bytes, in a 64-bit type so that products with large settings do not wrap.
constexpr std::uint64_t MiB = 1 << 20;
// Time points count microseconds, so a minute is 60 million.
constexpr TimePoint Minute = 60 * 1000000LL;

// The relay's ("VLTRelay", "Query") settings, by name.
void Configure(relaytest::PrivateRoot& root, const std::map<std::string, std::string>& settings) {
  relaytest::PrivateRoot::Sections sections;
  for (const auto& [name, value] : settings) {
    // Each setting gets a section of its own, with its text under the key "value".
    sections[relaytest::RelaySettingSection("VLTRelay", "Query", name)]["value"] = value;
  }
  root.WriteRelayConfig(sections);
}

// The target list stays unset, which the JSON tests tell apart from an empty one.
FastQuery Query(std::uint32_t id, std::string body) {
  FastQuery query;
  query.queryId = id;
  query.operatorId = 7;
  query.queryBody = CopiedUString<UTF8>(MakeRef(body));
  return query;
}

std::string Body(FastQueryStore& store, std::uint32_t id) { return std::string(AsStringView(store.GetBody(id).Ref())); }

// The ids among 1..max that the store holds.
std::vector<std::uint32_t> HeldIds(FastQueryStore& store, std::uint32_t max = 10) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = 1; id <= max; ++id) {
    // An absent id reads as an empty body, so a query stored with an empty body would be missed
    // here.
    if (!store.GetBody(id).IsEmpty()) ids.push_back(id);
  }
  return ids;
}

class FastQueryStoreTest : public ::testing::Test {
 protected:
  // The store member is constructed before SetUp runs, so these limits can apply to it only
  // because they are read later, when it is used.
  void SetUp() override { Configure(root_, {{"MemoryLimit", "1"}, {"ResultsMemoryLimit", "1"}}); }

  relaytest::PrivateRoot root_;
  FastQueryStore store_;
};

TEST_F(FastQueryStoreTest, ASecondQueryWithTheSameIdKeepsTheFirstBodyAndTime) {
  EXPECT_TRUE(store_.AddAt(Query(5, "first"), 100));
  EXPECT_FALSE(store_.AddAt(Query(5, "second one"), 300));
  EXPECT_EQ(Body(store_, 5), "first");
  // Only the 5 bytes of "first" count; the refused body must not be added to the total.
  EXPECT_EQ(store_.TotalBytes(), 5u);
  // Still the first insertion time: a cutoff between the two removes it.
  store_.RemoveExpired(200, MiB);
  EXPECT_EQ(Body(store_, 5), "");
  EXPECT_EQ(store_.TotalBytes(), 0u);
}

TEST_F(FastQueryStoreTest, ABodyOfExactlyTheLimitFitsAndOneByteMoreDoesNot) {
  // A body that could never fit is refused before anything is stored, and Add returns false. This
  // differs from a query that goes in and is then pushed out.
  EXPECT_FALSE(store_.Add(Query(1, std::string(MiB + 1, 'x'))));
  EXPECT_EQ(store_.TotalBytes(), 0u);
  EXPECT_TRUE(store_.Add(Query(2, std::string(MiB, 'x'))));
  EXPECT_EQ(store_.TotalBytes(), MiB);
  EXPECT_EQ(HeldIds(store_), std::vector<std::uint32_t>{2});
}

TEST_F(FastQueryStoreTest, OverTheLimitTheSmallestIdsGoEvenTheNewQuery) {
  // One body is 614400 bytes and fits; two make 1228800, more than the 1048576 allowed, so each
  // further insertion forces one out.
  const std::string big(600 * 1024, 'b');
  ASSERT_TRUE(store_.Add(Query(6, big)));
  // The newcomer has the smallest id: it is the one that goes, and Add
  // still reports the insertion.
  EXPECT_TRUE(store_.Add(Query(3, big)));
  EXPECT_EQ(HeldIds(store_), std::vector<std::uint32_t>{6});
  EXPECT_TRUE(store_.Add(Query(9, big)));
  // Now 6 is the smaller id, so the older query goes and the new one stays.
  EXPECT_EQ(HeldIds(store_), std::vector<std::uint32_t>{9});
  EXPECT_EQ(store_.TotalBytes(), big.size());
}

// The outcome is as if ids were walked from the largest down while adding up bytes: the first one
// that is too old or passes the limit goes, together with every smaller id. With bodies of 5 bytes
// and a limit of 10, ids 3 and 2 fit and id 1 would make 15. An old id 2 takes id 1 along, however
// recent that is.
TEST_F(FastQueryStoreTest, RemoveExpiredTreatsIdOrderAsAgeOrder) {
  struct Entry {
    std::uint32_t id;
    TimePoint inserted;
    std::size_t length;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    // Queries inserted before this time count as too old.
    TimePoint cutoff;
    std::uint64_t byteLimit;
    std::vector<std::uint32_t> kept;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"only the old smaller id goes", {{1, 100, 3}, {2, 300, 4}}, 200, MiB, {2}, 4},
      {"an old larger id takes the recent smaller one", {{1, 300, 3}, {2, 100, 4}}, 200, MiB, {}, 0},
      {"nothing offends", {{1, 300, 3}, {2, 400, 4}}, 200, MiB, {1, 2}, 7},
      {"the bytes count from the newest down", {{1, 300, 5}, {2, 300, 5}, {3, 300, 5}}, 0, 10, {2, 3}, 10},
      {"a limit of 0 leaves only the newest empty bodies",
       {{1, 300, 2}, {2, 300, 3}, {3, 300, 0}, {4, 300, 0}},
       0,
       0,
       {3, 4},
       0},
  };
  for (const Case& c : cases) {
    FastQueryStore store;
    for (const Entry& e : c.entries) ASSERT_TRUE(store.AddAt(Query(e.id, std::string(e.length, 'q')), e.inserted));
    // Capturing starts after the store is filled, so only lines from the removal are seen.
    relaytest::CapturedLog log;
    store.RemoveExpired(c.cutoff, c.byteLimit);
    EXPECT_EQ(store.TotalBytes(), c.bytes) << c.name;
    bool logged = false;
    for (const std::string& line : log.Lines()) {
      logged |= line.find("Memory or Time limit reached. Cleaning up.") != std::string::npos;
    }
    // Empty bodies read like absent ones; an id still held refuses a
    // second insertion instead.
    std::vector<std::uint32_t> kept;
    for (const Entry& e : c.entries) {
      // This probe changes the store, since an id that is gone gets inserted again. It therefore
      // has to come after the check of the total.
      if (!store.AddAt(Query(e.id, ""), 0)) kept.push_back(e.id);
    }
    EXPECT_EQ(kept, c.kept) << c.name;
    // The line is expected exactly when something was removed; a pass that finds nothing stays
    // silent.
    EXPECT_EQ(logged, kept.size() != c.entries.size()) << c.name;
  }
}

TEST_F(FastQueryStoreTest, TheRemovalTaskDropsQueriesOlderThanMinTime) {
  // MinTime is given in minutes: with 2, the query from three minutes ago goes and the one from a
  // minute ago stays.
  Configure(root_, {{"MemoryLimit", "1"}, {"MinTime", "2"}});
  const TimePoint now = 1000 * Minute;
  store_.AddAt(Query(1, "three minutes old"), now - 3 * Minute);
  store_.AddAt(Query(2, "one minute old"), now - Minute);
  store_.RemoveExpiredAt(now);
  EXPECT_EQ(HeldIds(store_), std::vector<std::uint32_t>{2});
}

TEST_F(FastQueryStoreTest, LimitsOfManyMebibytesDoNotWrap) {
  // 4096 MiB is 2^32 bytes: a 32-bit product would be 0 and refuse all.
  for (const auto& [setting, bytes] : {std::pair<std::string, std::uint64_t>{"4096", 4096 * MiB},
                                      {"4294967295", 4294967295ull * MiB}}) {
    // The second setting is the largest 32-bit number; times 2^20 it stays just below 2^52, well
    // within 64 bits.
    Configure(root_, {{"MemoryLimit", setting}, {"ResultsMemoryLimit", setting}});
    EXPECT_EQ(FastQueryMemoryLimit(), bytes) << setting;
    EXPECT_EQ(FastResultsMemoryLimit(), bytes) << setting;
    FastQueryStore store;
    EXPECT_TRUE(store.Add(Query(1, "fits"))) << setting;
  }
}

// --- results --------------------------------------------------------------

FastResult Result(std::string bytes, bool raw = false) { return FastResult{raw, std::move(bytes)}; }

std::vector<std::string> Texts(const std::vector<FastResult>& results) {
  std::vector<std::string> texts;
  for (const FastResult& r : results) texts.push_back(r.bytes);
  return texts;
}

// Take removes from the front until the sizes taken reach the limit. With 106, "a" brings 105,
// which is not enough, so "bb" is taken too and the sum becomes 211; with 105 the first alone is
// enough.
TEST_F(FastQueryStoreTest, TakeMovesTheOldestResultsUpToTheLimit) {
  struct Case {
    std::uint64_t limit;
    std::vector<std::string> taken;
  };
  // Sizes: 1 + 104, 2 + 104, 3 + 104.
  const Case cases[] = {
      {0, {"a", "bb", "ccc"}},  // 0 takes all
      {1, {"a"}},               // at least one, exactly the oldest
      {105, {"a"}},             // the first reaches the limit
      {106, {"a", "bb"}},       // the one that reaches it is taken too
      {1000, {"a", "bb", "ccc"}},
  };
  for (const Case& c : cases) {
    FastResultStore store;
    for (const char* text : {"a", "bb", "ccc"}) store.Add(Result(text));
    EXPECT_EQ(Texts(store.Take(c.limit)), c.taken) << c.limit;
    std::uint64_t left = 0;
    // The result at index i has i + 1 bytes plus the overhead. After only "a" is taken, 106 + 107
    // = 213 must be left.
    for (std::size_t i = c.taken.size(); i < 3; ++i) left += i + 1 + FastResult::Overhead;
    EXPECT_EQ(store.TotalBytes(), left) << c.limit;
    EXPECT_EQ(store.Count(), 3 - c.taken.size()) << c.limit;
  }
  FastResultStore empty;
  EXPECT_TRUE(empty.Take(0).empty());
  EXPECT_TRUE(empty.Take(1).empty());
}

TEST_F(FastQueryStoreTest, ResultsBeyondTheLimitPushOutTheOldest) {
  FastResultStore store;
  // 349525 bytes; with the leading digit and an overhead of 104 a result counts 349630. Three make
  // 1048890, which is 314 over the limit, while two fit easily.
  const std::string third(MiB / 3, 'r');
  store.Add(Result("1" + third));
  store.Add(Result("2" + third, true));
  store.Add(Result("3" + third));
  // Three thirds plus their overhead pass one MiB: the oldest goes.
  EXPECT_EQ(store.Count(), 2u);
  std::vector<FastResult> all = store.Take(0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].bytes[0], '2');
  // Only the second result was added as raw, so the flag must have travelled with its bytes.
  EXPECT_TRUE(all[0].raw);
  EXPECT_EQ(all[1].bytes[0], '3');
  EXPECT_FALSE(all[1].raw);

  // One result larger than the whole limit is dropped alone.
  store.Add(Result("kept"));
  // The bytes alone equal the limit and the overhead puts it over. Pushing out "kept" would not
  // make it fit, so the older result stays.
  store.Add(Result(std::string(MiB, 'x')));
  EXPECT_EQ(Texts(store.Take(0)), std::vector<std::string>{"kept"});

  store.Add(Result("cleared"));
  store.Clear();
  EXPECT_EQ(store.TotalBytes(), 0u);
  EXPECT_TRUE(store.Take(0).empty());
}

// Every result dropped for lack of room was answered 200 to its client, so
// each drop is logged: one line per call that dropped any, none otherwise.
TEST_F(FastQueryStoreTest, EveryDroppedResultIsLogged) {
  const std::string third(MiB / 3, 'r');
  // The overhead is what tips the balance here: three bodies alone are 1048575 bytes, one under
  // the limit, but with 104 added to each they come to 1048887.
  const std::uint64_t thirdSize = third.size() + FastResult::Overhead;
  const std::string prefix = "critical: Fast query results dropped for lack of room under ResultsMemoryLimit: ";
  struct Case {
    const char* name;
    // Filling is a separate step so that whatever it logs stays out of the comparison.
    std::function<void(FastResultStore&)> fill;  // before the log is watched
    std::function<void(FastResultStore&)> add;
    // A batch that pushes out two results gives one line with their count and summed size, not two
    // lines.
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"room enough", [](FastResultStore&) {}, [&](FastResultStore& s) { s.AddAll({Result(third), Result(third)}); },
       {}},
      {"the oldest pushed out", [&](FastResultStore& s) { s.AddAll({Result(third), Result(third)}); },
       [&](FastResultStore& s) { s.Add(Result(third)); },
       {prefix + "1 result(s), " + std::to_string(thirdSize) + " bytes"}},
      {"two pushed out by one batch", [&](FastResultStore& s) { s.AddAll({Result(third), Result(third)}); },
       [&](FastResultStore& s) { s.AddAll({Result(third), Result(third)}); },
       {prefix + "2 result(s), " + std::to_string(2 * thirdSize) + " bytes"}},
      {"one larger than the limit", [](FastResultStore&) {},
       [&](FastResultStore& s) { s.Add(Result(std::string(MiB, 'x'))); },
       {prefix + "1 result(s), " + std::to_string(MiB + FastResult::Overhead) + " bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FastResultStore store;
    c.fill(store);
    relaytest::CapturedLog log;
    c.add(store);
    std::vector<std::string> dropped;
    // Lines are filtered by prefix, so unrelated log output does not disturb the comparison.
    for (const std::string& line : log.Lines())
      if (line.rfind(prefix, 0) == 0) dropped.push_back(line);
    EXPECT_EQ(dropped, c.lines);
  }
}

TEST_F(FastQueryStoreTest, WithAResultsLimitOfZeroNothingIsKept) {
  Configure(root_, {{"ResultsMemoryLimit", "0"}});
  FastResultStore store;
  // Even an empty result counts its overhead of 104 bytes, so it does not fit either. Zero means
  // "keep nothing" here, unlike the 0 given to Take, which means "no limit".
  store.Add(Result(""));
  store.AddAll({Result("a"), Result("b", true)});
  EXPECT_EQ(store.Count(), 0u);
  EXPECT_EQ(store.TotalBytes(), 0u);
}

// --- JSON -----------------------------------------------------------------

std::string Written(const FastQuery& query) {
  CopiedUString<UTF8> text;
  UStringReceiver<CopiedUString<UTF8>> out(text);
  JSONWriter writer(out);
  writer.Begin();
  // WriteFastQuery writes only the members; the enclosing object comes from Begin and End around
  // it.
  WriteFastQuery(writer, query);
  writer.End();
  return std::string(AsStringView(text));
}

FastQuery Read(const std::string& json) { return ReadFastQuery(ParseJSON(MakeRef(json))); }

TEST(FastQueryJSON, WritesMembersInOrderAndTheListOnlyWhenThereIsOne) {
  // The largest 32-bit id shows that ids are written unsigned; a signed conversion would give -1.
  FastQuery query = Query(4294967295u, "say \"hi\"\n");
  query.operatorId = 12;
  EXPECT_EQ(Written(query), "{\"queryId\":4294967295,\"operatorId\":12,\"queryBody\":\"say \\\"hi\\\"\\n\"}");
  // A list that is present but empty is written as [], while an unset one leaves the member out
  // altogether.
  query.targetIds.emplace();
  EXPECT_EQ(Written(query),
            "{\"queryId\":4294967295,\"operatorId\":12,\"targetIds\":[],\"queryBody\":\"say \\\"hi\\\"\\n\"}");
  query.targetIds = std::vector<std::uint32_t>{1, 4000000000u};
  const std::string json = Written(query);
  EXPECT_NE(json.find("\"targetIds\":[1,4000000000]"), std::string::npos);

  // Reading the written text back must restore each member, including the quotes and the line
  // break in the body.
  const FastQuery back = Read(json);
  EXPECT_EQ(back.queryId, query.queryId);
  EXPECT_EQ(back.operatorId, query.operatorId);
  EXPECT_EQ(back.targetIds, query.targetIds);
  EXPECT_EQ(AsStringView(back.queryBody.Ref()), AsStringView(query.queryBody.Ref()));
}

TEST(FastQueryJSON, AQueryWithoutTargetsReadsWithAnEmptyListAndIsWrittenWithOne) {
  // The members are given out of order and without targetIds. Reading fills in an empty list, so
  // writing the query again adds "targetIds":[] and restores the fixed order.
  const FastQuery query = Read(R"({"queryBody":"q","operatorId":2,"queryId":1})");
  ASSERT_TRUE(query.targetIds.has_value());
  EXPECT_TRUE(query.targetIds->empty());
  EXPECT_EQ(Written(query), R"({"queryId":1,"operatorId":2,"targetIds":[],"queryBody":"q"})");
}

TEST(FastQueryJSON, MalformedQueriesRaiseWhatTheNotificationReaderReports) {
  // One kind per exception type. A missing member, a wrong member type, a number outside the
  // 32-bit range and a document that is not an object are told apart.
  enum Kind { Missing, Mismatch, TooLarge, NotAnObject };
  struct Case {
    const char* json;
    Kind kind;
    // Left empty for TooLarge, whose handler compares only the kind.
    const char* key;       // member named by the exception
    const char* expected;  // expected type of a mismatch
  };
  // Numbers fail in two ways. 1.5 and 9223372036854775808, one more than a signed 64-bit integer
  // can hold, are mismatches; -1 and 4294967296 are whole numbers that do not fit 32 bits and
  // raise NumeralTooLarge. A wrong element inside targetIds is reported under the name of the
  // list.
  const Case cases[] = {
      {R"({"operatorId":1,"queryBody":"q"})", Missing, "queryId", ""},
      {R"({"queryId":1,"queryBody":"q"})", Missing, "operatorId", ""},
      {R"({"queryId":1,"operatorId":1})", Missing, "queryBody", ""},
      {R"({"queryId":"3","operatorId":1,"queryBody":"q"})", Mismatch, "queryId", "number"},
      {R"({"queryId":1.5,"operatorId":1,"queryBody":"q"})", Mismatch, "queryId", "number"},
      {R"({"queryId":9223372036854775808,"operatorId":1,"queryBody":"q"})", Mismatch, "queryId", "number"},
      {R"({"queryId":1,"operatorId":true,"queryBody":"q"})", Mismatch, "operatorId", "number"},
      {R"({"queryId":1,"operatorId":1,"queryBody":7})", Mismatch, "queryBody", "string"},
      {R"({"queryId":1,"operatorId":1,"targetIds":5,"queryBody":"q"})", Mismatch, "targetIds", "array"},
      {R"({"queryId":1,"operatorId":1,"targetIds":{},"queryBody":"q"})", Mismatch, "targetIds", "array"},
      {R"({"queryId":1,"operatorId":1,"targetIds":[1,"2"],"queryBody":"q"})", Mismatch, "targetIds", "number"},
      {R"({"queryId":-1,"operatorId":1,"queryBody":"q"})", TooLarge, "", ""},
      {R"({"queryId":4294967296,"operatorId":1,"queryBody":"q"})", TooLarge, "", ""},
      {R"({"queryId":1,"operatorId":1,"targetIds":[4294967296],"queryBody":"q"})", TooLarge, "", ""},
      {R"([{"queryId":1,"operatorId":1,"queryBody":"q"}])", NotAnObject, "", "object"},
  };
  for (const Case& c : cases) {
    try {
      Read(c.json);
      // This records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const NoSuchJSONValue& e) {
      EXPECT_EQ(c.kind, Missing) << c.json;
      EXPECT_EQ(AsStringView(e.Key()), c.key) << c.json;
    } catch (const JSONValueFieldTypeMismatch& e) {
      EXPECT_EQ(c.kind, Mismatch) << c.json;
      EXPECT_EQ(AsStringView(e.Key()), c.key) << c.json;
      EXPECT_EQ(AsStringView(e.ExpectedType()), c.expected) << c.json;
    } catch (const JSONTypeMismatch& e) {
      EXPECT_EQ(c.kind, NotAnObject) << c.json;
      EXPECT_EQ(AsStringView(e.ExpectedType()), c.expected) << c.json;
    } catch (const NumeralTooLarge&) {
      EXPECT_EQ(c.kind, TooLarge) << c.json;
    }
  }
}

TEST(FastQueryJSON, MemberNamesAreCaseSensitive) {
  // QueryId does not stand in for queryId, so the required member counts as missing.
  EXPECT_THROW(Read(R"({"QueryId":1,"operatorId":1,"queryBody":"q"})"), NoSuchJSONValue);
}

}  // namespace

/*
 * Exercises the header map: name matching, number reading, merging and the size limit. The limit
 * is process-wide and set through a free function, so a test that lowers it would also affect
 * later tests in the same process; the fixture's destructor raises it again after each one. Values
 * are compared as one bracketed string per name, which shows their number and order at once.
 */
#include "http/server/HTTPHeaderMap.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class HTTPHeaderMapTest : public ::testing::Test {
 protected:
  ~HTTPHeaderMapTest() override { SetHTTPHeaderSizeLimit(0xFFFFFFFFu); }
};

std::string Values(const HTTPHeaderMap& m, const char* name) {
  const auto* values = m.Find(MakeRef(name));
  if (values == nullptr) return "<none>";
  std::string out;
  for (const auto& v : *values) out += "[" + std::string(AsStringView(v.Ref())) + "]";
  return out;
}

TEST_F(HTTPHeaderMapTest, NamesIgnoreASCIICaseAndKeepTheFirstSpelling) {
  HTTPHeaderMap m;
  m.Add(MakeRef("Accept"), MakeRef("a"));
  m.Add(MakeRef("accept"), MakeRef("b"));
  EXPECT_EQ(m.Count(), 1u);
  EXPECT_EQ(Values(m, "ACCEPT"), "[a][b]");
  EXPECT_EQ(AsStringView(m.begin()->first.Ref()), "Accept");
  // Only ASCII letters fold: bytes above 0x7F compare exactly.
  m.Add(MakeRef("X-\xC3\x89"), MakeRef("1"));
  EXPECT_EQ(Values(m, "x-\xC3\xA9"), "<none>");
  EXPECT_EQ(Values(m, "x-\xC3\x89"), "[1]");
}

TEST_F(HTTPHeaderMapTest, GetNumberReadsOnlyPlainDecimals) {
  HTTPHeaderMap m;
  // The whole value must be digits: 12abc gives 0, not 12. A missing name gives 0 as well, so 0
  // alone does not tell whether the header is there.
  m.Add(MakeRef("A"), MakeRef("12abc"));
  m.Add(MakeRef("B"), MakeRef(""));
  m.Add(MakeRef("C"), MakeRef("0042"));
  m.Add(MakeRef("D"), MakeRef("-1"));
  EXPECT_EQ(m.GetNumber(MakeRef("a")), 0u);
  EXPECT_EQ(m.GetNumber(MakeRef("b")), 0u);
  EXPECT_EQ(m.GetNumber(MakeRef("c")), 42u);
  EXPECT_EQ(m.GetNumber(MakeRef("d")), 0u);
  EXPECT_EQ(m.GetNumber(MakeRef("missing")), 0u);
}

TEST_F(HTTPHeaderMapTest, MergeReplacesTheValuesOfEachName) {
  HTTPHeaderMap mine, theirs;
  mine.Add(MakeRef("cache-control"), MakeRef("private"));
  mine.Add(MakeRef("cache-control"), MakeRef("max-age=0"));
  mine.Add(MakeRef("Keep"), MakeRef("k"));
  theirs.Add(MakeRef("Cache-Control"), MakeRef("no-cache"));
  theirs.Add(MakeRef("New"), MakeRef("n"));
  mine.Merge(theirs);
  EXPECT_EQ(Values(mine, "cache-control"), "[no-cache]");
  EXPECT_EQ(Values(mine, "keep"), "[k]");
  EXPECT_EQ(Values(mine, "new"), "[n]");
  for (const auto& [name, values] : mine) {
    // The values come from the other map, the spelling stays that of the receiving one.
    if (EqualsIgnoringASCIICase(name.Ref(), MakeRef("cache-control"))) { EXPECT_EQ(AsStringView(name.Ref()), "cache-control"); }
  }
}

TEST_F(HTTPHeaderMapTest, AddStopsAtTheLimitAndLeavesTheMapAsItWas) {
  HTTPHeaderMap fresh;
  EXPECT_EQ(fresh.MeasuredSize(), 0u);
  // The first add checks only its own bytes.
  SetHTTPHeaderSizeLimit(10);
  // 4 bytes of name and 6 of value make exactly 10, which is allowed; 4 and 7 below make 11 and
  // throw.
  fresh.Add(MakeRef("Name"), MakeRef("123456"));
  HTTPHeaderMap tooBig;
  EXPECT_THROW(tooBig.Add(MakeRef("Name"), MakeRef("1234567")), ExceptionPL);

  SetHTTPHeaderSizeLimit(800 * 1024);
  HTTPHeaderMap m;
  int added = 0;
  try {
    // The count grows only after an Add that returned, so at the throw it equals the number of
    // headers stored and also names the one refused.
    for (;; ++added) m.Add(MakeRef("X-" + std::to_string(added)), MakeRef(std::string(100, 'v')));
  } catch (const ExceptionPL& e) {
    EXPECT_EQ(AsStringView(e.Message()), HTTPHeaderLimitMessage);
  }
  EXPECT_GT(added, 100);
  EXPECT_EQ(m.Count(), static_cast<std::uint64_t>(added)) << "the failing add left nothing behind";
  EXPECT_FALSE(m.Has(MakeRef("X-" + std::to_string(added))));
}

}  // namespace

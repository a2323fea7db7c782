#include "sites/masthead/OperatorList.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(OperatorList, VersionLine) {
  OperatorList list;
  EXPECT_TRUE(list.Parse("VERSION=2\r\n:seq=1:cn=A:type=T:dbname=a:actions=Enable:\r\n", true));
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_FALSE(list.Parse("version=2\t:seq=1:cn=A:type=T:dbname=a:actions=Enable:\r\n", true));
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_FALSE(list.Parse("version=2\r\n", true));
  EXPECT_TRUE(list.Parse("version=2\r\n\r\n  ", true));
  EXPECT_EQ(list.Count(), 0u);
}

TEST(OperatorList, LinesAndValues) {
  struct Case {
    const char* line;
    bool added;
    std::int32_t sequence;
    const char* name;
    bool actions;
    bool dbis;
  };
  const Case cases[] = {
      {":seq=1:cn=A:type=T:dbname=a:actions=Enable:dbis=true\r\n", true, 1, "A", true, false},
      {":seq=1:cn=A:type=T:dbname=a:actions=Enable:dbis=TRUE:\r\n", true, 1, "A", true, true},
      {":seq=1:cn=A:type=T:dbname=a:actions=enable:\r\n", true, 1, "A", false, false},
      {":seq=1:cn=A%20B:type=T:dbname=a:actions=Enable:\r\n", true, 1, "A B", true, false},
      {":seq=1:cn=A%2:type=T:dbname=a:actions=Enable:\r\n", false, 0, "", false, false},
      {":seq=1 2:cn=A:type=T:dbname=a:actions=Enable:\r\n", true, 12, "A", true, false},
      {":seq=0:cn=A:type=T:dbname=a:actions=Enable:\r\n", false, 0, "", false, false},
      {":seq=-1:cn=A:type=T:dbname=a:actions=Enable:\r\n", false, 0, "", false, false},
      {":seq=3000000000:cn=A:type=T:dbname=a:actions=Enable:\r\n", false, 0, "", false, false},
      {":seq=1x:cn=A:type=T:dbname=a:actions=Enable:\r\n", false, 0, "", false, false},
      {":seq=1:cn=A:type=T:dbname=a:actions=Enable:", false, 0, "", false, false},  // no line end
      {":seq=1:type=T:dbname=a:actions=Enable:\r\n", false, 0, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    OperatorList list;
    EXPECT_TRUE(list.Parse(std::string("version=2\r\n") + c.line, true));
    ASSERT_EQ(list.Count(), c.added ? 1u : 0u);
    if (!c.added) continue;
    const OperatorListEntry& e = list.At(0);
    EXPECT_EQ(e.Sequence, c.sequence);
    EXPECT_EQ(e.CommonName, c.name);
    EXPECT_EQ(e.ActionsEnabled, c.actions);
    EXPECT_EQ(e.Dbis, c.dbis);
  }
}

TEST(OperatorList, UniquenessAndLookups) {
  OperatorList list;
  ASSERT_TRUE(list.Parse(
      "version=2\n:seq=1:cn=Ann:type=Master:dbname=ann:actions=Enable:\n"
      "ignored line without colon\n"
      ":seq=2:cn=ANN:type=master:dbname=ann2:actions=Enable:\n"
      ":seq=3:cn=Bob:type=Master:dbname=bob:actions=Enable:dbis=true:\n"
      ":seq=4:cn=Bob:type=Master:dbname=bob2:actions=Enable:\n",
      true));
  ASSERT_EQ(list.Count(), 4u);
  EXPECT_FALSE(list.At(0).Unique);
  EXPECT_FALSE(list.At(1).Unique);
  EXPECT_TRUE(list.At(2).Unique);
  EXPECT_TRUE(list.At(3).Unique);
  EXPECT_EQ(list.FindBySequence(2).DatabaseName, "ann2");
  EXPECT_EQ(list.FindByDatabaseName("BOB").Sequence, 3);
  EXPECT_EQ(list.FindBySequence(9).Type, "Administrator");
  EXPECT_THROW((void)list.At(4), BadOperatorIndex);
  list.RemoveDatabaseName("ANN");
  EXPECT_EQ(list.Count(), 3u);
  EXPECT_FALSE(list.HasDatabaseName("ann"));
  OperatorList copy;
  copy.Assign(list);
  EXPECT_TRUE(copy == list);
  EXPECT_TRUE(copy.At(0).Unique);  // recomputed without the removed twin
}

}  // namespace

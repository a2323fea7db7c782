// The replication server list.
#include <gtest/gtest.h>

#include "foundation/errors/Exceptions.h"
#include "http/client/ReplicationServerList.h"

namespace {

TEST(ReplicationServerListTest, UnknownIDsAreRefusedAndIDsAreUnsignedKeys) {
  ReplicationServerList list;
  // The list is still empty here, so even the extremes 0 and 4294967295 must throw, with this
  // exact text.
  for (std::uint32_t id : {0u, 1u, 4294967295u}) {
    try {
      list.Get(id);
      FAIL() << id;
    } catch (const ExceptionPL& e) {
      EXPECT_EQ(std::string(AsStringView(e.Description())), "ReplicationServerList Error: ID Not Found");
    }
  }
  // The highest ID goes in first, so insertion order can't explain the result below. As a signed
  // 32-bit key 4294967295 would be -1 and sort before 1, leaving 1 at rbegin().
  list.Put(ReplicationServer(4294967295u, MakeRef("http://last:52311/"), 0, 0, 0));
  list.Put(ReplicationServer(1, MakeRef("http://first:52311/"), 0, 0, 0));
  EXPECT_EQ(std::string(AsStringView(list.Get(1).ServerName.Ref())), "first");
  EXPECT_EQ(std::string(AsStringView(list.Get(4294967295u).ServerName.Ref())), "last");
  EXPECT_EQ(list.Servers().rbegin()->first, 4294967295u);
  EXPECT_THROW(list.Get(2), ExceptionPL);
}

}  // namespace

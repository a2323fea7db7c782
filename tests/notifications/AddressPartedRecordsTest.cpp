#include "notifications/AddressPartedRecords.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/net/IPAddress.h"

namespace address_parted_records_test {

namespace {

IPAddress At(const char* text) { return IPAddress::ParseText(MakeRef(text)); }

struct Put {
  std::uint64_t id;
  const char* address;
};

// Which records a full store gives up for a newcomer: the oldest of the
// address holding most, where it keeps at least what the newcomer's address
// then holds; else the newcomer's own address's oldest; else, where every
// address holds one and the newcomer's none, the oldest of all. Making a
// record again makes it its part's newest, and moves it to the address it
// is made for.
TEST(AddressPartedRecordsTest, AFullStoreTakesFromTheAddressHoldingMostOrFromTheNewcomersOwn) {
  struct Row {
    const char* name;
    std::size_t capacity;
    std::vector<Put> puts;
    std::vector<std::uint64_t> kept;
  };
  const Row rows[] = {
      {"one address's claims push out its own oldest, not another's",
       4,
       {{1, "10.0.0.1"}, {10, "10.9.0.1"}, {11, "10.9.0.1"}, {12, "10.9.0.1"}, {13, "10.9.0.1"}, {14, "10.9.0.1"}},
       {1, 12, 13, 14}},
      {"a newcomer elsewhere takes the oldest of the address holding most",
       4,
       {{10, "10.9.0.1"}, {11, "10.9.0.1"}, {12, "10.9.0.1"}, {1, "10.0.0.1"}, {2, "10.0.0.2"}},
       {11, 12, 1, 2}},
      {"an address holding one more than the newcomer's keeps its records",
       3,
       {{10, "10.9.0.1"}, {11, "10.9.0.1"}, {1, "10.0.0.1"}, {2, "10.0.0.1"}},
       {10, 11, 2}},
      {"every address holding one: the oldest of all makes way",
       3,
       {{1, "10.0.0.1"}, {2, "10.0.0.2"}, {3, "10.0.0.3"}, {4, "10.0.0.4"}},
       {2, 3, 4}},
      {"made again, a record is its part's newest",
       2,
       {{1, "10.0.0.1"}, {2, "10.0.0.1"}, {1, "10.0.0.1"}, {3, "10.0.0.1"}},
       {1, 3}},
      {"made for another address, it counts there",
       3,
       {{1, "10.0.0.1"}, {2, "10.9.0.1"}, {3, "10.9.0.1"}, {1, "10.9.0.1"}, {4, "10.0.0.2"}},
       {3, 1, 4}},
      {"an IPv6 /64 is one address",
       3,
       {{1, "10.0.0.1"}, {10, "2001:db8::1"}, {11, "2001:db8::2"}, {12, "2001:db8::3"}},
       {1, 11, 12}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AddressPartedRecords<int> records(row.capacity);
    for (const Put& put : row.puts) ASSERT_NE(records.Make(put.id, At(put.address)), nullptr);
    for (const std::uint64_t id : row.kept) EXPECT_TRUE(records.Contains(id)) << "record " << id << " was given up";
    EXPECT_EQ(records.Size(), row.kept.size());
  }
}

TEST(AddressPartedRecordsTest, ARecordKeepsItsValueAndIsGoneOnceErased) {
  AddressPartedRecords<int> records(2);
  *records.Make(1, At("10.0.0.1")) = 7;
  EXPECT_EQ(*records.Make(1, At("10.0.0.2")), 7);
  EXPECT_EQ(records.HeldBy(At("10.0.0.1")), 0u);
  EXPECT_EQ(records.HeldBy(At("10.0.0.2")), 1u);
  records.Erase(1);
  EXPECT_EQ(records.Find(1), nullptr);
  EXPECT_EQ(records.HeldBy(At("10.0.0.2")), 0u);
  EXPECT_EQ(AddressPartedRecords<int>(0).Make(1, At("10.0.0.1")), nullptr) << "a store of no records keeps none";
}

}  // namespace

}  // namespace address_parted_records_test

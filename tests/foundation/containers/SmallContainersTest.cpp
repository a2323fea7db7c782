#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "foundation/containers/CursorList.h"
#include "foundation/containers/SmallContainers.h"

namespace {

TEST(BlockStack, ElementsFillDoublingBlocksAndNeverMove) {
  alignas(8) std::uint8_t first[64];
  BlockStack stack(8, first, first + 64);
  std::vector<std::uint8_t*> addresses;
  for (int i = 0; i < 60; ++i) {
    auto* slot = static_cast<std::uint8_t*>(stack.Push());
    *reinterpret_cast<std::uint64_t*>(slot) = static_cast<std::uint64_t>(i);
    addresses.push_back(slot);
  }
  // Elements 0-7 fill the caller's block; element 8 starts block 1 (128
  // bytes: elements 8-23); element 24 starts block 2 (256 bytes: 24-55).
  EXPECT_EQ(addresses[0], first);
  EXPECT_EQ(addresses[7], first + 56);
  for (int i = 9; i < 24; ++i) EXPECT_EQ(addresses[i], addresses[8] + 8 * (i - 8)) << i;
  for (int i = 25; i < 56; ++i) EXPECT_EQ(addresses[i], addresses[24] + 8 * (i - 24)) << i;
  EXPECT_NE(addresses[24], addresses[23] + 8);
  EXPECT_NE(addresses[56], addresses[55] + 8);
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(stack.At(i), addresses[i]);
    EXPECT_EQ(*reinterpret_cast<std::uint64_t*>(addresses[i]), static_cast<std::uint64_t>(i));
  }
}

TEST(BlockStack, PoppingBackKeepsAtMostTwiceTheRemainingSize) {
  alignas(8) std::uint8_t first[64];
  BlockStack stack(8, first, first + 64);
  for (int i = 0; i < 60; ++i) stack.Push();
  void* element8 = stack.At(8);
  // 16 elements left (128 bytes): blocks 0 and 1 hold them, block 2 (up to
  // 448 bytes) is still within twice the size and stays.
  stack.Pop(44);
  EXPECT_EQ(stack.Count(), 16u);
  EXPECT_EQ(stack.At(8), element8);
  stack.PopIfLast(stack.At(3));  // not the newest: nothing happens
  EXPECT_EQ(stack.Count(), 16u);
  stack.PopIfLast(stack.At(15));
  EXPECT_EQ(stack.Count(), 15u);
  // Back to 0: every heap block is freed; growing again allocates afresh.
  stack.Pop(15);
  EXPECT_EQ(stack.Count(), 0u);
  for (int i = 0; i < 9; ++i) stack.Push();
  EXPECT_EQ(stack.Count(), 9u);
  stack.Clear();
  EXPECT_EQ(stack.Count(), 0u);
}

TEST(FixedRecordArray, FillsDownwardAndThrowsOnTheFifthOfFour) {
  alignas(4) std::uint8_t buffer[16];
  FixedRecordArray records(buffer, 4, 4);
  std::vector<void*> pushed;
  for (int i = 0; i < 4; ++i) pushed.push_back(records.Push());
  EXPECT_EQ(pushed[0], buffer + 12);
  EXPECT_EQ(pushed[3], buffer);
  EXPECT_THROW(records.Push(), StackFull);
  records.PopIfTop(pushed[1]);  // not the top
  EXPECT_EQ(records.Count(), 4u);
  records.PopIfTop(pushed[3]);
  EXPECT_EQ(records.Top(), pushed[2]);
  records.Pop(3);
  EXPECT_EQ(records.Count(), 0u);
  EXPECT_EQ(records.Push(), buffer + 12);
}

TEST(ChunkedStack, ReusesTheFreedChunkOnTheNextGrowth) {
  alignas(8) std::uint8_t first[32];
  ChunkedStack stack(first, first + 32, 8);
  for (int i = 0; i < 4; ++i) stack.Push();
  void* fifth = stack.Push();  // first element of a new 64-byte chunk
  EXPECT_TRUE(fifth < static_cast<void*>(first) || fifth >= static_cast<void*>(first + 32));
  stack.Pop();  // the new chunk is empty again and becomes the spare
  EXPECT_EQ(stack.Top(), first);
  EXPECT_EQ(stack.Push(), fifth);

  // Elements keep their values across chunk edges, popped in LIFO order.
  for (std::uint64_t v = 0; v < 40; ++v) *static_cast<std::uint64_t*>(stack.Push()) = v;
  for (std::uint64_t v = 40; v-- > 0;) {
    EXPECT_EQ(*static_cast<std::uint64_t*>(stack.Top()), v);
    stack.Pop();
  }
  EXPECT_EQ(stack.Count(), 5u);
  stack.Pop(2);
  EXPECT_EQ(stack.Count(), 3u);
  EXPECT_EQ(stack.Top(), first + 8);
  stack.Pop(3);  // all of them: back to the first chunk
  EXPECT_EQ(stack.Count(), 0u);
  EXPECT_EQ(stack.Push(), first + 24);
}

struct Item {
  CursorListNode node;
  int value;
};

int ValueOf(CursorListNode* node) { return reinterpret_cast<Item*>(node)->value; }

TEST(CursorList, RemovingTheCurrentNodeLetsTheWalkContinue) {
  Item items[5] = {{{}, 0}, {{}, 1}, {{}, 2}, {{}, 3}, {{}, 4}};
  CursorList list;
  for (Item& item : items) list.PushBack(&item.node);
  std::vector<int> seen;
  {
    CursorList::Cursor walk(list);
    while (CursorListNode* node = walk.Next()) {
      seen.push_back(ValueOf(node));
      if (ValueOf(node) == 1) list.Remove(node);         // the node the cursor stands on
      if (ValueOf(node) == 2) list.Remove(&items[3].node);  // the cursor's next node
    }
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 4}));
  EXPECT_EQ(list.Count(), 3u);
  EXPECT_EQ(items[1].node.list, nullptr);
  CursorList::Unlink(&items[1].node);  // not in a list: nothing happens
  CursorList::Unlink(&items[4].node);
  EXPECT_EQ(list.Back(), &items[2].node);
}

TEST(CursorList, InsertionsAroundAWalk) {
  Item items[6] = {{{}, 0}, {{}, 1}, {{}, 2}, {{}, 3}, {{}, 4}, {{}, 5}};
  CursorList list;
  list.PushBack(&items[1].node);
  list.PushBack(&items[3].node);
  std::vector<int> seen;
  CursorList::Cursor walk(list);
  CursorList::Cursor held(list, true);
  while (CursorListNode* node = walk.Next()) {
    seen.push_back(ValueOf(node));
    if (ValueOf(node) == 1) {
      list.InsertAfterCursor(&items[2].node, walk);  // ahead of the walk: visited
      list.PushFront(&items[0].node);                // behind it: not visited
      list.PushBack(&items[5].node);
    }
    if (ValueOf(node) == 3) list.InsertBefore(&items[4].node, &items[5].node);
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
  std::vector<int> all;
  for (CursorListNode* p = list.Front(); p != nullptr; p = p->next) all.push_back(ValueOf(p));
  EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  // The held cursor kept its place before the original front.
  EXPECT_EQ(held.Next(), &items[1].node);
  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
}

}  // namespace

// Shared ownership across threads: SharingPtr and SharedUString must free
// what they share exactly once, however the holders race.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "foundation/containers/LockedReferenceCount.h"
#include "foundation/text/SharedUString.h"
#include "foundation/containers/SharingPtr.h"

// This test program's operator new and delete: the C library's allocator as
// usual, plus a count of the releases of one watched block, so that a test
// sees a buffer freed exactly once (not leaked, not freed twice).
// The replacements pair malloc with free themselves; the compiler sees free on
// a block from operator new and cannot know that it is this operator new's.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<const void*> watchedBlock{nullptr};
std::atomic<int> watchedFrees{0};

void* operator new(std::size_t size) {
  for (;;) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
void operator delete(void* p) noexcept {
  if (p != nullptr && p == watchedBlock.load()) watchedFrees.fetch_add(1);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }

namespace {

struct Tracked {
  static std::atomic<int> destroyed;
  int value = 7;
  virtual ~Tracked() { destroyed.fetch_add(1); }
};
std::atomic<int> Tracked::destroyed{0};

struct DerivedTracked : Tracked {
  static std::atomic<int> derivedDestroyed;
  ~DerivedTracked() override { derivedDestroyed.fetch_add(1); }
};
std::atomic<int> DerivedTracked::derivedDestroyed{0};

TEST(LockedReferenceCount, UniqueUntilCopiedAndAgainAfterTheCopyGoes) {
  LockedReferenceCount a;
  EXPECT_TRUE(a.IsUnique());
  {
    LockedReferenceCount b = a;
    EXPECT_FALSE(a.IsUnique());
    EXPECT_FALSE(b.IsUnique());
    b = b;  // self-assignment leaves the count alone
    EXPECT_FALSE(a.IsUnique());
  }
  EXPECT_TRUE(a.IsUnique());
}

TEST(SharingPtr, LastCopyDeletesThroughTheVirtualDestructor) {
  Tracked::destroyed = 0;
  DerivedTracked::derivedDestroyed = 0;
  {
    SharingPtr<Tracked> first(new DerivedTracked);
    EXPECT_TRUE(first.IsUnique());
    SharingPtr<Tracked> second = first;
    EXPECT_FALSE(first.IsUnique());
    EXPECT_EQ(second.Get(), first.Get());
    second = second;
    EXPECT_FALSE(second.IsUnique());
    first = SharingPtr<Tracked>();
    EXPECT_TRUE(second.IsUnique());
    EXPECT_EQ(Tracked::destroyed.load(), 0);
  }
  EXPECT_EQ(Tracked::destroyed.load(), 1);
  EXPECT_EQ(DerivedTracked::derivedDestroyed.load(), 1);
}

// Many rounds of copies made and dropped on several threads at once: the
// object is deleted exactly once per round, never while a copy still reads it.
TEST(SharingPtr, CopiesDroppedOnManyThreadsDeleteTheObjectOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  Tracked::destroyed = 0;
  std::atomic<int> wrongValues{0};
  for (int round = 0; round < kRounds; ++round) {
    SharingPtr<Tracked> original(new Tracked);
    std::latch go(1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&go, &wrongValues, mine = original]() mutable {
        go.wait();
        for (int k = 0; k < 20; ++k) {
          SharingPtr<Tracked> extra = mine;
          if (extra->value != 7) wrongValues.fetch_add(1);
        }
        mine = SharingPtr<Tracked>();
      });
    }
    original = SharingPtr<Tracked>();
    go.count_down();
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(Tracked::destroyed.load(), kRounds);
  EXPECT_EQ(wrongValues.load(), 0);
}

using Shared = SharedUString<UTF8>;

std::string Long(char c) { return std::string(100, c); }

TEST(SharedUString, CopiesOfAHeapTextShareOneBufferUntilCleared) {
  Shared original(MakeRef<UTF8>(Long('a')));
  ASSERT_FALSE(original.IsInline());
  Shared copy = original;
  Shared assigned;
  assigned = original;
  EXPECT_EQ(copy.Begin(), original.Begin());
  EXPECT_EQ(assigned.Begin(), original.Begin());

  original.Clear();
  EXPECT_TRUE(original.IsEmpty());
  EXPECT_EQ(AsStringView(copy.Ref()), Long('a'));
  copy.Clear();
  EXPECT_EQ(AsStringView(assigned.Ref()), Long('a'));
}

TEST(SharedUString, InlineTextIsCopiedNotShared) {
  Shared original(MakeRef<UTF8>("short"));
  Shared copy = original;
  EXPECT_NE(copy.Begin(), original.Begin());
  copy.AppendText(MakeRef<UTF8>("er"));
  EXPECT_EQ(AsStringView(original.Ref()), "short");
  EXPECT_EQ(AsStringView(copy.Ref()), "shorter");
}

TEST(SharedUString, AppendingToASharedTextLeavesTheOtherHoldersAlone) {
  Shared original(MakeRef<UTF8>(Long('b')));
  Shared copy = original;
  const auto* sharedBuffer = original.Begin();
  copy.AppendText(MakeRef<UTF8>("!"));
  EXPECT_EQ(copy.Capacity(), 200u);  // twice the length, as owned text grows
  // Even with room left the buffer is not extended in place: it may be shared.
  copy.AppendText(static_cast<std::uint8_t>('?'));
  EXPECT_EQ(copy.Capacity(), 202u);
  EXPECT_EQ(AsStringView(original.Ref()), Long('b'));
  EXPECT_EQ(original.Begin(), sharedBuffer);
  EXPECT_EQ(AsStringView(copy.Ref()), Long('b') + "!?");
}

TEST(SharedUString, SelfAssignmentAndAssigningFromItsOwnUnits) {
  Shared text(MakeRef<UTF8>(Long('c') + "tail"));
  Shared& alias = text;
  text = alias;
  EXPECT_EQ(AsStringView(text.Ref()), Long('c') + "tail");
  // A range inside the text's own buffer, while it is the only holder.
  text.Assign(UStringRef<UTF8>(text.Begin() + 90, text.End()));
  EXPECT_EQ(AsStringView(text.Ref()), std::string(10, 'c') + "tail");
}

TEST(SharedUString, MovesOwnedTextInWithoutCopying) {
  const std::vector<std::uint16_t> units(70, u'w');
  CopiedUString<UTF16> owned(UStringRef<UTF16>(units.data(), units.data() + units.size()));
  ASSERT_FALSE(owned.IsInline());
  const auto* buffer = owned.Begin();
  SharedUString<UTF16> shared(std::move(owned));
  EXPECT_EQ(shared.Begin(), buffer);
  SharedUString<UTF16> other = shared;
  const std::uint16_t x = u'x';
  other = AutoUString<UTF16>(UStringRef<UTF16>(&x, &x + 1));
  EXPECT_EQ(shared.Begin(), buffer);
  EXPECT_EQ(other.Length(), 1u);
}

// Holders of one buffer released on several threads at the same moment: the
// buffer must be freed once (a double free aborts; a missed free shows in a
// leak-checking build), and readers never see it change.
TEST(SharedUString, HoldersReleasedOnManyThreadsFreeTheBufferOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  const std::string expected = Long('d');
  std::atomic<int> wrongTexts{0};
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Shared> holders;
    {
      Shared original(MakeRef<UTF8>(expected));
      for (int i = 0; i < kThreads; ++i) holders.push_back(original);
    }
    std::latch go(1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        Shared& mine = holders[i];
        go.wait();
        Shared copy = mine;
        if (AsStringView(copy.Ref()) != expected) wrongTexts.fetch_add(1);
        if (i % 2 == 0) mine.Clear(); else mine.AppendText(MakeRef<UTF8>("+"));
        copy.Clear();
      });
    }
    go.count_down();
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(wrongTexts.load(), 0);
}

// Two holders that let go at the same moment: with the only-holder test and
// the release as two steps, both could see a partner and both detach, and the
// buffer would leak (a leak-checking build reports it).
TEST(SharedUString, TwoHoldersReleasingTogetherStillFreeTheBuffer) {
  const std::string expected = Long('e');
  int wrongRounds = 0;
  for (int round = 0; round < 300; ++round) {
    Shared a(MakeRef<UTF8>(expected));
    ASSERT_FALSE(a.IsInline());
    Shared b = a;
    watchedFrees.store(0);
    watchedBlock.store(a.Begin());
    // Both threads spin up to the same instant, so the two releases overlap
    // as closely as they can.
    std::atomic<int> arrived{0};
    const auto together = [&] {
      arrived.fetch_add(1);
      while (arrived.load() < 2) {
      }
    };
    std::thread other([&] {
      together();
      b.Clear();
    });
    together();
    a.Clear();
    other.join();
    watchedBlock.store(nullptr);
    // Exactly one of the two releases frees the buffer.
    if (watchedFrees.load() != 1) ++wrongRounds;
  }
  EXPECT_EQ(wrongRounds, 0);
}

}  // namespace

#include "formats/json/JSONMemoryBudget.h"

#include "foundation/system/HeapPages.h"

bool JSONMemoryBudget::TryTake(std::uint64_t bytes) noexcept {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > capacity_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void JSONMemoryBudget::Give(std::uint64_t bytes) noexcept { used_.fetch_sub(bytes, std::memory_order_relaxed); }

JSONMemoryBudget& SharedJSONBudget() {
  static JSONMemoryBudget budget(SharedJSONBudgetBytes);
  return budget;
}

void JSONBudgetShare::Take(std::uint64_t bytes) {
  if (!budget_.TryTake(bytes)) throw JSONMemoryBudgetSpent();
  taken_ += bytes;
  if (taken_ > peak_) peak_ = taken_;
}

void JSONBudgetShare::Give(std::uint64_t bytes) noexcept {
  if (bytes > taken_) bytes = taken_;
  budget_.Give(bytes);
  taken_ -= bytes;
}

void GiveFreedTreeBack(std::uint64_t peak) noexcept {
  if (peak >= JSONGiveBackShareBytes) GiveFreedHeapBack();
}

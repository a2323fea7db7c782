#include "formats/json/JSONMemoryBudget.h"

#include <algorithm>

#include "foundation/system/HeapPages.h"

JSONMemoryBudget& SharedJSONBudget() {
  static JSONMemoryBudget budget({SharedJSONBudgetBytes, SharedJSONBudgetTreeReserve, SharedJSONBudgetPerPeer,
                                  SharedJSONBudgetOwnReserve, SharedJSONBudgetPerRelay},
                                 SharedJSONBudgetStep);
  return budget;
}

void JSONBudgetShare::Take(std::uint64_t bytes) {
  const std::uint64_t spare = hold_.Held() - taken_;
  if (bytes > spare) {
    const std::uint64_t needed = bytes - spare;
    // A whole step where it fits; near the reader's part, what it needs.
    const std::uint64_t step = std::max(needed, budget_.Step());
    if (!hold_.TryTake(step) && (step == needed || !hold_.TryTake(needed))) throw JSONMemoryBudgetSpent();
  }
  taken_ += bytes;
  if (taken_ > peak_) peak_ = taken_;
}

void JSONBudgetShare::Give(std::uint64_t bytes) noexcept {
  taken_ -= std::min(bytes, taken_);
  // Up to one step stays for the next takes; the rest is others' again.
  const std::uint64_t spare = hold_.Held() - taken_;
  if (spare > budget_.Step()) hold_.Give(spare - budget_.Step());
}

void GiveFreedTreeBack(std::uint64_t peak) noexcept {
  if (peak >= JSONGiveBackShareBytes) GiveFreedHeapBack();
}

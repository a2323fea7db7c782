#include "formats/json/JSONMemoryBudget.h"

#include <algorithm>

#include "foundation/errors/LogSeam.h"
#include "foundation/system/Clock.h"
#include "foundation/system/HeapPages.h"

JSONMemoryBudget& SharedJSONBudget() {
  static JSONMemoryBudget budget({SharedJSONBudgetBytes, SharedJSONBudgetTreeReserve, SharedJSONBudgetPerPeer,
                                  SharedJSONBudgetOwnReserve, SharedJSONBudgetPerRelay},
                                 SharedJSONBudgetStep);
  return budget;
}

void JSONBudgetShare::Take(std::uint64_t bytes) {
  // Within what the share took already nothing is asked of the limit: a
  // tree of millions of values takes its steps a few thousand times. A
  // share reclaimed for another reader finds out at its next step, and its
  // request's context ends the read meanwhile.
  const std::uint64_t spare = held_ - taken_;
  if (bytes > spare) {
    const std::uint64_t needed = bytes - spare;
    // A whole step where it fits; near the reader's part, what it needs.
    const std::uint64_t step = std::max(needed, budget_.Step());
    if (hold_.TryTake(step)) {
      held_ += step;
    } else if (step != needed && hold_.TryTake(needed)) {
      held_ += needed;
    } else {
      // A reclaimed share's reader is being ended, and was told so: no
      // refusal to log.
      if (!hold_.Reclaimed()) budget_.NoteRefused(hold_, needed);
      throw JSONMemoryBudgetSpent();
    }
  }
  taken_ += bytes;
  if (taken_ > peak_) peak_ = taken_;
}

void JSONBudgetShare::Give(std::uint64_t bytes) noexcept {
  taken_ -= std::min(bytes, taken_);
  // Up to one step stays for the next takes; the rest is others' again.
  const std::uint64_t spare = held_ - taken_;
  if (spare > budget_.Step()) {
    hold_.Give(spare - budget_.Step());
    held_ -= spare - budget_.Step();
  }
}

void JSONMemoryBudget::NoteRefused(const FairShareHold& hold, std::uint64_t amount) {
  const FairShareLimit::Shape shape = limit_.GetShape();
  // A budget for everybody alike has no peers to tell of.
  if (shape.treeReserve == 0) return;
  const IPAddress& peer = hold.Standing().Address();
  // A refusal of this machine or the parent is told past the minute's cap.
  if (!refusals_.Due(hold.Standing(), MonotonicMicroseconds())) return;
  // Judged by the refused take. A share counts against its peer's part for
  // its whole life.
  const PeerRank rank = hold.Standing().KnownRank();
  const std::uint64_t part = shape.PartOf(rank);
  const bool byPart = rank != PeerRank::Own && limit_.HeldByPeer(peer) + amount > part;
  LogMessage line(MakeRef("critical"));
  line << "A JSON document of " << peer.ToText().Text();
  if (rank == PeerRank::Own) line << ", this machine or its parent,";
  line << " is turned away: ";
  if (byPart) {
    line << "the address holds its part of the memory for JSON from outside (" << (part >> 20)
         << " MiB) with documents whose bodies are still arriving";
  } else if (rank == PeerRank::Own) {
    line << "the memory for JSON from outside is all taken";
  } else {
    line << "the memory for JSON from outside that other computers than this one and its parent may take is "
            "all taken";
  }
  line << "; refusals of one address are logged once a minute";
}

void GiveFreedTreeBack(std::uint64_t peak) noexcept {
  if (peak >= JSONGiveBackShareBytes) GiveFreedHeapBack();
}

#pragma once
// The memory that the trees of JSON documents from outside hold at once.
//
// A limit per document is no limit for the process: requests are read in
// parallel, each may build its tree up to its own limit at the same moment,
// and a document refused as too large has taken its memory before it is
// refused. So every reader of outside JSON takes what it builds from one
// budget the whole process shares: the value maker takes the bytes of each
// value, member and text from the reader's share before it makes them, and
// the share gives everything back when it ends, after the tree it paid for.
// A document that would take the budget past its capacity is refused at
// once (JSONMemoryBudgetSpent), however small it is; the documents that
// others are reading keep what they hold.
//
//   JSONBudgetShare share(SharedJSONBudget());    // declared first: it outlives the tree
//   SharingPtr<JSONValue> doc = ParseJSON(text, valueLimit, share);
//
// A reader that keeps raw text from outside before parsing it takes those
// bytes from its share as well (JSONBudgetShare::Take), as they arrive.
//
// The process's budget is parted fairly (FairShareLimit): one stranger peer
// holds at most a sixteenth of it and strangers together at most half, so
// that the tree's own documents (the parent's news, the statuses and bulk
// registrations of the relays below) always find room, however many
// documents strangers are sending. A relay below holds at most a relay's
// part, as large as a real child's documents need, and relays and strangers
// together always leave a reserve to the parent and this machine, whatever
// a peer that registered as a relay sends. A share names its reader's peer.
// When the budget is full, a share whose document's body is still arriving
// (RequestJSONShare) may be reclaimed for a reader whose peer holds less
// than its own, where its peer still holds at least what the reader's will
// after the take: its reader is then refused (JSONMemoryBudgetSpent) and
// its request ended with 503. Two relays holding about as much, by less
// than a document, end none of each other's. A refusal is logged at the
// default level, once a minute per peer.
#include <cstdint>

#include "foundation/errors/Exceptions.h"
#include "foundation/net/FairShares.h"
#include "foundation/net/PeerRefusalLog.h"

// The budget has no room left for what a reader is about to take.
VLT_DECLARE_EXCEPTION(JSONMemoryBudgetSpent, DebuggableException);

class JSONMemoryBudget {
 public:
  // A budget for everybody alike: any reader may take all of it.
  explicit JSONMemoryBudget(std::uint64_t capacity) : limit_({capacity, 0, capacity, 0, capacity}) {}
  // A parted budget; shares take from it in steps of `step` bytes (0: each
  // take exactly), so that a tree of millions of values asks the shared
  // limit a few thousand times, not once per value.
  JSONMemoryBudget(FairShareLimit::Shape shape, std::uint64_t step)
      : limit_(shape, "the memory for JSON from outside"), step_(step) {}
  JSONMemoryBudget(const JSONMemoryBudget&) = delete;
  JSONMemoryBudget& operator=(const JSONMemoryBudget&) = delete;

  std::uint64_t InUse() const noexcept { return limit_.InUse(); }
  std::uint64_t Capacity() const noexcept { return limit_.GetShape().capacity; }
  FairShareLimit& Limit() noexcept { return limit_; }
  std::uint64_t Step() const noexcept { return step_; }
  // The line of a share the budget refused `amount` more (of a parted
  // budget only).
  void NoteRefused(const FairShareHold& hold, std::uint64_t amount);
  // Writes the summary of the refusals of a minute over by `now`, if they
  // have one (PeerRefusalLog::Flush). There is no timer here: the HTTP
  // server's writes the process's budget's (SharedJSONBudget).
  void FlushRefusals(std::int64_t now) { refusals_.Flush(now); }

 private:
  FairShareLimit limit_;
  const std::uint64_t step_ = 0;
  PeerRefusalLog refusals_{"the memory for JSON from outside"};
};

// The capacity of the process's budget. The largest tree a road builds (a
// "notify" body of a million values, a bulk registration of 10,000 clients)
// takes about a hundred megabytes; the budget holds such documents beside
// the smaller ones of the other roads, and keeps hundreds of hostile ones
// read at once within it.
inline constexpr std::uint64_t SharedJSONBudgetBytes = 256ull << 20;
// Strangers together hold at most half of it; the other half is the tree's.
inline constexpr std::uint64_t SharedJSONBudgetTreeReserve = SharedJSONBudgetBytes / 2;
// A tree of values costs about ten times its text (some 200 bytes a value),
// and the tree's documents are large. Read as their roads read them
// (TreeDocumentsBudgetTest): a bulk registration of 10,000 clients
// (BulkRegistrationEntryLimit, with their signatures and MAC lists) takes
// 103 MiB with its text; a child relay's full status (the 250,000 statuses
// the waiting map holds), which its road reads without a tree, 38 MiB, and
// the statuses of a subtree of a thousand relays of twenty sites each 3 MiB;
// the parent's answer to the bulk registration takes 3 MiB, a notification
// of 100,000 values 10 MiB, one of its road's million values 107.
//
// Of the tree's half, this is kept for the parent and this machine:
// relays registered below (and strangers) never take it. It holds what they
// read while everything else is taken: the parent's answer to a child's bulk
// registration, a notification of 100,000 values and the agent's
// mailbox-request. Larger ones (the parent's notification of a million
// values) take from the whole budget, and find room once relays give back
// theirs; keeping 107 MiB for one would leave a relay less than a bulk
// registration.
inline constexpr std::uint64_t SharedJSONBudgetOwnReserve = 16ull << 20;
// One relay below holds at most this (120 MiB): a real child's full status,
// or its largest bulk registration beside the status of a large subtree. A
// registration's flag is the peer's own word, so one that only claims to be
// a relay takes this much too, and parts alone would let two of them hold
// all that strangers and relays may. So when the budget is full, a reader
// whose peer holds less, by more than the document it would end, takes the
// share of a document still arriving from the peer holding most
// (FairShares.h), and a real child's documents find room beside any number
// of claimed relays still sending theirs.
inline constexpr std::uint64_t SharedJSONBudgetPerRelay = (SharedJSONBudgetBytes - SharedJSONBudgetOwnReserve) / 2;
// One stranger peer holds at most this: far above any document a client
// sends ("mailbox-request" asks for at most some tens of thousands of
// values), far below what would crowd out others.
inline constexpr std::uint64_t SharedJSONBudgetPerPeer = SharedJSONBudgetBytes / 16;
inline constexpr std::uint64_t SharedJSONBudgetStep = 64u << 10;
// The one budget of every reader of JSON from outside.
JSONMemoryBudget& SharedJSONBudget();

// A share that held this much at once gives the freed heap back to the
// system when it ends, before its bytes go back to the budget
// (GiveFreedTreeBack). A tree's memory, freed on its reader's thread, stays
// in that thread's arena of the allocator, where another reader's tree does
// not find it: were the bytes given back first, the next trees would grow
// beside the freed one, and the budget would bound the trees alive at once
// but not the process. A smaller tree's memory is taken again by the next
// trees of its arena (HeapPages.h); giving back after each would cost every
// request a walk of the whole heap. Half a stranger's part: a stranger's
// document refused at its part has held just under the part, and at the part
// itself none of them gave back; fifty such trees ending in turn on a busy
// machine left their memory in arenas the next trees did not come to, and
// the process's peak passed the budget and its arenas' tops.
inline constexpr std::uint64_t JSONGiveBackShareBytes = SharedJSONBudgetPerPeer / 2;
// Gives the freed heap back when a share that held `peak` bytes ends.
void GiveFreedTreeBack(std::uint64_t peak) noexcept;

// One reader's part of a budget: what it took, given back when it ends.
// Belongs to one thread.
class JSONBudgetShare {
 public:
  // A reader of a stranger's document, unless `who` says otherwise.
  explicit JSONBudgetShare(JSONMemoryBudget& budget, const PeerStanding& who = PeerStanding())
      : budget_(budget), hold_(budget.Limit(), who) {}
  // The heap first, then the bytes (hold_, as it ends).
  ~JSONBudgetShare() { GiveFreedTreeBack(peak_); }
  JSONBudgetShare(const JSONBudgetShare&) = delete;
  JSONBudgetShare& operator=(const JSONBudgetShare&) = delete;

  // JSONMemoryBudgetSpent, taking nothing, when the budget has no room for
  // this reader.
  void Take(std::uint64_t bytes);
  // Gives back part of what was taken (at most all of it) before the share
  // ends, for memory freed early.
  void Give(std::uint64_t bytes) noexcept;
  std::uint64_t Taken() const noexcept { return taken_; }
  // The most it held at once: a text that grows holds its old and its new
  // block for a moment, so a reader may need more than it ends up holding.
  std::uint64_t Peak() const noexcept { return peak_; }

 protected:
  // What the share holds of the budget: a request's share is reclaimable
  // while its body arrives (RequestJSONShare).
  FairShareHold& Hold() noexcept { return hold_; }

 private:
  JSONMemoryBudget& budget_;
  // What is taken from the budget: what the reader holds, and up to one
  // step more.
  FairShareHold hold_;
  // What the share took of the budget (what hold_ holds, unless it was
  // reclaimed), and of that what the reader holds: never less.
  std::uint64_t held_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t peak_ = 0;
};

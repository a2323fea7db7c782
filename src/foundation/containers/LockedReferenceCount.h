#pragma once
// LockedReferenceCount: one holder's share of a holder count kept in a
// separate heap record, so that holders may be copied and dropped on
// different threads at the same time. SharingPtr and SharedUString use it to
// decide which holder frees the shared object or buffer.
//
//   LockedReferenceCount a;      // a fresh count of 1
//   LockedReferenceCount b = a;  // both hold one count of 2
//   a.IsUnique();                // false, until b goes
//
// Every change of the count is one indivisible read-modify-write, and the
// decision that a holder was the last one is taken in the same step as its
// decrement. So exactly one holder ever sees itself as the last; two holders
// that let go at the same moment can neither both free nor both leak.
// One holder object belongs to one thread at a time; only the count is shared.
#include <atomic>
#include <cstdint>
#include <utility>

class LockedReferenceCount {
 public:
  // Create: a fresh record with count 1.
  LockedReferenceCount() : record_(new Record) {}

  // Copy: shares the other holder's record, one holder more.
  LockedReferenceCount(const LockedReferenceCount& other) noexcept : record_(other.record_) {
    // Relaxed is enough for an increment: the new holder was reached through
    // an existing one, which keeps the record alive meanwhile.
    record_->count.fetch_add(1, std::memory_order_relaxed);
  }

  // Assign: copy, swap, release the old record (harmless for self-assignment).
  LockedReferenceCount& operator=(const LockedReferenceCount& other) noexcept {
    LockedReferenceCount copy(other);
    Swap(copy);
    return *this;
  }

  ~LockedReferenceCount() { ReleaseShare(); }

  // True when this holder is the only one. When true, no other thread can
  // change the count any more (nobody else holds the record to copy from).
  bool IsUnique() const noexcept { return record_->count.load(std::memory_order_acquire) == 1; }

  // Exchanges the records of two holders of the calling thread.
  void Swap(LockedReferenceCount& other) noexcept { std::swap(record_, other.record_); }

  // Gives up this holder's share and takes a fresh count of its own. The
  // result tells whether this holder was the last of the old count: the caller
  // then frees what that count guarded.
  [[nodiscard]] bool Detach() {
    Record* fresh = new Record;  // first, so a failed allocation changes nothing
    const bool wasLast = ReleaseShare();
    record_ = fresh;
    return wasLast;
  }

  // Gives up this holder's share for good (the holder is about to be
  // destroyed); true when it was the last. Only the destructor of the owning
  // object calls it, right before this holder goes.
  [[nodiscard]] bool ReleaseLast() noexcept { return ReleaseShare(); }

 private:
  struct Record {
    std::atomic<std::int64_t> count{1};
  };

  bool ReleaseShare() noexcept {
    if (record_ == nullptr) return false;
    // acq_rel: every access made through the other holders happens before
    // the last holder frees the record and what it guards.
    const bool wasLast = record_->count.fetch_sub(1, std::memory_order_acq_rel) == 1;
    if (wasLast) delete record_;
    record_ = nullptr;
    return wasLast;
  }

  Record* record_;
};

#pragma once
// Fast queries: questions an operator addresses to some computers for an
// immediate answer. The parent pushes them in its notifications; the relay
// keeps each query's text in memory for a short while (FastQueryStore) so
// that the clients told of it can fetch it by id ("retrieve-query-content"),
// and keeps the clients' answers in memory (FastResultStore) until the fast
// results forwarder takes them to the parent. Nothing here is persisted: a
// restart starts with both stores empty. That is kept on purpose: a fast
// query is answered within its hour or not at all, and the diagnostics
// page's "cleanQC" and its byte counts work on these stores. What a full
// result store drops instead is logged (category "critical") every time.
//
//   FastQueryStore& queries = GetFastQueryStore();
//   if (queries.Add(query)) ...announce it...;         // false: refused
//   CopiedUString<UTF8> body = queries.GetBody(42);     // empty when unknown
//   GetFastResultStore().Add(FastResult{false, bytes});
//   std::vector<FastResult> batch = GetFastResultStore().Take(1048576);
//
// Limits (relay settings of ("VLTRelay", "Query"), read on every use):
//   MemoryLimit         MiB, default 100: bytes of query bodies held
//   ResultsMemoryLimit  MiB, default 100: bytes of results held (each result
//                       counts its length plus 104)
//   MinTime             minutes, default 60: age at which the removal task
//                       drops queries
//   RemovalTask         minutes, default 10: interval of that task
// MiB become bytes in 64 bits, so no setting wraps round to a small limit.
//
// Each store has its own lock, held for the whole of each operation; no
// operation holds both.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "encoding/DateTime.h"
#include "foundation/text/UString.h"
#include "platform/threads/Locks.h"

class JSONValue;
class JSONWriter;
template <class T>
class SharingPtr;

struct FastQuery {
  std::uint32_t queryId = 0;
  std::uint32_t operatorId = 0;
  // The computers the query is meant for; absent and empty differ on the
  // way out (an absent list is not written).
  std::optional<std::vector<std::uint32_t>> targetIds;
  CopiedUString<UTF8> queryBody;
};

// The query as a JSON object: "queryId", "operatorId", "targetIds" (only
// when the query has a list), "queryBody", in this order.
void WriteFastQuery(JSONWriter& writer, const FastQuery& query);
// Reads the object WriteFastQuery writes. "queryId", "operatorId" (integers
// of 0 to 4294967295) and "queryBody" (a string) are required
// (NoSuchJSONValue); "targetIds", when present, must be an array of such
// integers; an absent one reads as an empty list. A member of the wrong type
// raises JSONValueFieldTypeMismatch naming it, a number out of range
// NumeralTooLarge.
FastQuery ReadFastQuery(const SharingPtr<JSONValue>& object);

// The byte limits the settings give now.
std::uint64_t FastQueryMemoryLimit();
std::uint64_t FastResultsMemoryLimit();

class FastQueryStore {
 public:
  FastQueryStore() = default;
  FastQueryStore(const FastQueryStore&) = delete;
  FastQueryStore& operator=(const FastQueryStore&) = delete;

  // Keeps the query's id, body and the current local time. False, changing
  // nothing, when the body alone is over MemoryLimit or the id is already
  // held (the first body and its time stay). After an insertion the
  // smallest ids leave until the bodies fit the limit again, which may be
  // the new query itself; it still returns true then.
  bool Add(const FastQuery& query);
  // The body held for the id; empty when none is.
  CopiedUString<UTF8> GetBody(std::uint32_t queryId);
  // From the largest id down, the first query that is older than cutoff or
  // whose body brings the running total over byteLimit goes, and every
  // smaller id with it (ids are handed out in time order).
  void RemoveExpired(TimePoint cutoff, std::uint64_t byteLimit);
  std::uint64_t TotalBytes();

  // The removal task's pass at the given local time: cutoff MinTime before
  // it, byte limit MemoryLimit.
  void RemoveExpiredAt(TimePoint now);

  // Tests: the same as Add with the insertion time given.
  bool AddAt(const FastQuery& query, TimePoint inserted);

 private:
  struct Entry {
    TimePoint inserted = 0;
    CopiedUString<UTF8> body;
  };

  RecursiveLock lock_;
  std::map<std::uint32_t, Entry> entries_;  // lock_
  std::uint64_t bytes_ = 0;                  // lock_
};

FastQueryStore& GetFastQueryStore();

// One client's answer waiting for the parent: its bytes, and whether they
// are a whole report passed on as it arrived (raw: compressed, or encrypted
// for a key this relay does not hold) rather than one plain result.
struct FastResult {
  static constexpr std::uint64_t Overhead = 104;

  bool raw = false;
  std::string bytes;

  std::uint64_t Size() const { return bytes.size() + Overhead; }
};

class FastResultStore {
 public:
  FastResultStore() = default;
  FastResultStore(const FastResultStore&) = delete;
  FastResultStore& operator=(const FastResultStore&) = delete;

  // What one Add or AddAll dropped for lack of room.
  struct Dropped {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;  // their sizes (with the overhead)
  };

  // Appends the result; one larger than ResultsMemoryLimit is dropped, and
  // the oldest results leave until the store fits the limit again. Any drop
  // is logged in the "critical" category: "Fast query results dropped for
  // lack of room under ResultsMemoryLimit: {n} result(s), {bytes} bytes".
  void Add(FastResult result);
  // Several at once, under one lock, in order.
  void AddAll(std::vector<FastResult> results);
  // Moves the oldest results out, in order, until their sizes reach
  // byteLimit (the one reaching it included; at least one when any is held;
  // 0 takes all).
  std::vector<FastResult> Take(std::uint64_t byteLimit);
  void Clear();
  std::uint64_t TotalBytes();
  std::uint64_t Count();

 private:
  void AddLocked(FastResult result, std::uint64_t limit, Dropped& dropped);

  RecursiveLock lock_;
  std::deque<FastResult> results_;  // lock_
  std::uint64_t bytes_ = 0;         // lock_
};

FastResultStore& GetFastResultStore();

/*
 * Keeps two in-memory stores within byte limits: query bodies keyed by id, and answers queued in
 * arrival order. Both hold a running byte count beside the container, and the two must change
 * together under the store's lock. Insertions read the limit from the settings before they take
 * the lock, so a changed setting takes effect at the next insertion. To make room, the query store
 * gives up its smallest ids first and the result store its oldest entries.
 */
#include "forwarding/queries/FastQueryStore.h"

#include <string>
#include <utility>

#include "crypto/setup/CurrentTime.h"
#include "formats/json/JSONObjectReader.h"
#include "formats/json/JSONValue.h"
#include "formats/json/JSONWriter.h"
#include "foundation/errors/LogSeam.h"
#include "settings/TypedSettings.h"

namespace {

constexpr char kApplication[] = "VLTRelay";
constexpr char kSection[] = "Query";
constexpr std::int64_t kMinute = 60 * 1000000LL;

std::uint32_t QuerySetting(const char* name, std::uint32_t fallback) {
  return ConfigurationNumber(2, kApplication, kSection, name, fallback).Value();
}

// A 32-bit count of MiB fits 64 bits with room to spare.
std::uint64_t MebibytesToBytes(std::uint32_t mebibytes) { return static_cast<std::uint64_t>(mebibytes) << 20; }

}  // namespace

void WriteFastQuery(JSONWriter& writer, const FastQuery& query) {
  writer.BeginObject();
  writer.WriteKey(MakeRef("queryId"));
  writer.WriteUnsigned(static_cast<std::int64_t>(query.queryId));
  writer.WriteKey(MakeRef("operatorId"));
  writer.WriteUnsigned(static_cast<std::int64_t>(query.operatorId));
  if (query.targetIds) {
    writer.WriteKey(MakeRef("targetIds"));
    writer.BeginArray();
    for (const std::uint32_t id : *query.targetIds) writer.WriteUnsigned(static_cast<std::int64_t>(id));
    writer.EndArray();
  }
  writer.WriteKey(MakeRef("queryBody"));
  writer.WriteString(query.queryBody.Ref());
  writer.EndObject();
}

FastQuery ReadFastQuery(const SharingPtr<JSONValue>& object) {
  const JSONObjectReader reader(object);
  FastQuery query;
  reader.GetInt32(MakeRef("queryId"), query.queryId);
  reader.GetInt32(MakeRef("operatorId"), query.operatorId);
  // Passed on to child relays, a query always carries its list.
  std::vector<std::uint32_t> targets;
  JSONValueRef(object).GetRequiredMember(MakeRef("targetIds"), targets, false);
  query.targetIds = std::move(targets);
  reader.GetString(MakeRef("queryBody"), query.queryBody);
  return query;
}

std::uint64_t FastQueryMemoryLimit() { return MebibytesToBytes(QuerySetting("MemoryLimit", 100)); }
std::uint64_t FastResultsMemoryLimit() { return MebibytesToBytes(QuerySetting("ResultsMemoryLimit", 100)); }

bool FastQueryStore::Add(const FastQuery& query) { return AddAt(query, CurrentLocalTimePoint()); }

bool FastQueryStore::AddAt(const FastQuery& query, TimePoint inserted) {
  const std::uint64_t limit = FastQueryMemoryLimit();
  const std::uint64_t length = query.queryBody.Ref().Length();
  // Tested before the insertion: a body that can never fit would otherwise drive out every smaller
  // id before leaving itself.
  if (length > limit) return false;
  RecursiveLockGuard hold(lock_);
  // try_emplace leaves a held entry as it is, so a repeated id neither replaces the body nor
  // counts its bytes twice.
  if (!entries_.try_emplace(query.queryId, Entry{inserted, query.queryBody}).second) return false;
  bytes_ += length;
  // With a limit of 100 MiB and bodies of 60 under id 5 and 30 under id 7, adding 20 under id 9
  // makes 110: id 5 leaves and 50 remain. Added under id 3 instead, the new body is the smallest
  // id and leaves again.
  while (bytes_ > limit && !entries_.empty()) {
    auto smallest = entries_.begin();
    bytes_ -= smallest->second.body.Ref().Length();
    entries_.erase(smallest);
  }
  return true;
}

CopiedUString<UTF8> FastQueryStore::GetBody(std::uint32_t queryId) {
  RecursiveLockGuard hold(lock_);
  const auto found = entries_.find(queryId);
  // An unknown id gives the same answer as a held query whose body is empty.
  return found == entries_.end() ? CopiedUString<UTF8>() : found->second.body;
}

void FastQueryStore::RemoveExpired(TimePoint cutoff, std::uint64_t byteLimit) {
  RecursiveLockGuard hold(lock_);
  // The count is rebuilt during the walk; when no entry fails a test, it ends as the full total.
  bytes_ = 0;
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    const std::uint64_t length = entry->second.body.Ref().Length();
    bytes_ += length;
    // With a byteLimit of 100 and bodies of 40, 50 and 30 under ids 9, 8 and 7, the total runs 40,
    // 90, 120: id 7 fails, and the count goes back to 90.
    if (bytes_ <= byteLimit && entry->second.inserted >= cutoff) continue;
    // This one and every smaller id go; the larger ones passed both tests.
    bytes_ -= length;
    // The base of a reverse iterator lies one past the entry it names, so this range includes the
    // failing entry itself.
    entries_.erase(entries_.begin(), entry.base());
    if (IsLogCategoryEnabled(MakeRef("debug"))) LogMessage(MakeRef("debug")) << "Memory or Time limit reached. Cleaning up.";
    return;
  }
}

void FastQueryStore::RemoveExpiredAt(TimePoint now) {
  const std::uint64_t minutes = QuerySetting("MinTime", 60);
  // Minutes of a 32-bit setting times 60,000,000 stay far inside 64 bits.
  const TimePoint cutoff = now - static_cast<TimePoint>(minutes) * kMinute;
  RemoveExpired(cutoff, FastQueryMemoryLimit());
}

std::uint64_t FastQueryStore::TotalBytes() {
  RecursiveLockGuard hold(lock_);
  return bytes_;
}

FastQueryStore& GetFastQueryStore() {
  static FastQueryStore store;
  return store;
}

namespace {

// The client was answered 200 for every result dropped here, so no drop is
// silent: one line per call that dropped any, written outside the lock.
void LogDropped(const FastResultStore::Dropped& dropped) {
  if (dropped.count == 0 || !IsLogCategoryEnabled("critical")) return;
  LogLine("critical", "Fast query results dropped for lack of room under ResultsMemoryLimit: " +
                          std::to_string(dropped.count) + " result(s), " + std::to_string(dropped.bytes) + " bytes");
}

}  // namespace

void FastResultStore::Add(FastResult result) {
  const std::uint64_t limit = FastResultsMemoryLimit();
  Dropped dropped;
  {
    RecursiveLockGuard hold(lock_);
    AddLocked(std::move(result), limit, dropped);
  }
  LogDropped(dropped);
}

void FastResultStore::AddAll(std::vector<FastResult> results) {
  const std::uint64_t limit = FastResultsMemoryLimit();
  Dropped dropped;
  {
    RecursiveLockGuard hold(lock_);
    // A later result of the same batch can push out an earlier one; one tally covers the whole
    // batch.
    for (FastResult& result : results) AddLocked(std::move(result), limit, dropped);
  }
  LogDropped(dropped);
}

void FastResultStore::AddLocked(FastResult result, std::uint64_t limit, Dropped& dropped) {
  const std::uint64_t size = result.Size();
  // Refused up front, so an oversized result does not cost the queued ones their place.
  if (size > limit) {
    ++dropped.count;
    dropped.bytes += size;
    return;
  }
  results_.push_back(std::move(result));
  bytes_ += size;
  // The new result fits the limit by itself, so the loop stops at the latest when it alone is
  // left, and front() never meets an empty queue. With a limit of 1000, sizes 500 and 400 held and
  // 300 added, the 500 leaves and 700 remain.
  while (bytes_ > limit) {
    const std::uint64_t oldest = results_.front().Size();
    bytes_ -= oldest;
    results_.pop_front();
    ++dropped.count;
    dropped.bytes += oldest;
  }
}

std::vector<FastResult> FastResultStore::Take(std::uint64_t byteLimit) {
  std::vector<FastResult> taken;
  RecursiveLockGuard hold(lock_);
  std::uint64_t sum = 0;
  while (!results_.empty()) {
    // Read before the move, since a moved-from string need not keep its length. With sizes of 300
    // each and a byteLimit of 500, two results are taken, 600 in sum.
    const std::uint64_t size = results_.front().Size();
    sum += size;
    bytes_ -= size;
    taken.push_back(std::move(results_.front()));
    results_.pop_front();
    if (byteLimit != 0 && sum >= byteLimit) break;
  }
  return taken;
}

void FastResultStore::Clear() {
  RecursiveLockGuard hold(lock_);
  results_.clear();
  bytes_ = 0;
}

std::uint64_t FastResultStore::TotalBytes() {
  RecursiveLockGuard hold(lock_);
  return bytes_;
}

std::uint64_t FastResultStore::Count() {
  RecursiveLockGuard hold(lock_);
  return results_.size();
}

FastResultStore& GetFastResultStore() {
  static FastResultStore store;
  return store;
}

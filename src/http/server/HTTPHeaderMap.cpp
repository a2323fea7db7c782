/*
 * Stores header fields in a hash table keyed by case-folded name, and refuses growth past a
 * process-wide size limit. Add measures the table before it changes anything, while Merge copies
 * without measuring. Look-ups go through Find and hand out pointers or ranges into the table, so
 * they do not outlive a change of it.
 */
#include "http/server/HTTPHeaderMap.h"

#include <atomic>

#include "foundation/numbers/Numerals.h"

namespace {

// 4294967295: no limit until start-up has read the setting.
std::atomic<std::uint32_t> g_headerSizeLimit{0xFFFFFFFFu};

inline std::uint8_t FoldASCII(std::uint8_t c) noexcept { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

}  // namespace

// Relaxed order is enough, because the number stands alone and no other data is published with it.
std::uint32_t HTTPHeaderSizeLimit() noexcept { return g_headerSizeLimit.load(std::memory_order_relaxed); }

void SetHTTPHeaderSizeLimit(std::uint32_t bytes) noexcept { g_headerSizeLimit.store(bytes, std::memory_order_relaxed); }

bool EqualsIgnoringASCIICase(UStringRef<UTF8> a, UStringRef<UTF8> b) noexcept {
  const std::uint64_t n = a.Length();
  if (n != b.Length()) return false;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (FoldASCII(a[i]) != FoldASCII(b[i])) return false;
  }
  return true;
}

namespace http_header_detail {

// Must fold exactly as NameEqual does: names that compare equal have to hash alike, or "Accept"
// and "accept" would become two entries.
std::size_t NameHash::operator()(UStringRef<UTF8> name) const noexcept {
  // FNV-1a over the case-folded bytes; the flat map mixes the result itself.
  std::uint64_t h = 14695981039346656037ull;
  for (std::uint64_t i = 0; i < name.Length(); ++i) {
    h ^= FoldASCII(name[i]);
    h *= 1099511628211ull;
  }
  return static_cast<std::size_t>(h);
}

bool NameEqual::operator()(UStringRef<UTF8> a, UStringRef<UTF8> b) const noexcept {
  return EqualsIgnoringASCIICase(a, b);
}

}  // namespace http_header_detail

bool HTTPHeaderMap::HasNameStartingWith(UStringRef<UTF8> prefix) const noexcept {
  for (const auto& entry : table_) {
    const UStringRef<UTF8> name = entry.first.Ref();
    // The length test comes first so that the slice stays inside the name. An empty prefix matches
    // as soon as there is one entry.
    if (name.Length() >= prefix.Length() && EqualsIgnoringASCIICase(name.Slice(0, prefix.Length()), prefix)) {
      return true;
    }
  }
  return false;
}

std::uint64_t HTTPHeaderMap::MeasuredSize() const noexcept {
  const std::uint64_t slots = table_.bucket_count();
  if (slots == 0) return 0;
  // Counts reserved slots, not used ones, so the size jumps when the table grows and does not fall
  // back while the slots stay reserved.
  std::uint64_t size = sizeof(Table::value_type) * slots;
  for (const auto& [name, values] : table_) {
    size += name.Length();
    const std::uint64_t places = values.capacity() > 0 ? values.capacity() : 1;
    size += sizeof(CopiedUString<UTF8>) * places;
    for (const auto& v : values) size += v.Length();
  }
  return size;
}

void HTTPHeaderMap::Add(UStringRef<UTF8> name, UStringRef<UTF8> value) {
  // The size before the add: the table growth the add itself causes is
  // counted at the next add.
  const std::uint64_t wanted = MeasuredSize() + name.Length() + value.Length();
  // Reaching the limit exactly is still allowed. On a fresh map, "Accept" with "a" asks for 0 + 6
  // + 1 = 7 bytes. Throwing before the look-up leaves the map as it was.
  if (wanted > HTTPHeaderSizeLimit()) throw ExceptionPL(MakeRef(HTTPHeaderLimitMessage));
  auto it = table_.find(name);
  // The name is copied only for a new entry, which is why the first spelling stays.
  if (it == table_.end()) it = table_.emplace(CopiedUString<UTF8>(name), ValueList()).first;
  it->second.emplace_back(value);
}

void HTTPHeaderMap::Merge(const HTTPHeaderMap& other) {
  if (&other == this) return;
  for (const auto& [name, values] : other.table_) {
    auto it = table_.find(name.Ref());
    if (it == table_.end()) {
      table_.emplace(name, values);
    } else {
      // Replaces rather than appends: a list a, b merged with c becomes c alone.
      it->second = values;
    }
  }
}

const HTTPHeaderMap::ValueList* HTTPHeaderMap::Find(UStringRef<UTF8> name) const noexcept {
  const auto it = table_.find(name);
  return it == table_.end() ? nullptr : &it->second;
}

std::optional<UStringRef<UTF8>> HTTPHeaderMap::FirstValue(UStringRef<UTF8> name) const noexcept {
  const ValueList* values = Find(name);
  // Tells a missing value from an empty one: an empty value is returned as an empty range, not as
  // none.
  if (values == nullptr || values->empty()) return std::nullopt;
  return values->front().Ref();
}

std::uint64_t HTTPHeaderMap::GetNumber(UStringRef<UTF8> name) const noexcept {
  const auto value = FirstValue(name);
  if (!value) return 0;
  return NumeralToUInt64OrDefault(*value, 0);
}

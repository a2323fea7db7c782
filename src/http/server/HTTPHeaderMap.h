#pragma once
// HTTPHeaderMap: the header fields of one request or one response. Every name
// is held once, with its values in the order they were added; names compare
// ignoring ASCII letter case only (other bytes compare exactly), and the
// letter case of the first addition is kept for writing.
//
//   HTTPHeaderMap h;
//   h.Add(MakeRef("Accept"), MakeRef("a"));
//   h.Add(MakeRef("accept"), MakeRef("b"));   // one entry "Accept": a, b
//   h.FirstValue(MakeRef("ACCEPT"));          // "a"
//
// Every Add is bounded by the process-wide header size limit, so a client
// cannot make the relay hold an unbounded header block: the limit counts the
// memory the map really reserves (table slots and value places), not the bytes
// of the header text.
//
// Caveat: iteration order is the hash table's and carries no meaning.
#include <cstdint>
#include <optional>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

// The message of the exception thrown when a header map would grow past the
// limit.
inline constexpr const char* HTTPHeaderLimitMessage = "The maximun allowed size for HTTP headers has been reached.";

// The process-wide limit in bytes; 4294967295 (no limit) until start-up sets
// it from the HeadersSizeLimit setting. Written once before the server
// accepts connections and only read afterwards.
std::uint32_t HTTPHeaderSizeLimit() noexcept;
void SetHTTPHeaderSizeLimit(std::uint32_t bytes) noexcept;

namespace http_header_detail {
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(UStringRef<UTF8> name) const noexcept;
  std::size_t operator()(const CopiedUString<UTF8>& name) const noexcept { return (*this)(name.Ref()); }
};
struct NameEqual {
  using is_transparent = void;
  bool operator()(UStringRef<UTF8> a, UStringRef<UTF8> b) const noexcept;
  bool operator()(const CopiedUString<UTF8>& a, const CopiedUString<UTF8>& b) const noexcept {
    return (*this)(a.Ref(), b.Ref());
  }
  bool operator()(UStringRef<UTF8> a, const CopiedUString<UTF8>& b) const noexcept { return (*this)(a, b.Ref()); }
  bool operator()(const CopiedUString<UTF8>& a, UStringRef<UTF8> b) const noexcept { return (*this)(a.Ref(), b); }
};
}  // namespace http_header_detail

// ASCII letters folded, every other byte exact.
bool EqualsIgnoringASCIICase(UStringRef<UTF8> a, UStringRef<UTF8> b) noexcept;

class HTTPHeaderMap {
 public:
  using ValueList = boost::container::small_vector<CopiedUString<UTF8>, 1>;
  using Table = boost::unordered_flat_map<CopiedUString<UTF8>, ValueList, http_header_detail::NameHash,
                                          http_header_detail::NameEqual>;
  using const_iterator = Table::const_iterator;

  HTTPHeaderMap() = default;
  HTTPHeaderMap(const HTTPHeaderMap&) = default;
  HTTPHeaderMap(HTTPHeaderMap&& other) noexcept : table_(std::move(other.table_)) { other.table_.clear(); }
  HTTPHeaderMap& operator=(const HTTPHeaderMap&) = default;
  HTTPHeaderMap& operator=(HTTPHeaderMap&& other) noexcept {
    table_ = std::move(other.table_);
    other.table_.clear();
    return *this;
  }

  // Appends the value to the name's list (creating the entry first). Throws
  // ExceptionPL with HTTPHeaderLimitMessage, leaving the map unchanged, when
  // the measured size plus the name's and the value's lengths would pass the
  // limit.
  void Add(UStringRef<UTF8> name, UStringRef<UTF8> value);
  // For each name of the other map, this map's list under that name (found
  // ignoring case, created with the other's spelling) becomes a copy of the
  // other's list. Not bounded by the limit: it only takes over headers that
  // were bounded when they were made.
  void Merge(const HTTPHeaderMap& other);

  // The size that counts against the limit: slot size times reserved slots,
  // plus per entry its name's bytes, the reserved value places times the
  // value record size, and its values' bytes. A map that never reserved a
  // table measures 0.
  std::uint64_t MeasuredSize() const noexcept;

  // The values under the name, or null; the pointer is valid until the next
  // change of the map.
  const ValueList* Find(UStringRef<UTF8> name) const noexcept;
  bool Has(UStringRef<UTF8> name) const noexcept { return Find(name) != nullptr; }
  // Whether some name starts with `prefix`, in any letter case. One pass over
  // a request's few names costs less than looking several long names up
  // (each look-up hashes the whole name), so a caller with a family of
  // names asks this first.
  bool HasNameStartingWith(UStringRef<UTF8> prefix) const noexcept;
  // The first value; none when the name is absent or has no value. The range
  // borrows from the map.
  std::optional<UStringRef<UTF8>> FirstValue(UStringRef<UTF8> name) const noexcept;
  // The first value as an unsigned decimal (digits only); 0 when absent, empty
  // or not such a number.
  std::uint64_t GetNumber(UStringRef<UTF8> name) const noexcept;

  bool IsEmpty() const noexcept { return table_.empty(); }
  std::uint64_t Count() const noexcept { return table_.size(); }
  const_iterator begin() const noexcept { return table_.begin(); }
  const_iterator end() const noexcept { return table_.end(); }
  void Clear() noexcept { table_.clear(); }

 private:
  Table table_;
};

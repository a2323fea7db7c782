#include "downloads/cache/DownloadRequestTarget.h"

#include <string>

#include "crypto/digests/HashAlgorithms.h"
#include "crypto/digests/HashValueJSON.h"
#include "formats/json/JSONWriter.h"
#include "formats/url/URLEncoding.h"
#include "formats/url/URLInfo.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/streams/PercentEncoding.h"
#include "foundation/text/TextReceivers.h"

DownloadRequestTargetHashAlgorithmsNotUnique::DownloadRequestTargetHashAlgorithmsNotUnique()
    : ExceptionPL(MakeRef("The hash algorithms specified for a DownloadRequestTarget must be unique.")) {}

DownloadRequestTarget::DownloadRequestTarget(std::optional<std::uint32_t> actionID, std::optional<std::uint32_t> index,
                                             HashList hashes, std::optional<std::uint64_t> size,
                                             std::optional<CopiedUString<UTF8>> url)
    : actionID_(actionID), index_(index), hashes_(std::move(hashes)), size_(size), url_(std::move(url)) {
  if (!IsURLRequest() && !IsIndexed() && !IsDynamic()) throw NotADownloadRequestTarget();
}

DownloadRequestTarget::DownloadRequestTarget(std::uint32_t actionID)
    : DownloadRequestTarget(actionID, std::nullopt, HashList(), std::nullopt, std::nullopt) {}

namespace {
DownloadRequestTarget::HashList OneHash(const std::optional<OpenSSLHashValue>& hash) {
  DownloadRequestTarget::HashList list;
  if (hash) list.push_back(*hash);
  return list;
}
}  // namespace

DownloadRequestTarget::DownloadRequestTarget(std::uint32_t actionID, std::uint32_t index, UStringRef<UTF8> url,
                                             const std::optional<OpenSSLHashValue>& hash,
                                             std::optional<std::uint64_t> size)
    : DownloadRequestTarget(actionID, index, OneHash(hash), size, CopiedUString<UTF8>(url)) {}

DownloadRequestTarget::DownloadRequestTarget(std::uint32_t actionID, const OpenSSLHashValue& hash, std::uint64_t size,
                                             UStringRef<UTF8> url)
    : DownloadRequestTarget(actionID, std::nullopt, OneHash(hash), size, CopiedUString<UTF8>(url)) {}

DownloadRequestTarget::DownloadRequestTarget(std::uint32_t actionID, HashList hashes, std::uint64_t size,
                                             UStringRef<UTF8> url)
    : DownloadRequestTarget(actionID, std::nullopt, std::move(hashes), size, CopiedUString<UTF8>(url)) {}

bool DownloadRequestTarget::IsURLRequest() const {
  return actionID_ && !index_ && !url_ && hashes_.empty() && !size_;
}
bool DownloadRequestTarget::IsIndexed() const { return actionID_ && index_ && url_; }
bool DownloadRequestTarget::IsDynamic() const { return actionID_ && !index_ && url_ && !hashes_.empty() && size_; }

bool operator==(const DownloadRequestTarget& a, const DownloadRequestTarget& b) {
  if (a.actionID_ != b.actionID_) return false;
  if (a.hashes_.size() != b.hashes_.size()) return false;
  for (std::size_t i = 0; i < a.hashes_.size(); ++i) {
    if (!(a.hashes_[i] == b.hashes_[i])) return false;
  }
  if (a.size_ != b.size_) return false;
  if (a.index_ != b.index_) return false;
  if (a.url_.has_value() != b.url_.has_value()) return false;
  if (!a.url_) return true;
  return a.url_->Ref() == b.url_->Ref() || URLInfo::Equals(a.url_->Ref(), b.url_->Ref());
}

namespace {
// Present before absent, then the smaller value. -1, 0 or 1.
template <class T>
int CompareOptional(const std::optional<T>& a, const std::optional<T>& b) {
  if (a && b) return *a < *b ? -1 : (*b < *a ? 1 : 0);
  if (a) return -1;
  if (b) return 1;
  return 0;
}
}  // namespace

bool operator<(const DownloadRequestTarget& a, const DownloadRequestTarget& b) {
  if (int c = CompareOptional(a.actionID_, b.actionID_)) return c < 0;
  bool hashesEqual = a.hashes_.size() == b.hashes_.size();
  for (std::size_t i = 0; hashesEqual && i < a.hashes_.size(); ++i) hashesEqual = a.hashes_[i] == b.hashes_[i];
  if (!hashesEqual) {
    const std::size_t common = std::min(a.hashes_.size(), b.hashes_.size());
    for (std::size_t i = 0; i < common; ++i) {
      ByteRange x = a.hashes_[i].Range(), y = b.hashes_[i].Range();
      const int c = std::lexicographical_compare(x.begin, x.end, y.begin, y.end)
                        ? -1
                        : (std::lexicographical_compare(y.begin, y.end, x.begin, x.end) ? 1 : 0);
      if (c != 0) return c < 0;
    }
    return a.hashes_.size() < b.hashes_.size();
  }
  if (int c = CompareOptional(a.size_, b.size_)) return c < 0;
  if (int c = CompareOptional(a.index_, b.index_)) return c < 0;
  if (a.url_ && b.url_) return URLInfo::Less(a.url_->Ref(), b.url_->Ref());
  return a.url_.has_value() && !b.url_.has_value();
}

namespace {

void AppendDecimal(CopiedUString<UTF8>& out, std::uint64_t value) {
  const std::string digits = std::to_string(value);
  out.AppendText(MakeRef(digits));
}

template <class T>
void AppendOptional(CopiedUString<UTF8>& out, const std::optional<T>& value) {
  if (value) {
    AppendDecimal(out, *value);
  } else {
    out.AppendText(MakeRef("null"));
  }
}

void AppendHashPair(CopiedUString<UTF8>& out, const OpenSSLHashValue& hash) {
  out.AppendText(MakeRef(","));
  out.AppendText(DigestNameForNID(hash.GetAlgorithm()));
  out.AppendText(MakeRef("="));
  out.AppendText(hash.ToHexString().Ref());
}

bool IsUsable(const OpenSSLHashValue& hash) { return !hash.IsEmpty() && hash.HasAlgorithm(); }

}  // namespace

CopiedUString<UTF8> DownloadRequestTargetToString(const DownloadRequestTarget& target) {
  CopiedUString<UTF8> out;
  out.AppendText(MakeRef("aid="));
  AppendOptional(out, target.ActionID());
  out.AppendText(MakeRef(",index="));
  AppendOptional(out, target.DownloadIndex());

  const auto& hashes = target.Hashes();
  std::size_t sha1 = hashes.size();
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (hashes[i].GetAlgorithm() == DigestNID::SHA1) {  // raises for a value without algorithm
      sha1 = i;
      break;
    }
  }
  if (sha1 < hashes.size() && hashes[sha1].Length() != 0) {
    AppendHashPair(out, hashes[sha1]);
  } else {
    out.AppendText(MakeRef(",sha1=null"));
  }

  out.AppendText(MakeRef(",size="));
  AppendOptional(out, target.Size());
  out.AppendText(MakeRef(",url="));
  if (target.URL()) {
    out.AppendText(URLEncodeToUString(target.URL()->Ref(), URLUnreservedCharacters()).Ref());
  } else {
    out.AppendText(MakeRef("null"));
  }
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (i == sha1 || !IsUsable(hashes[i])) continue;
    AppendHashPair(out, hashes[i]);
  }
  return out;
}

namespace {

// Walks "key=value" pairs separated by ','. A value runs from the first '='
// after the previous value up to the next ',' or the end.
class PairReader {
 public:
  explicit PairReader(UStringRef<UTF8> text) : p_(text.Begin()), end_(text.End()) {}

  bool AtEnd() const { return p_ >= end_; }

  // The next pair; throws NotADownloadRequestTarget when none is left or it has no '='.
  void Next(UStringRef<UTF8>& key, UStringRef<UTF8>& value) {
    if (AtEnd()) throw NotADownloadRequestTarget();
    const std::uint8_t* keyBegin = p_;
    while (p_ < end_ && *p_ != '=') ++p_;
    if (p_ >= end_) throw NotADownloadRequestTarget();
    key = UStringRef<UTF8>(keyBegin, p_);
    const std::uint8_t* valueBegin = ++p_;
    while (p_ < end_ && *p_ != ',') ++p_;
    value = UStringRef<UTF8>(valueBegin, p_);
    if (p_ < end_) ++p_;  // the separator
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

bool IsNull(UStringRef<UTF8> value) { return value == MakeRef("null"); }

void ReadHashPair(UStringRef<UTF8> key, UStringRef<UTF8> value, std::vector<std::int32_t>& taken,
                  DownloadRequestTarget::HashList& hashes) {
  if (IsNull(value)) return;
  const std::int32_t nid = HashAlgorithmNIDFromName(key);
  for (std::int32_t t : taken) {
    if (t == nid) throw DownloadRequestTargetHashAlgorithmsNotUnique();
  }
  taken.push_back(nid);
  if (nid == 0) throw InvalidHashAlgorithmName(key);
  hashes.push_back(HashValueFromHex(value, nid));
}

}  // namespace

DownloadRequestTarget ParseDownloadRequestTarget(UStringRef<UTF8> text) {
  std::optional<std::uint32_t> actionID, index;
  std::optional<std::uint64_t> size;
  std::optional<CopiedUString<UTF8>> url;
  DownloadRequestTarget::HashList hashes;
  try {
    PairReader pairs(text);
    UStringRef<UTF8> key, value;
    std::vector<std::int32_t> taken;
    pairs.Next(key, value);
    if (!IsNull(value)) actionID = NumeralToUInt32(value);
    pairs.Next(key, value);
    if (!IsNull(value)) index = NumeralToUInt32(value);
    pairs.Next(key, value);
    ReadHashPair(key, value, taken, hashes);
    pairs.Next(key, value);
    if (!IsNull(value)) size = NumeralToUInt64(value);
    pairs.Next(key, value);
    if (!IsNull(value)) url = URLDecodeToUString(value);
    while (!pairs.AtEnd()) {
      pairs.Next(key, value);
      ReadHashPair(key, value, taken, hashes);
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    throw NotADownloadRequestTarget();
  }
  return DownloadRequestTarget(actionID, index, std::move(hashes), size, std::move(url));
}

CopiedUString<UTF8> DownloadRequestTargetToJSON(const DownloadRequestTarget& target) {
  CopiedUString<UTF8> text;
  UStringReceiver<CopiedUString<UTF8>> out(text);
  JSONWriter w(out);
  w.Begin();
  w.BeginObject();
  w.WriteKey(MakeRef("actionID"));
  if (target.ActionID()) {
    w.WriteUnsigned(static_cast<std::int64_t>(*target.ActionID()));
  } else {
    w.WriteNull();
  }
  w.WriteKey(MakeRef("index"));
  if (target.DownloadIndex()) {
    w.WriteUnsigned(static_cast<std::int64_t>(*target.DownloadIndex()));
  } else {
    w.WriteNull();
  }
  w.WriteKey(MakeRef("hashes"));
  w.BeginArray();
  for (const auto& h : target.Hashes()) WriteHashValueJSON(w, h);
  w.EndArray();
  w.WriteKey(MakeRef("size"));
  if (target.Size()) {
    if (*target.Size() >= (std::uint64_t{1} << 63)) throw NumeralTooLarge();
    w.WriteUnsigned(static_cast<std::int64_t>(*target.Size()));
  } else {
    w.WriteNull();
  }
  w.WriteKey(MakeRef("url"));
  if (target.URL()) {
    w.WriteString(target.URL()->Ref());
  } else {
    w.WriteNull();
  }
  w.EndObject();
  w.End();
  return text;
}

std::uint64_t DownloadRequestTargetHash(const DownloadRequestTarget& target) {
  const CopiedUString<UTF8> material =
      target.HasHash() ? target.FirstHash().ToHexString() : DownloadRequestTargetToJSON(target);
  std::uint64_t seed = 0;
  for (const std::uint8_t* p = material.Begin(); p != material.End(); ++p) {
    seed ^= (seed << 6) + (seed >> 2) + 0x9E3779B9ULL + *p;
  }
  return seed;
}

std::string DownloadRequestTargetLogText(const DownloadRequestTarget& target) {
  try {
    return std::string(AsStringView(DownloadRequestTargetToString(target).Ref()));
  } catch (...) {
    return "?";
  }
}

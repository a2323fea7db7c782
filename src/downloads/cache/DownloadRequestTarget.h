#pragma once
// One requested download and the small types that travel with it.
//
// A target is of exactly one kind: a URL request (an action ID alone: the
// action's download list itself), an indexed download (action ID, index and
// URL: entry "index" of that list) or a dynamic download (action ID, URL, at
// least one hash and a size, no index). The constructors refuse any other
// combination with NotADownloadRequestTarget.
//
//   DownloadRequestTarget t(12, 3, MakeRef("http://h/f"), sha256, 1024);
//   DownloadRequestTargetToString(t);   // "aid=12,index=3,sha1=null,size=1024,url=http%3a%2f%2fh%2ff,sha256=..."
//   DownloadRequestTarget back = ParseDownloadRequestTarget(line);
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "crypto/digests/HashValue.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

// The parts given form no kind of target, or a text form cannot be read.
class NotADownloadRequestTarget : public DebuggableException {};

// A text form names one hash algorithm twice (reported as NotADownloadRequestTarget).
class DownloadRequestTargetHashAlgorithmsNotUnique : public ExceptionPL {
 public:
  DownloadRequestTargetHashAlgorithmsNotUnique();
};

class DownloadRequestTarget {
 public:
  using HashList = std::vector<OpenSSLHashValue>;

  // The general form; the only one that validates.
  DownloadRequestTarget(std::optional<std::uint32_t> actionID, std::optional<std::uint32_t> index, HashList hashes,
                        std::optional<std::uint64_t> size, std::optional<CopiedUString<UTF8>> url);
  // A URL request.
  explicit DownloadRequestTarget(std::uint32_t actionID);
  // An indexed download.
  DownloadRequestTarget(std::uint32_t actionID, std::uint32_t index, UStringRef<UTF8> url,
                        const std::optional<OpenSSLHashValue>& hash, std::optional<std::uint64_t> size);
  // A dynamic download with one hash, or with a list of them.
  DownloadRequestTarget(std::uint32_t actionID, const OpenSSLHashValue& hash, std::uint64_t size, UStringRef<UTF8> url);
  DownloadRequestTarget(std::uint32_t actionID, HashList hashes, std::uint64_t size, UStringRef<UTF8> url);

  bool IsURLRequest() const;
  bool IsIndexed() const;
  bool IsDynamic() const;

  const std::optional<std::uint32_t>& ActionID() const { return actionID_; }
  const std::optional<std::uint32_t>& DownloadIndex() const { return index_; }
  const HashList& Hashes() const { return hashes_; }
  bool HasHash() const { return !hashes_.empty(); }
  const OpenSSLHashValue& FirstHash() const { return hashes_.front(); }
  const std::optional<std::uint64_t>& Size() const { return size_; }
  const std::optional<CopiedUString<UTF8>>& URL() const { return url_; }
  // The size a download attempt learned from the source; not part of
  // equality, ordering or the text form.
  const std::optional<std::uint64_t>& RetrievedSize() const { return retrievedSize_; }
  void SetRetrievedSize(std::optional<std::uint64_t> size) { retrievedSize_ = size; }

  friend bool operator==(const DownloadRequestTarget& a, const DownloadRequestTarget& b);
  friend bool operator!=(const DownloadRequestTarget& a, const DownloadRequestTarget& b) { return !(a == b); }
  friend bool operator<(const DownloadRequestTarget& a, const DownloadRequestTarget& b);

 private:
  std::optional<std::uint32_t> actionID_;
  std::optional<std::uint32_t> index_;
  HashList hashes_;
  std::optional<std::uint64_t> size_;
  std::optional<CopiedUString<UTF8>> url_;
  std::optional<std::uint64_t> retrievedSize_;
};

// The one-line text form, both log form and wire form:
// "aid=..,index=..,sha1=..,size=..,url=.." then the other digests. Raises
// OpenSSLNoAlgorithm for a hash without algorithm met while looking for the
// SHA-1 value.
CopiedUString<UTF8> DownloadRequestTargetToString(const DownloadRequestTarget& target);
// The same text for log lines; "?" for a target that has no text form.
std::string DownloadRequestTargetLogText(const DownloadRequestTarget& target);
// Reads the text form back; NotADownloadRequestTarget for anything it cannot
// read or that forms no kind of target.
DownloadRequestTarget ParseDownloadRequestTarget(UStringRef<UTF8> text);

// The JSON text of a target, hash material for targets without hashes.
// NumeralTooLarge for a size of 2^63 or more.
CopiedUString<UTF8> DownloadRequestTargetToJSON(const DownloadRequestTarget& target);
// The hash code of a target: over the hex digits of its first hash, or over
// its JSON text when it has none.
std::uint64_t DownloadRequestTargetHash(const DownloadRequestTarget& target);

struct DownloadRequestTargetHasher {
  std::size_t operator()(const DownloadRequestTarget& t) const { return DownloadRequestTargetHash(t); }
};
using DownloadRequestTargetSet = std::unordered_set<DownloadRequestTarget, DownloadRequestTargetHasher>;
using DownloadRequestTargetList = std::vector<DownloadRequestTarget>;

// The error of a failed download.
class DownloadError {
 public:
  enum Kind : std::uint32_t {
    DownloadWhitelistFailure = 0,
    RemovedFromCache = 1,
    ActiveDownloadsNoSpace = 2,
    Generic = 3,
  };
  DownloadError() = default;
  DownloadError(std::uint32_t kind, UStringRef<UTF8> message) : kind_(kind), message_(message) {}

  std::uint32_t GetKind() const { return kind_; }
  UStringRef<UTF8> Message() const { return message_.Ref(); }
  friend bool operator==(const DownloadError& a, const DownloadError& b) {
    return a.kind_ == b.kind_ && a.message_.Ref() == b.message_.Ref();
  }

 private:
  std::uint32_t kind_ = Generic;
  CopiedUString<UTF8> message_;
};

#pragma once
// The deployment's download whitelist: regular expressions, one a line of
// a text file, each of which must match a whole URL.
//
//   DownloadWhitelistFile whitelist;
//   whitelist.Reload(location);          // every work pass: only a changed file is read
//   if (!whitelist.List().Matches(url)) refuse();
//
// A bad line is logged and skipped. Matching is bounded: the engine stops an
// expression that would backtrack without end on a URL, and that
// expression then counts as not matching, so a hostile line or URL costs a
// bounded amount of work and never lets a URL through.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"
#include "platform/locations/FileLocation.h"

class URegex;

// The form in which a download URL is both checked and fetched, so that the
// whitelist judges exactly what the transfer library will ask for: scheme
// and host in lower case, percent-encoded unreserved characters decoded, dot
// segments of the path removed, an empty path made "/", the fragment (never
// sent) dropped. None for a URL that is not plain http or https, that
// carries user information ("http://allowed@other/" goes to "other"), has
// no host, or holds a space, a control character or a backslash.
std::optional<std::string> NormalizeDownloadURL(std::string_view url);

class DownloadWhitelist {
 public:
  DownloadWhitelist();
  ~DownloadWhitelist();
  DownloadWhitelist(const DownloadWhitelist&) = delete;
  DownloadWhitelist& operator=(const DownloadWhitelist&) = delete;

  void Clear();
  // Compiles and appends; a bad expression is logged ("critical") and skipped.
  void AddExpression(UStringRef<UTF8> text, std::uint64_t lineNumber);
  // Appends the expressions of the file's lines; nothing when no file is
  // there. Reading errors propagate.
  void Load(const FileLocation& location);
  // Whether some expression matches the whole URL; an empty list matches nothing.
  bool Matches(UStringRef<UTF8> url) const;
  std::uint64_t Size() const { return expressions_.size(); }

 private:
  // Matching replaces a URegex's results, so the compiled expressions are
  // used through copies that share the compiled form.
  std::vector<std::unique_ptr<URegex>> expressions_;
};

// The whitelist and the modification time of the file it was loaded from,
// for the download manager's work passes (one thread).
class DownloadWhitelistFile {
 public:
  // Reads the file again when its modification time changed, clears the
  // list when it is gone; an error is logged and retried next time.
  void Reload(const FileLocation& location);
  const DownloadWhitelist& List() const { return whitelist_; }

 private:
  DownloadWhitelist whitelist_;
  std::optional<std::int64_t> loadedTime_;
};

#include "downloads/upstream/DownloadWhitelist.h"

#include "encoding/FileLineLoop.h"
#include "encoding/ICUResult.h"
#include "encoding/URegex.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/Format.h"
#include "foundation/errors/LogSeam.h"
#include "platform/files/FileStats.h"

namespace {
// Perl matching rules.
constexpr std::int32_t kMatchFlags = 65536;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// "%2e" and the like name the same characters as the characters themselves;
// other escapes stay as they are (hex digits in upper case).
std::optional<std::string> DecodeUnreserved(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const char decoded = static_cast<char>(high * 16 + low);
    if (IsUnreserved(decoded)) {
      out += decoded;
    } else {
      static const char kDigits[] = "0123456789ABCDEF";
      out += '%';
      out += kDigits[high];
      out += kDigits[low];
    }
    i += 2;
  }
  return out;
}

// Dot-segment removal of RFC 3986 (5.2.4), on a path that starts with '/'.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const std::size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = std::string_view();
    } else {
      const std::size_t next = in.find('/', 1);
      const std::size_t length = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, length));
      in.remove_prefix(length);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> NormalizeDownloadURL(std::string_view url) {
  for (const char c : url) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '\\') return std::nullopt;
  }
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme;
  for (const char c : url.substr(0, colon)) scheme += Lower(c);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  const std::size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  const std::size_t authorityEnd = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authorityEnd);
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  // User information is refused rather than dropped: it is the classic way
  // to make a URL read as one host and go to another.
  if (authority.empty() || authority.find_first_of("@%") != std::string_view::npos) return std::nullopt;
  std::string host;
  for (const char c : authority) {
    // A host in another script is turned into its ASCII form by the
    // transfer library: refused rather than judged in one form and fetched
    // in the other.
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    host += Lower(c);
  }
  if (host[0] == ':') return std::nullopt;

  const std::size_t queryStart = rest.find('?');
  const std::string_view rawPath = rest.substr(0, queryStart);
  const std::string_view query = queryStart == std::string_view::npos ? std::string_view() : rest.substr(queryStart);
  const std::optional<std::string> path = DecodeUnreserved(rawPath);
  if (!path) return std::nullopt;
  std::string normalPath = RemoveDotSegments(path->empty() ? std::string_view("/") : std::string_view(*path));
  if (normalPath.empty()) normalPath = "/";
  return scheme + "://" + host + normalPath + std::string(query);
}

DownloadWhitelist::DownloadWhitelist() = default;
DownloadWhitelist::~DownloadWhitelist() = default;

void DownloadWhitelist::Clear() { expressions_.clear(); }

void DownloadWhitelist::AddExpression(UStringRef<UTF8> text, std::uint64_t lineNumber) {
  try {
    expressions_.push_back(std::make_unique<URegex>(text, kMatchFlags));
  } catch (...) {
    LogMessage("critical") << "Discarding bad regex in DownloadWhitelist (line " << DecimalText(lineNumber).Ref()
                           << "): " << text;
  }
}

void DownloadWhitelist::Load(const FileLocation& location) {
  FileStats stats;
  FileStats::Query(stats, location);
  if (!stats.Exists()) return;
  std::uint64_t lineNumber = 0;
  for (FileLineReader lines(location); lines.HasLine(); lines.NextLine()) {
    AddExpression(lines.Line(), ++lineNumber);
  }
}

bool DownloadWhitelist::Matches(UStringRef<UTF8> url) const {
  for (const std::unique_ptr<URegex>& expression : expressions_) {
    URegex matcher(*expression);
    try {
      if (matcher.Matches(url)) return true;
    } catch (const URegexTooComplex&) {
      // The engine gave up on this expression for this URL: it does not
      // vouch for the URL; the next expression may.
    } catch (const CharacterSetResult&) {
      // A URL that is not valid UTF-8 is matched by nothing.
      return false;
    }
  }
  return false;
}

void DownloadWhitelistFile::Reload(const FileLocation& location) {
  try {
    FileStats stats;
    FileStats::Query(stats, location);
    if (!stats.Exists()) {
      if (loadedTime_) {
        LogMessage("debug") << "Download whitelist file no longer exists, clearing cached whitelist";
        whitelist_.Clear();
        loadedTime_.reset();
      }
      return;
    }
    const std::int64_t modified = stats.GetModificationTime();
    if (loadedTime_ && *loadedTime_ == modified) return;
    LogMessage("debug") << "Reloading download whitelist file " << location.Text().Ref();
    whitelist_.Clear();
    whitelist_.Load(location);
    loadedTime_ = modified;
  } catch (...) {
    LogMessage("critical") << "Error loading whitelist file (" << location.Text().Ref()
                           << "): " << CurrentExceptionMessage().Ref();
  }
}

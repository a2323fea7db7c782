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
}  // namespace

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

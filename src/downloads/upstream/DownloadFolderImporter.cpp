#include "downloads/upstream/DownloadFolderImporter.h"

#include <sys/stat.h>

#include "crypto/digests/HashAlgorithms.h"
#include "downloads/cache/DownloadCache.h"
#include "downloads/cache/DownloadRequestFile.h"
#include "downloads/cache/DownloadSettingsProvider.h"
#include "downloads/upstream/TargetAvailability.h"
#include "encoding/TextFiles.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/numbers/Numerals.h"
#include "platform/threads/Event.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileLoop.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileStats.h"

namespace {

std::optional<std::uint32_t> NumberOf(UStringRef<UTF8> text) {
  std::uint32_t value = 0;
  if (ParseUnsignedNumeral32(text, value) != NumeralValid) return std::nullopt;
  return value;
}

// The entry's name; an entry the walk yields with nothing at it ends the slice.
UStringRef<UTF8> CheckedName(const FileStats& entry, FileName& holder) {
  if (!entry.Exists()) throw FileItemError(entry.Location(), 0);
  holder = entry.Location().GetName();
  return holder.Text().Ref();
}


}  // namespace

DownloadFolderImporter::DownloadFolderImporter(const DownloadSettingsProvider& settings, DownloadCache& cache,
                                               const FileLocation& inbox, Event& stop)
    : settings_(settings), cache_(cache), state_(settings), inbox_(inbox), cacheFolder_(cache.CacheFolder()),
      stop_(stop) {}

void DownloadFolderImporter::Run() {
  if (!pending_) return;
  stopwatch_.Reset();
  stopwatch_.Start();
  pending_ = false;
  pending_ = ImportActionFolders();
  if (!pending_ || !IsOutOfTime()) pending_ = ImportRequestFiles() || pending_;
}

bool DownloadFolderImporter::IsOutOfTime() {
  if (stopwatch_.Elapsed() > budget_) return true;
  return stop_.Wait(0);
}

bool DownloadFolderImporter::ImportActionFolders() {
  bool result = false;
  for (UnixPlatform::FileLoop loop(settings_.GetDownloadsDirectory()); loop.HasEntry(); loop.Next()) {
    const FileStats& entry = loop.GetCurrent();
    FileName name;
    const UStringRef<UTF8> text = CheckedName(entry, name);
    if (entry.RawKind() == FileStats::kDanglingLink || !entry.IsDirectory()) continue;
    const std::optional<std::uint32_t> actionID = NumberOf(text);
    if (!actionID) {
      if (result && IsOutOfTime()) return true;
      continue;
    }
    ImportActionFolder(entry.Location(), *actionID);
    if (IsOutOfTime()) return true;
    result = true;
  }
  return result;
}

void DownloadFolderImporter::ImportActionFolder(const FileLocation& folder, std::uint32_t actionID) {
  try {
    const DownloadRequestFileContents contents = ReadDownloadRequestFile(
        FileLocation::Child(folder, CopiedUString<UTF8>(MakeRef("dl_" + std::to_string(actionID))).Ref()));
    enum { Completed, Retry, Failed } outcome = Failed;
    if (Exists(FileLocation::Child(folder, MakeRef("0")))) {
      outcome = Completed;
    } else if (Exists(FileLocation::Child(folder, MakeRef("pending")))) {
      outcome = Retry;
    }
    CopiedUString<UTF8> reason;
    const FileLocation lastFailure = FileLocation::Child(folder, MakeRef("lastFailure"));
    if (Exists(lastFailure)) reason = ReadTextFile(lastFailure, IANANamedTextEncoding("UTF-8"));

    for (const DownloadRequestTarget& download : contents.downloads) {
      try {
        const IndexedDownloadInfo info = ReadIndexedDownloadInfo(cacheFolder_, folder, *download.DownloadIndex());
        if (outcome == Completed) {
          state_.SetCompleted(download);
          if (info.digest) state_.SetIndexedHash(actionID, *download.DownloadIndex(), *info.digest);
          if (info.size) state_.SetIndexedSize(actionID, *download.DownloadIndex(), *info.size);
        } else {
          state_.SetFailed(download, DownloadError(DownloadError::Generic, reason.Ref()));
          if (outcome == Failed) state_.ExhaustRetries(download);
        }
      } catch (...) {
        state_.SetFailed(download, DownloadError(DownloadError::Generic, CurrentExceptionMessage().Ref()));
      }
    }
    state_.SetCompleted(DownloadRequestTarget(actionID));
  } catch (...) {
    // The folder cannot be imported as it is; it goes all the same, so it
    // is not met again at every start.
  }
  try {
    DeleteRecursive(folder);
  } catch (...) {
  }
}

DownloadFolderImporter::IndexedDownloadInfo DownloadFolderImporter::ReadIndexedDownloadInfo(
    const FileLocation& cacheFolder, const FileLocation& actionFolder, std::uint32_t index) {
  IndexedDownloadInfo info;
  struct Kind {
    const char* prefix;
    std::int32_t nid;
  };
  for (const Kind kind : {Kind{"sha256_", DigestNID::SHA256}, Kind{"sha1_", DigestNID::SHA1}}) {
    const std::string pattern = kind.prefix + std::to_string(index) + "_*";
    UnixPlatform::FileLoop loop(actionFolder, MakeRef(pattern));
    if (!loop.HasEntry()) continue;
    const FileName name = loop.GetCurrent().Location().GetName();
    const UStringRef<UTF8> text = name.Text().Ref();
    const UStringRef<UTF8>::Unit* underscore = text.End();
    for (const UStringRef<UTF8>::Unit* p = text.Begin(); p != text.End(); ++p) {
      if (*p == '_') underscore = p;
    }
    const UStringRef<UTF8> hex(underscore + 1, text.End());
    info.digest = HashValueFromHex(hex, kind.nid);
    // The hex text comes from a name on disk: only a plain name of the cache
    // folder is looked up.
    FileStats stats;
    FileStats::Query(stats, FileLocation::Child(cacheFolder, hex));
    if (stats.Exists()) info.size = static_cast<std::uint64_t>(stats.Target().st_size);
    return info;
  }
  return info;
}

bool DownloadFolderImporter::ImportRequestFiles() {
  bool result = false;
  for (UnixPlatform::FileLoop loop(inbox_, MakeRef("dl_*")); loop.HasEntry(); loop.Next()) {
    const FileStats& entry = loop.GetCurrent();
    FileName name;
    const UStringRef<UTF8> text = CheckedName(entry, name);
    if (entry.RawKind() == FileStats::kDanglingLink || !entry.IsRegularFile()) continue;
    const UStringRef<UTF8>::Unit* underscore = text.Begin();
    while (underscore != text.End() && *underscore != '_') ++underscore;
    const std::optional<std::uint32_t> actionID =
        NumberOf(underscore == text.End() ? text : UStringRef<UTF8>(underscore + 1, text.End()));
    if (!actionID) {
      if (result && IsOutOfTime()) return true;
      continue;
    }
    const DownloadRequestTarget urlRequest(*actionID);
    // A damaged file is logged and removed like the others: left in place it
    // would end every slice before the files after it, for good.
    try {
      if (!IsTargetAvailable(urlRequest, state_, cache_)) {
        const DownloadRequestFileContents contents = ReadDownloadRequestFile(entry.Location());
        state_.ReplaceIndexedDownloads(*actionID, contents.downloads);
        state_.SetCompleted(urlRequest);
      }
    } catch (...) {
      if (IsLogCategoryEnabled("critical")) {
        LogMessage("critical") << "Failed to import download request file " << text << ": "
                               << CurrentExceptionMessage().Ref();
      }
    }
    try {
      ForceNonexistence(entry.Location());
    } catch (...) {
    }
    if (IsOutOfTime()) return true;
    result = true;
  }
  return result;
}

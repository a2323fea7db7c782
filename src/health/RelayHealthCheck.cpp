#include "health/RelayHealthCheck.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "crypto/digests/FileDigests.h"
#include "crypto/digests/HashAlgorithms.h"
#include "crypto/x509/CertificateStacks.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/errors/LogSeam.h"
#include "gather/GatherOptions.h"
#include "gather/GatherState.h"
#include "mailbox/MailboxFileStore.h"
#include "mailbox/MailboxState.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileRetry.h"
#include "platform/locations/TemporaryLocations.h"
#include "platform/threads/Event.h"
#include "settings/TypedSettings.h"
#include "sites/archives/ArchiveExtraction.h"
#include "sites/filelists/FileListMessages.h"
#include "sites/filelists/SiteFileList.h"
#include "sites/filelists/SiteURL.h"

namespace fs = std::filesystem;

namespace {

void Debug(const std::string& text) {
  if (IsLogCategoryEnabled("debug")) LogLine("debug", MakeRef(text));
}

std::string ExceptionText() { return std::string(AsStringView(CurrentExceptionMessage().Ref())); }

std::string PathText(const FileLocation& location) { return std::string(AsStringView(location.ToText().Ref())); }

FileLocation At(const fs::path& path) { return FileLocation(MakeRef(std::string_view(path.native()))); }

// The entries of a folder in name order; a folder that is missing has none,
// one that cannot be read is logged and has none.
std::vector<fs::path> SortedEntries(const FileLocation& folder) {
  std::vector<fs::path> entries;
  std::error_code error;
  fs::directory_iterator it(PathText(folder), error);
  if (error) {
    if (error != std::errc::no_such_file_or_directory) Debug("Unable to read folder " + PathText(folder) + ": " + error.message());
    return entries;
  }
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// What the entry itself is: links are never followed, so a link planted in
// the served tree leads no check (or deletion) outside it. Nothing for an
// entry that vanished since the folder was listed.
std::optional<fs::file_type> EntryType(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || status.type() == fs::file_type::not_found) {
    Debug("Entry vanished during the health check: " + path.string());
    return std::nullopt;
  }
  return status.type();
}

bool ParseDecimal(std::string_view text, std::uint32_t& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

struct MirrorFolderSite {
  std::string idText;
  std::uint32_t id = 0;
  std::uint32_t version = 0;
};

// "manydirlists_12" is site 12 at version 0, "keystonemirror_12_345" site 12
// at version 345. Nothing for a name without both numbers where expected.
std::optional<MirrorFolderSite> SiteOfMirrorFolder(std::string_view name) {
  const std::size_t first = name.find('_');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view rest = name.substr(first + 1);
  const std::size_t second = rest.find('_');
  MirrorFolderSite site;
  site.idText = std::string(rest.substr(0, second));
  if (!ParseDecimal(site.idText, site.id)) return std::nullopt;
  if (second != std::string_view::npos && !ParseDecimal(rest.substr(second + 1), site.version)) return std::nullopt;
  return site;
}

VLT_DECLARE_EXCEPTION(NotAMailboxItemName, DebuggableException);

std::uint32_t CertificateNumberFromName(std::string_view name) {
  constexpr std::string_view suffix = ".crt";
  std::uint32_t number = 0;
  if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix ||
      !ParseDecimal(name.substr(0, name.size() - suffix.size()), number))
    throw NotAMailboxItemName();
  return number;
}

// Unpacking scratch space: the configured unpack folder, else the
// temporary directory, made again if something removed it meanwhile (as
// every other user of it does), or each pass would fail before its first
// site.
FileLocation ScratchParent() {
  FileLocation folder = GetUnpackDirectoryPath();
  if (folder.IsEmpty()) {
    EnsureTemporaryDirectory();
    return GetTemporaryDirectory();
  }
  ForceDirectoryExistence(folder, 0755);
  return folder;
}

// Empties the scratch folder after one archive, so the check never holds
// more than one site's content on disk.
void EmptyFolder(const FileLocation& folder) {
  for (const fs::path& entry : SortedEntries(folder)) {
    std::error_code ignored;
    fs::remove_all(entry, ignored);
  }
}

void DeleteUncheckable(const FileLocation& location, const char* what) {
  try {
    DeleteFileWithRetry(location);
  } catch (...) {
    Debug(std::string("Unable to delete ") + what + " " + ExceptionText());
  }
}

bool NothingAt(const FileLocation& location) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(PathText(location), error);
  return status.type() == fs::file_type::not_found;
}

}  // namespace

HealthCheckSchedule ReadHealthCheckSchedule() {
  HealthCheckSchedule schedule;
  schedule.enabled = ConfigurationNumber(2, "VLTRelay", "HealthCheck", "Enable", 0).Value() != 0;
  if (!schedule.enabled) return schedule;
  const bool atStartup = ConfigurationNumber(2, "VLTRelay", "HealthCheck", "EnableAtStartup", 0).Value() != 0;
  std::uint32_t delay = ConfigurationNumber(2, "VLTRelay", "HealthCheck", "DelayedStartUpMinutes", 3).Value();
  schedule.intervalMinutes = ConfigurationNumber(2, "VLTRelay", "HealthCheck", "IntervalMinutes", 60).Value();
  if (delay == 0) {
    LogLine("critical", MakeRef("Value for DelayedStartUpMinutes too low, reset to a minimum value of 1 minutes"));
    delay = 1;
  }
  const std::string every = "Health Check enabled every: " + std::to_string(schedule.intervalMinutes);
  if (atStartup) {
    schedule.firstRunMinutes = delay;
    Debug(every + " minute, starts in " + std::to_string(delay) + "minute");
  } else {
    Debug(every);
  }
  return schedule;
}

RelayHealthCheck::RelayHealthCheck(GatherState& gather, MailboxState& mailbox, Event& stop)
    : gather_(gather), mailbox_(mailbox), stop_(stop) {}

bool RelayHealthCheck::Stopped() const { return stop_.Wait(0); }

void RelayHealthCheck::Run() {
  Debug("Health Check start");
  CheckMirroredSites();
  CheckMailbox();
  CheckGatherStateDirectories();
  Debug("Health Check end");
}

void RelayHealthCheck::CheckMirroredSites() {
  Debug("Checking mirrored sites");
  TemporaryDirectoryLocation scratch(ScratchParent());
  for (const fs::path& path : SortedEntries(GetMirrorSitesFolder())) {
    if (Stopped()) return;
    const std::string name = path.filename().string();
    if (name.find("manydirlists_") == std::string::npos && name.find("keystonemirror_") == std::string::npos)
      continue;
    const std::optional<fs::file_type> type = EntryType(path);
    if (type == fs::file_type::directory) CheckMirrorFolder(At(path), scratch.Location());
  }
  Debug("Checking mirrored sites end");
}

void RelayHealthCheck::CheckMirrorFolder(const FileLocation& folder, const FileLocation& scratch) {
  const std::string folderName = fs::path(PathText(folder)).filename().string();
  for (const fs::path& path : SortedEntries(folder)) {
    if (Stopped()) return;
    const std::string name = path.filename().string();
    if (name.rfind("__", 0) != 0) continue;
    if (EntryType(path) != fs::file_type::regular) continue;
    const FileLocation file = At(path);
    try {
      if (name.find("__mdirlist") != std::string::npos || name.find("__sdirlist") != std::string::npos) {
        STDFileList list(false);
        ReadFileListFile(file, list, nullptr);
      } else {
        ExtractArchiveFile(file, scratch, 0);
        EmptyFolder(scratch);
      }
      continue;
    } catch (...) {
      EmptyFolder(scratch);
    }
    Debug("Corrupted file: " + path.string());
    const std::optional<MirrorFolderSite> site = SiteOfMirrorFolder(folderName);
    if (!site) {
      Debug("Unable to find site id for current directory: " + folderName);
      continue;
    }
    Debug("Cleanup corrupted site: " + site->idText);
    gather_.CorruptedSiteGather(site->id, site->version, MakeRef(name), false, nullptr);
  }
}

void RelayHealthCheck::CheckMailbox() {
  Debug("Checking mailbox");
  std::vector<OpenSSLHashValue> files;
  std::vector<std::uint32_t> certificates;
  const FileLocation& directory = mailbox_.GetMailboxDirectory();
  CheckMailboxFiles(MailboxFilesDirectory(directory), files);
  CheckMailboxCertificates(MailboxCertificatesDirectory(directory), certificates);
  if (!files.empty() || !certificates.empty()) mailbox_.RecoverFromCorruption(files, certificates);
  Debug("Checking mailbox end");
}

void RelayHealthCheck::CheckMailboxFiles(const FileLocation& folder, std::vector<OpenSSLHashValue>& corrupted) {
  for (const fs::path& path : SortedEntries(folder)) {
    if (Stopped()) return;
    const std::optional<fs::file_type> type = EntryType(path);
    if (type == fs::file_type::directory) {
      CheckMailboxFiles(At(path), corrupted);
      continue;
    }
    if (type != fs::file_type::regular) continue;
    const FileLocation file = At(path);
    try {
      const std::string name = path.filename().string();
      // Mailbox files are named by the hexadecimal digest of their content;
      // its length tells the algorithm (files announced with SHA-256 digests
      // are kept under those).
      const std::int32_t nid = DigestNIDForHexLength(name.size());
      if (nid == 0) throw NotAMailboxItemName();
      const OpenSSLHashValue expected = HashValueFromHex(MakeRef(name), nid);
      if (!(ComputeFileHash(file, DigestForNID(nid)) == expected)) {
        Debug("Corrupted file: " + path.string());
        corrupted.push_back(expected);
      }
    } catch (...) {
      Debug("Unable to check file: " + path.string() + ", removing it");
      DeleteUncheckable(file, "file");
    }
  }
}

void RelayHealthCheck::CheckMailboxCertificates(const FileLocation& folder, std::vector<std::uint32_t>& corrupted) {
  for (const fs::path& path : SortedEntries(folder)) {
    if (Stopped()) return;
    if (EntryType(path) != fs::file_type::regular) continue;
    const FileLocation file = At(path);
    try {
      if (IsPEMCertificateFile(file)) continue;
      Debug("Corrupted certificate: " + path.string());
      corrupted.push_back(CertificateNumberFromName(path.filename().string()));
    } catch (...) {
      Debug("Unable to check certificate: " + path.string() + ", removing it");
      DeleteUncheckable(file, "certificate");
    }
  }
}

void RelayHealthCheck::CheckGatherStateDirectories() {
  Debug("Checking GatherState directories");
  for (const auto& [url, version] : gather_.GetExpectedSiteVersions()) {
    if (Stopped()) return;
    Debug("Checking site with gather URL " + url);
    const UStringRef<UTF8> site = MakeRef(url);
    try {
      const std::uint32_t siteID = gather_.LockedGetSiteIDForURL(site, nullptr);
      CheckSiteLocation(gather_.GetCommittedLocationForURL(site, nullptr), gather_.GetFullSitePath(site, nullptr),
                        version, siteID);
      const SiteURL kind(url);
      if (kind.IsActionSite() || kind.IsCustomSite() || kind.IsOperatorSite()) {
        CheckSiteLocation(gather_.GetManyDirListsFolder(siteID), gather_.GetManyVersionFullSitePath(site, nullptr),
                          version, siteID);
      }
    } catch (...) {
      // Dropped by the site clean-up since the list was taken, most likely.
      Debug("Unable to check site with gather URL " + url + ": " + ExceptionText());
    }
  }
  Debug("Checking GatherState directories end");
}

void RelayHealthCheck::CheckSiteLocation(const FileLocation& directory, const FileLocation& file,
                                         std::uint32_t version, std::uint32_t siteID) {
  if (NothingAt(directory)) {
    Debug("Folder " + PathText(directory) + " does not exist anymore.");
    gather_.CorruptedSiteGather(siteID, version, directory.ToText().Ref(), false, nullptr);
  } else if (NothingAt(file)) {
    Debug("File " + PathText(file) + " is missing.");
    gather_.CorruptedSiteGather(siteID, version, file.ToText().Ref(), false, nullptr);
  }
}

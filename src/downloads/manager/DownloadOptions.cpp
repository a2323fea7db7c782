#include "downloads/manager/DownloadOptions.h"

#include <string>

#include "downloads/cache/DownloadRequestTarget.h"
#include "platform/files/FileOperations.h"
#include "settings/TypedSettings.h"

namespace {

std::uint32_t GatherNumber(const char* variable, std::uint32_t fallback) {
  return ConfigurationNumber(2, "VLTGather", "Download", variable, fallback).Value();
}

}  // namespace

FileLocation ProgressFileIn(const FileLocation& activeDownloads, const DownloadRequestTarget& target) {
  std::string name;
  if (target.IsURLRequest()) {
    name = "urlrequest_" + std::to_string(*target.ActionID());
  } else if (target.IsIndexed()) {
    name = "indexed_" + std::to_string(*target.ActionID()) + "_" + std::to_string(*target.DownloadIndex());
  } else {
    name = "dynamic_" + std::string(AsStringView(target.FirstHash().ToHexString().Ref()));
  }
  return FileLocation::Child(activeDownloads, MakeRef(name));
}

RelayDownloadOptions::RelayDownloadOptions(const FileLocation& downloadsFolder, const FileLocation& stateDatabase,
                                           const FileLocation& whitelist)
    : downloads_(downloadsFolder), stateDatabase_(stateDatabase), whitelist_(whitelist) {}

FileLocation RelayDownloadOptions::GetActiveDownloadsDirectory() const {
  FileLocation active = FileLocation::Child(downloads_, MakeRef("ActiveDownloads"));
  ForceDirectoryExistence(active);
  return active;
}

FileLocation RelayDownloadOptions::GetProgressFileLocation(const DownloadRequestTarget& target) const {
  return ProgressFileIn(GetActiveDownloadsDirectory(), target);
}

std::uint32_t RelayDownloadOptions::GetRetryLimit() const { return GatherNumber("RetryLimit", 5); }

std::int64_t RelayDownloadOptions::GetRetryInterval() const {
  return static_cast<std::int64_t>(GatherNumber("RetryMinutes", 10)) * 60'000'000;
}

bool RelayDownloadOptions::GetCheckParentFlag() const { return GatherNumber("CheckParentFlag", 1) != 0; }
bool RelayDownloadOptions::GetCheckInternetFlag() const { return GatherNumber("CheckInternetFlag", 1) != 0; }
std::uint32_t RelayDownloadOptions::GetMaxDownloadJobs() const {
  return GatherNumber("MaxDownloadJobs", 4294967295u);
}

FileLocation RelayDownloadOptions::GetCacheDirectory() const { return FileLocation::Child(downloads_, MakeRef("sha1")); }
FileLocation RelayDownloadOptions::GetActionURLsDirectory() const {
  return FileLocation::Child(downloads_, MakeRef("ActionURLs"));
}

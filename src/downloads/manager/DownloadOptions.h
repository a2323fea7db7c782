#pragma once
// The download settings the download manager, the downloader and the
// download mirror plug-in read, beside the folders of DownloadSettingsProvider.
// Every getter reads the setting afresh, so a change takes effect at the next
// use.
//
//   RelayDownloadOptions options(downloadsFolder);
//   if (options.GetCheckParentFlag()) ...
#include <cstdint>

#include "downloads/cache/DownloadSettingsProvider.h"
#include "platform/locations/FileLocation.h"

class DownloadOptions : public DownloadSettingsProvider {
 public:
  // _VLTGather_Download_CheckParentFlag (1): the parent's mirror may be tried.
  virtual bool GetCheckParentFlag() const = 0;
  // _VLTGather_Download_CheckInternetFlag (1): a file's own URL may be tried.
  virtual bool GetCheckInternetFlag() const = 0;
  // _VLTGather_Download_MaxDownloadJobs (4294967295).
  virtual std::uint32_t GetMaxDownloadJobs() const = 0;
  // "sha1" in the downloads folder.
  virtual FileLocation GetCacheDirectory() const = 0;
  // "ActionURLs" in the downloads folder.
  virtual FileLocation GetActionURLsDirectory() const = 0;
  // The folder the whitelist file lies in is the caller's; this is the file.
  virtual FileLocation GetWhitelistLocation() const = 0;
};

// The relay's download settings: the client settings for the numbers, the
// given downloads folder for the files.
class RelayDownloadOptions : public DownloadOptions {
 public:
  // `whitelist` is the deployment's download whitelist file.
  RelayDownloadOptions(const FileLocation& downloadsFolder, const FileLocation& stateDatabase,
                       const FileLocation& whitelist);

  FileLocation GetDownloadStateDatabaseLocation() const override { return stateDatabase_; }
  FileLocation GetDownloadsDirectory() const override { return downloads_; }
  FileLocation GetActiveDownloadsDirectory() const override;
  FileLocation GetProgressFileLocation(const DownloadRequestTarget& target) const override;
  std::uint32_t GetRetryLimit() const override;
  std::int64_t GetRetryInterval() const override;
  bool GetCheckParentFlag() const override;
  bool GetCheckInternetFlag() const override;
  std::uint32_t GetMaxDownloadJobs() const override;
  FileLocation GetCacheDirectory() const override;
  FileLocation GetActionURLsDirectory() const override;
  FileLocation GetWhitelistLocation() const override { return whitelist_; }

 private:
  FileLocation downloads_;
  FileLocation stateDatabase_;
  FileLocation whitelist_;
};

// The progress file of a target in the given ActiveDownloads folder:
// "urlrequest_{id}", "indexed_{id}_{index}" or "dynamic_{sha1 hex}".
FileLocation ProgressFileIn(const FileLocation& activeDownloads, const DownloadRequestTarget& target);

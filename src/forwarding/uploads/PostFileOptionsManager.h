#pragma once
// PostFileOptionsManager: the settings of file uploads into this relay, read
// afresh at every call (a changed configuration file counts at once), except
// the request time-out, which is read once when the manager is built.
//
//   PostFileOptionsManager options;
//   if (options.IsCheckOnFreeDiskSpaceEnabled()) ... options.GetMinFreeDiskSpaceMB() ...
//   FileLocation sha1 = options.GetBufferUploadDirectory();   // created when missing
//
// The directory getters make sure their directory exists. Missing levels are
// created for the relay's own user and group only (0750): the buffer holds
// what the relay forwards to its parent and must not take files planted by
// other local users. Anything other than a directory at the place, a
// symbolic link included, raises FileFoundError.
//
// Getters share no state: any thread may call them.
#include <cstdint>

#include "platform/locations/FileLocation.h"

// The two directories uploads end in.
class UploadLocationsProvider {
 public:
  virtual ~UploadLocationsProvider() = default;
  // Complete uploads waiting for the upload manager.
  virtual FileLocation GetBufferUploadDirectory() = 0;
  // Complete console uploads, served from there.
  virtual FileLocation GetConsoleUploadDirectory() = 0;
};

class PostFileOptionsManager : public UploadLocationsProvider {
 public:
  PostFileOptionsManager();
  ~PostFileOptionsManager() override = default;

  // <BufferDirectory>/sha1.
  FileLocation GetBufferUploadDirectory() override;
  // <ServerRootPath>/Uploads.
  FileLocation GetConsoleUploadDirectory() override;

  // PostFile TimeoutSeconds (default 300) in microseconds, as read at construction.
  std::int64_t GetTimeout() const { return timeout_; }
  bool AreConsoleUploadsAllowed() const;
  bool IsCheckOnFreeDiskSpaceEnabled() const;
  // PostFile ThrottleKBPS times 1024; 0 is no limit.
  std::uint64_t GetThrottleBytesPerSecond() const;
  // PostFile ChunkSize; 1 to 1024 give 1024, anything else (0 too) as it is.
  std::uint64_t GetChunkSize() const;
  std::uint64_t GetCompressedFileMaxSize() const;
  std::uint64_t GetBufferDirectoryMaxSize() const;
  std::uint64_t GetBufferDirectoryMaxCount() const;
  std::uint64_t GetTransientDirectoryMaxSize() const;
  std::uint64_t GetTransientDirectoryMaxCount() const;
  std::uint64_t GetComputerFolderCount() const;
  std::uint64_t GetMinFreeDiskSpaceMB() const;

  // UploadManager BufferDirectory.
  FileLocation GetBufferDirectory() const;
  // UploadManager TransientDirectory, by default the buffer directory's
  // sibling "TransientDir".
  FileLocation GetTransientDirectory() const;
  // HTTPServer ServerRootPath.
  FileLocation GetServerRootPath() const;

 private:
  std::int64_t timeout_;
};

// Makes sure the directory exists: missing levels are created with mode
// 0750; FileFoundError when the place (or an ancestor) holds anything but a
// directory, the place itself being judged without following a link.
void EnsureUploadDirectory(const FileLocation& directory);

#include "forwarding/uploads/PostFileOptionsManager.h"

#include <errno.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/files/FileErrors.h"
#include "platform/locations/RootedPath.h"
#include "settings/TypedSettings.h"

namespace {

constexpr const char* DefaultBufferDirectory = "/var/opt/VLTRelay/UploadManagerData/BufferDir";
constexpr const char* DefaultServerRoot = "/var/opt/VLTRelay/wwwrootvlt";

std::uint64_t Number(const char* module, const char* variable, std::uint64_t fallback) {
  return ConfigurationNumber64(2, "VLTRelay", module, variable, fallback).Value();
}

std::uint32_t Number32(const char* module, const char* variable, std::uint32_t fallback) {
  return ConfigurationNumber(2, "VLTRelay", module, variable, fallback).Value();
}

FileLocation LocationSetting(const char* module, const char* variable, const std::string& fallback) {
  const ConfigurationString text(2, "VLTRelay", module, variable, fallback);
  return FileLocation(text.Value().Ref());
}

// lstat: the entry itself, a link is not followed.
bool EntryIsDirectory(const FileLocation& location, bool& exists) {
  struct stat st {};
  if (::lstat(location.ToPathString().CStr(), &st) != 0) {
    if (errno != ENOENT) FileIOError::FromErrno(location, errno);
    exists = false;
    return false;
  }
  exists = true;
  return S_ISDIR(st.st_mode);
}

}  // namespace

void EnsureUploadDirectory(const FileLocation& directory) {
  bool exists = false;
  if (EntryIsDirectory(directory, exists)) return;
  if (exists) throw FileFoundError(directory, EEXIST);
  // The missing levels, deepest first; a link among the ancestors is the
  // administrator's choice and is followed.
  std::vector<FileLocation> missing;
  FileLocation at = directory;
  while (true) {
    struct stat st {};
    if (::stat(at.ToPathString().CStr(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) throw FileFoundError(at, ENOTDIR);
      break;
    }
    if (errno != ENOENT) FileIOError::FromErrno(at, errno);
    missing.push_back(at);
    if (at.IsRoot()) break;
    at = at.Parent();
  }
  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    if (::mkdir(level->ToPathString().CStr(), 0750) != 0 && errno != EEXIST) FileIOError::FromErrno(*level, errno);
  }
  if (!EntryIsDirectory(directory, exists)) throw FileFoundError(directory, EEXIST);
}

PostFileOptionsManager::PostFileOptionsManager()
    : timeout_(static_cast<std::int64_t>(Number32("PostFile", "TimeoutSeconds", 300)) * 1000000) {}

bool PostFileOptionsManager::AreConsoleUploadsAllowed() const {
  return Number32("UploadManager", "AllowConsoleUploads", 0) != 0;
}

bool PostFileOptionsManager::IsCheckOnFreeDiskSpaceEnabled() const {
  return Number32("UploadManager", "CheckOnFreeDiskSpaceEnabled", 1) != 0;
}

std::uint64_t PostFileOptionsManager::GetThrottleBytesPerSecond() const {
  return Number("PostFile", "ThrottleKBPS", 0) * 1024;
}

std::uint64_t PostFileOptionsManager::GetChunkSize() const {
  const std::uint64_t size = Number("PostFile", "ChunkSize", 0);
  return size >= 1 && size <= 1024 ? 1024 : size;
}

std::uint64_t PostFileOptionsManager::GetCompressedFileMaxSize() const {
  return Number("UploadManager", "CompressedFileMaxSize", 20971520);
}

std::uint64_t PostFileOptionsManager::GetBufferDirectoryMaxSize() const {
  return Number("UploadManager", "BufferDirectoryMaxSize", 1073741824);
}

std::uint64_t PostFileOptionsManager::GetBufferDirectoryMaxCount() const {
  return Number("UploadManager", "BufferDirectoryMaxCount", 10000);
}

std::uint64_t PostFileOptionsManager::GetTransientDirectoryMaxSize() const {
  return Number("UploadManager", "TransientDirectoryMaxSize", 1073741824);
}

std::uint64_t PostFileOptionsManager::GetTransientDirectoryMaxCount() const {
  return Number("UploadManager", "TransientDirectoryMaxCount", 10000);
}

std::uint64_t PostFileOptionsManager::GetComputerFolderCount() const {
  return Number("PostFile", "ComputerFolderCount", 100);
}

std::uint64_t PostFileOptionsManager::GetMinFreeDiskSpaceMB() const {
  return Number("UploadManager", "MinFreeDiskSpaceMB", 2048);
}

FileLocation PostFileOptionsManager::GetBufferDirectory() const {
  FileLocation directory =
      LocationSetting("UploadManager", "BufferDirectory", UnixPlatform::RootedPath(DefaultBufferDirectory));
  EnsureUploadDirectory(directory);
  return directory;
}

FileLocation PostFileOptionsManager::GetTransientDirectory() const {
  const FileLocation buffer = GetBufferDirectory();
  const FileLocation fallback = FileLocation::Child(buffer.Parent(), MakeRef("TransientDir"));
  FileLocation directory = LocationSetting("UploadManager", "TransientDirectory",
                                           std::string(AsStringView(fallback.Text().Ref())));
  EnsureUploadDirectory(directory);
  return directory;
}

FileLocation PostFileOptionsManager::GetServerRootPath() const {
  FileLocation directory = LocationSetting("HTTPServer", "ServerRootPath", UnixPlatform::RootedPath(DefaultServerRoot));
  EnsureUploadDirectory(directory);
  return directory;
}

FileLocation PostFileOptionsManager::GetBufferUploadDirectory() {
  FileLocation directory = FileLocation::Child(GetBufferDirectory(), MakeRef("sha1"));
  EnsureUploadDirectory(directory);
  return directory;
}

FileLocation PostFileOptionsManager::GetConsoleUploadDirectory() {
  FileLocation directory = FileLocation::Child(GetServerRootPath(), MakeRef("Uploads"));
  EnsureUploadDirectory(directory);
  return directory;
}

#include "platform/files/FileStats.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "platform/files/FileErrors.h"

namespace {

std::int32_t LStat(const LocalPathString& path, struct stat* out) {
  while (::lstat(path.CStr(), out) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

std::int32_t Stat(const LocalPathString& path, struct stat* out) {
  while (::stat(path.CStr(), out) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

FileStats::FileStats() {
  std::memset(&target_, 0, sizeof target_);
  std::memset(&link_, 0, sizeof link_);
}

FileStats::FileStats(const FileLocation& location) : FileStats() {
  location_ = location;
  const std::int32_t err = Query(*this, location);
  RaiseFor(*this, err, false);
}

std::int32_t FileStats::Query(FileStats& stats, const FileLocation& location) {
  if (&stats.location_ != &location) stats.location_ = location;
  const LocalPathString path = location.ToPathString();
  std::int32_t err = LStat(path, &stats.link_);
  if (err != 0) {
    std::memset(&stats.link_, 0, sizeof stats.link_);
    std::memset(&stats.target_, 0, sizeof stats.target_);
    stats.kind_ = kNothing;
    return err;
  }
  if (!S_ISLNK(stats.link_.st_mode)) {
    stats.target_ = stats.link_;
    stats.kind_ = kEntry;
    return 0;
  }
  err = Stat(path, &stats.target_);
  if (err == 0) {
    stats.kind_ = kLink;
    return 0;
  }
  std::memset(&stats.target_, 0, sizeof stats.target_);
  stats.kind_ = kDanglingLink;
  return err;
}

void FileStats::RaiseFor(const FileStats& stats, std::int32_t errorNumber, bool allowDangling) {
  if (stats.kind_ == kDanglingLink && allowDangling) return;
  FileIOError::FromErrno(stats.location_, errorNumber);
}

std::int32_t FileStats::GetKind() const {
  if (kind_ == kNothing) throw FileItemError(location_, 0);
  return kind_;
}

bool FileStats::IsDirectory() const { return (kind_ == kEntry || kind_ == kLink) && S_ISDIR(target_.st_mode); }

bool FileStats::IsRegularFile() const { return (kind_ == kEntry || kind_ == kLink) && S_ISREG(target_.st_mode); }

TimePoint FileStats::GetModificationTime() const { return static_cast<TimePoint>(target_.st_mtim.tv_sec) * 1000000; }

TimePoint FileStats::GetAccessTime() const { return static_cast<TimePoint>(target_.st_atim.tv_sec) * 1000000; }

void FileStats::SetModificationTime(FileStats& stats, TimePoint time) {
  if (stats.kind_ == kNothing) throw InvalidStats(0);
  stats.target_.st_mtim.tv_sec = static_cast<time_t>(time / 1000000);
  stats.target_.st_mtim.tv_nsec = 0;
  struct timeval times[2];
  times[0].tv_sec = stats.target_.st_atim.tv_sec;
  times[0].tv_usec = 0;
  times[1].tv_sec = stats.target_.st_mtim.tv_sec;
  times[1].tv_usec = 0;
  const LocalPathString path = stats.location_.ToPathString();
  if (::utimes(path.CStr(), times) == 0) return;
  const std::int32_t err = errno;
  if (err == ENOENT) throw FileNotFoundError(stats.location_, err);
  if (err == EACCES) throw FilePermissionError(stats.location_, err);
  throw FileIOError(FileLocation(stats.location_.ToText().Ref()), err);
}

bool operator==(const FileStats& a, const FileStats& b) {
  if (a.kind_ == FileStats::kNothing || b.kind_ == FileStats::kNothing) return false;
  return a.kind_ == b.kind_ && std::memcmp(&a.target_, &b.target_, sizeof a.target_) == 0 &&
         std::memcmp(&a.link_, &b.link_, sizeof a.link_) == 0;
}

bool Exists(const FileLocation& location) {
  FileStats st;
  FileStats::Query(st, location);
  return st.Exists();
}

bool IsDirectory(const FileLocation& location) {
  FileStats st;
  FileStats::Query(st, location);
  if (!st.Exists()) throw InvalidStats(0);
  return st.IsDirectory();
}

bool IsRegularFile(const FileLocation& location) {
  FileStats st;
  FileStats::Query(st, location);
  if (!st.Exists()) throw InvalidStats(0);
  return st.IsRegularFile();
}

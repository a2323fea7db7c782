#include "forwarding/uploads/UnixFileUploadDataSink.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/files/FileErrors.h"

namespace UnixPlatform {

void UnixFileUploadDataSink::Begin() {
  Close();
  const FileLocation directory = target_.Parent();
  descriptor_ = ::open(directory.ToPathString().CStr(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (descriptor_ < 0) throw FileIOError(target_, errno);
  (void)::posix_fadvise(descriptor_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void UnixFileUploadDataSink::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  if (descriptor_ < 0) throw FileIOError(target_, EBADF);
  // A regular file takes a whole write unless something is wrong (no
  // space, a signal); the rest is offered again until the kernel refuses.
  while (begin < end) {
    const ssize_t n = ::write(descriptor_, begin, static_cast<std::size_t>(end - begin));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw FileIOError(target_, n < 0 ? errno : ENOSPC);
    begin += n;
  }
}

void UnixFileUploadDataSink::End() {
  if (descriptor_ < 0) throw FileIOError(target_, EBADF);
  // The bytes reach the disk before the name does: after a crash the
  // directory never holds an empty or partial file under a result's name.
  if (::fdatasync(descriptor_) != 0) throw FileIOError(target_, errno);
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", descriptor_);
  if (::linkat(AT_FDCWD, path, AT_FDCWD, target_.ToPathString().CStr(), AT_SYMLINK_FOLLOW) != 0)
    throw FileIOError(target_, errno);
}

void UnixFileUploadDataSink::Close() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

}  // namespace UnixPlatform

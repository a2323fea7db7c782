#pragma once
// A folder held open (O_PATH) to look names up relative to it: a name
// relative to an open folder costs the look-up of one component, where a
// whole path costs one per folder on the way. Not open when the folder
// cannot be opened (errno says why); callers then go by the path or fail.
//
//   const OpenFolder folder(path);
//   if (folder.IsOpen()) ::fstatat(folder.Descriptor(), name, &st, AT_SYMLINK_NOFOLLOW);
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

class OpenFolder {
 public:
  OpenFolder() = default;
  explicit OpenFolder(const char* path) : OpenFolder(AT_FDCWD, path, 0) {}
  // `name` in the open folder `at`, with `flags` added (O_NOFOLLOW: never
  // through a link).
  OpenFolder(int at, const char* name, int flags) {
    do {
      fd_ = ::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC | flags);
    } while (fd_ < 0 && errno == EINTR);
  }
  ~OpenFolder() { Close(); }
  OpenFolder(OpenFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFolder& operator=(OpenFolder&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  // -1 when not open.
  int Descriptor() const { return fd_; }

 private:
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  int fd_ = -1;
};

#include "platform/files/FilesReadAhead.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/errors/Exceptions.h"
#include "platform/files/OpenFolder.h"

namespace {

// Closes a descriptor when the scope ends.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The folder of the last file a thread opened, held open: the files of a
// site lie in a few folders, and opening each by its last name from there
// spares the kernel the walk down every folder of a long path, which costs
// more than the rest of the open.
class FilesReadAhead::Folder {
 public:
  // A descriptor for `path`'s folder and the offset of its last name in it;
  // -1 when the folder cannot be opened.
  int For(const std::string& path, std::size_t& name) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return -1;
    name = slash + 1;
    const std::string_view folder(path.data(), slash == 0 ? 1 : slash);
    if (open_.IsOpen() && folder == path_) return open_.Descriptor();
    path_.assign(folder);
    open_ = OpenFolder(path_.c_str());
    return open_.Descriptor();
  }

 private:
  std::string path_;
  OpenFolder open_;
};

// The whole of a plain file of 1 to `largest` bytes, or nothing: a file
// that is anything else, or that cannot be read whole now, is left to the
// consumer, whose own open and read then fail or succeed as they would
// have without the read-ahead.
bool FilesReadAhead::ReadWhole(const FileLocation& location, std::uint64_t largest, Folder& folder,
                               std::vector<std::uint8_t>& content) {
  const std::string path(location.ToPathString().CStr());
  // The one file a plain open refuses (reading it would consume the
  // kernel's messages); the consumer refuses it in turn.
  if (path == "/proc/kmsg") return false;
  std::size_t name = 0;
  const int from = folder.For(path, name);
  if (from < 0) return false;
  Descriptor file;
  do {
    file.fd = ::openat(from, path.c_str() + name, O_RDONLY | O_CLOEXEC);
  } while (file.fd < 0 && errno == EINTR);
  if (file.fd < 0) return false;
  struct stat opened{};
  if (::fstat(file.fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size <= 0 ||
      static_cast<std::uint64_t>(opened.st_size) > largest) {
    return false;
  }
  content.resize(static_cast<std::size_t>(opened.st_size));
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::pread(file.fd, content.data() + got, content.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Shrunk since the stat, or a read error: the consumer's own read
      // decides what that means.
      content.clear();
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

FilesReadAhead::FilesReadAhead(std::size_t count, std::function<FileLocation(std::size_t)> locate)
    : FilesReadAhead(count, std::move(locate), Window()) {}

FilesReadAhead::FilesReadAhead(std::size_t count, std::function<FileLocation(std::size_t)> locate,
                               const Window& window)
    : count_(count),
      locate_(std::move(locate)),
      window_(window),
      consumerFolder_(std::make_unique<Folder>()),
      slots_(std::max<std::size_t>(window.files, 1)) {
  // A single file is read by the consumer itself: no thread is worth it.
  const std::size_t threads = count > 1 ? std::min(window_.threads, count - 1) : 0;
  threads_.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { ReadAhead(); });
}

FilesReadAhead::~FilesReadAhead() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
  }
  freed_.notify_all();
  threads_.clear();
}

FilesReadAhead::Slot FilesReadAhead::Fill(std::size_t i, Folder& folder) const {
  Slot slot;
  slot.ready = true;
  try {
    slot.file.location = locate_(i);
    slot.file.read = ReadWhole(slot.file.location, window_.largestFile, folder, slot.file.content);
  } catch (...) {
    slot.failure = std::current_exception();
  }
  return slot;
}

bool FilesReadAhead::MayStartLocked() const {
  return next_ < count_ && next_ - taken_ < slots_.size() && held_ < window_.bytes;
}

void FilesReadAhead::StartLocked(std::unique_lock<std::mutex>& lock, Folder& folder) {
  const std::size_t i = next_++;
  lock.unlock();
  Slot filled = Fill(i, folder);
  lock.lock();
  held_ += filled.file.content.size();
  // Free: starting file i needed i < taken_ + slots, so the file that used
  // this slot before, i - slots, has been taken.
  slots_[i % slots_.size()] = std::move(filled);
  // A wake-up costs about as much as reading a small file: only the file
  // the consumer waits for is worth one.
  if (consumerWaiting_ && i == taken_) filled_.notify_one();
}

void FilesReadAhead::ReadAhead() {
  Folder folder;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!stop_ && next_ < count_ && !MayStartLocked()) {
      ++readersWaiting_;
      freed_.wait(lock, [this] { return stop_ || next_ >= count_ || MayStartLocked(); });
      --readersWaiting_;
    }
    if (stop_ || next_ >= count_) return;
    StartLocked(lock, folder);
  }
}

FilesReadAhead::File FilesReadAhead::Take() {
  std::unique_lock<std::mutex> lock(mutex_);
  VLT_REQUIRE(taken_ < count_);  // each file is taken once
  const std::size_t i = taken_;
  Slot slot;
  for (;;) {
    Slot& held = slots_[i % slots_.size()];
    if (held.ready) {
      slot = std::move(held);
      held = Slot();
      held_ -= slot.file.content.size();
      break;
    }
    if (next_ == i) {
      // Nobody has started it and it is its turn: read it here.
      ++next_;
      lock.unlock();
      slot = Fill(i, *consumerFolder_);
      lock.lock();
      break;
    }
    if (MayStartLocked()) {
      // While another thread still reads this one, reading a later one
      // here keeps this thread busy rather than asleep.
      StartLocked(lock, *consumerFolder_);
      continue;
    }
    consumerWaiting_ = true;
    filled_.wait(lock);
    consumerWaiting_ = false;
  }
  ++taken_;
  // Readers that found the window full are woken once it is half empty,
  // not for every file taken: each wake-up costs a switch of threads.
  const bool wake = readersWaiting_ > 0 && MayStartLocked() && 2 * (next_ - taken_) <= slots_.size() &&
                    2 * held_ <= window_.bytes;
  lock.unlock();
  if (wake) freed_.notify_all();
  if (slot.failure) std::rethrow_exception(slot.failure);
  return std::move(slot.file);
}

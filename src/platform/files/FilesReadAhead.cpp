#include "platform/files/FilesReadAhead.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/errors/Exceptions.h"
#include "platform/files/FileReaders.h"

namespace {

// The whole of a plain file of 1 to `largest` bytes, or nothing: a file
// that is anything else, or that cannot be read whole now, is left to the
// consumer, whose own open and read then fail or succeed as they would
// have without the read-ahead.
bool ReadWhole(const FileLocation& location, std::uint64_t largest, std::vector<std::uint8_t>& content) {
  UnixPlatform::FileReadingPath file;
  try {
    file.Open(location, false);
  } catch (...) {
    return false;
  }
  struct stat opened{};
  if (::fstat(file.Descriptor(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size <= 0 ||
      static_cast<std::uint64_t>(opened.st_size) > largest) {
    return false;
  }
  content.resize(static_cast<std::size_t>(opened.st_size));
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::pread(file.Descriptor(), content.data() + got, content.size() - got, static_cast<off_t>(got));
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

}  // namespace

FilesReadAhead::FilesReadAhead(std::size_t count, std::function<FileLocation(std::size_t)> locate)
    : FilesReadAhead(count, std::move(locate), Window()) {}

FilesReadAhead::FilesReadAhead(std::size_t count, std::function<FileLocation(std::size_t)> locate,
                               const Window& window)
    : count_(count), locate_(std::move(locate)), window_(window), slots_(std::max<std::size_t>(window.files, 1)) {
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

FilesReadAhead::Slot FilesReadAhead::Fill(std::size_t i) const {
  Slot slot;
  slot.ready = true;
  try {
    slot.file.location = locate_(i);
    slot.file.read = ReadWhole(slot.file.location, window_.largestFile, slot.file.content);
  } catch (...) {
    slot.failure = std::current_exception();
  }
  return slot;
}

bool FilesReadAhead::MayStartLocked() const {
  return next_ < count_ && next_ - taken_ < slots_.size() && held_ < window_.bytes;
}

void FilesReadAhead::StartLocked(std::unique_lock<std::mutex>& lock) {
  const std::size_t i = next_++;
  lock.unlock();
  Slot filled = Fill(i);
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
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!stop_ && next_ < count_ && !MayStartLocked()) {
      ++readersWaiting_;
      freed_.wait(lock, [this] { return stop_ || next_ >= count_ || MayStartLocked(); });
      --readersWaiting_;
    }
    if (stop_ || next_ >= count_) return;
    StartLocked(lock);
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
      slot = Fill(i);
      lock.lock();
      break;
    }
    if (MayStartLocked()) {
      // While another thread still reads this one, reading a later one
      // here keeps this thread busy rather than asleep.
      StartLocked(lock);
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

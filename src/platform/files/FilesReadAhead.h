#pragma once
// The contents of a list of files, read on a few threads of their own ahead
// of the one thread that uses them, and handed to it in list order. For a
// consumer that goes through tens of thousands of small files (the archive
// of a site) and would otherwise wait on an open, a stat, a read and a close
// for each before it can do its own work.
//
//   FilesReadAhead ahead(paths.size(), [&](std::size_t i) { return paths[i]; });
//   for (std::size_t i = 0; i < paths.size(); ++i) {
//     FilesReadAhead::File file = ahead.Take();
//     if (file.read) Use(file.content); else ReadItYourself(file.location);
//   }
//
// Only plain, non-empty files up to Window::largestFile are read ahead, and
// only when the whole size the open file reports could be read. Anything
// else (a file that is not there or cannot be opened, a folder, a device, an
// empty or larger file, a read that fails or finds fewer bytes) comes by its
// location alone: the consumer opens it itself, at its turn, and so meets
// every failure exactly where and as it would without the read-ahead.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/locations/FileLocation.h"

class FilesReadAhead {
 public:
  // What is held ahead of the consumer: at most `files` files and, once
  // `bytes` are held, no further file is started; a file in reading adds at
  // most `largestFile`, and the consumer reads one too while it would wait.
  // So memory stays below bytes + (threads + 1) * largestFile.
  struct Window {
    std::size_t files = 512;
    std::uint64_t bytes = 8u << 20;
    std::uint64_t largestFile = 1u << 20;
    // Threads besides the consumer's. A few are enough to keep one consumer
    // that compresses busy: the opens and reads of small files cost the
    // kernel about as much as their framing and compression cost it.
    std::size_t threads = 4;
  };

  struct File {
    FileLocation location;
    // The content holds the whole file, as many bytes as the open file's
    // size said; false: nothing was read, the consumer reads `location`.
    bool read = false;
    std::vector<std::uint8_t> content;
  };

  // locate(i): file i's location. It runs on the reading threads, several at
  // once, so it may only read what it shares; what it throws, Take raises
  // at that file's turn.
  FilesReadAhead(std::size_t count, std::function<FileLocation(std::size_t)> locate);
  FilesReadAhead(std::size_t count, std::function<FileLocation(std::size_t)> locate, const Window& window);
  // Stops the reading threads (each finishes the file it is on) and waits
  // for them: a consumer that gives up part-way leaves nothing running.
  ~FilesReadAhead();
  FilesReadAhead(const FilesReadAhead&) = delete;
  FilesReadAhead& operator=(const FilesReadAhead&) = delete;

  // The next file in list order, waiting for it when it is not ready (or
  // reading it on the calling thread when no other has started it). Raises
  // what locating it threw. At most `count` calls.
  [[nodiscard]] File Take();

 private:
  class Folder;

  struct Slot {
    bool ready = false;
    std::exception_ptr failure;
    File file;
  };

  static bool ReadWhole(const FileLocation& location, std::uint64_t largest, Folder& folder,
                        std::vector<std::uint8_t>& content);
  // Locates and reads file i; never throws (a failure is kept in the slot).
  Slot Fill(std::size_t i, Folder& folder) const;
  void ReadAhead();
  bool MayStartLocked() const;
  // Starts the next file and files it in its slot; the lock is let go while
  // it is read.
  void StartLocked(std::unique_lock<std::mutex>& lock, Folder& folder);

  const std::size_t count_;
  const std::function<FileLocation(std::size_t)> locate_;
  const Window window_;
  std::unique_ptr<Folder> consumerFolder_;  // used by the consumer's thread only
  std::mutex mutex_;
  std::condition_variable filled_;  // the consumer waits on it
  std::condition_variable freed_;   // the reading threads wait on it
  // Guarded by mutex_: slot i % window_.files holds file i from its start
  // until it is taken.
  std::vector<Slot> slots_;
  std::size_t next_ = 0;   // the next file to start
  std::size_t taken_ = 0;  // the files taken so far
  std::uint64_t held_ = 0;
  bool consumerWaiting_ = false;
  std::size_t readersWaiting_ = 0;
  bool stop_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

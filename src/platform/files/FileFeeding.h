#pragma once
// Feeding files to receivers: a whole file, or a byte range of it, pushed
// into any DataReceiver in chunks of 4,096 bytes, so files of any size are
// digested, copied or parsed with a fixed amount of memory. The line and
// message adapters are FileLocation::ReadLines and FileLocation::ReadMessages
// (declared with FileLocation, defined here).
//
//   HashReceiver digest(...);
//   ReadFileInto(location, digest);                 // Begin, chunks, End
//   FileLocation::ReadLines(listFile, lineReceiver);
//
// Nothing is caught: file errors, FileReadingLoopEndOfFileError (the file is
// shorter than the range, or shrank while being read) and the receiver's own
// exceptions reach the caller, and the receiver has then been begun but not
// ended. The file is closed on every path.
#include <cstdint>

#include "foundation/streams/ByteStreams.h"
#include "foundation/system/Interruptor.h"
#include "platform/locations/FileLocation.h"

// Told after each chunk the receiver has taken. The default does nothing.
class FileFeedObserver {
 public:
  virtual ~FileFeedObserver() = default;
  virtual void ChunkReceived(std::uint64_t /*chunkLength*/) {}
};

// Asks an interruptor after each chunk, so a long feed stops with
// StopRequest between two chunks.
class InterruptorFeedObserver : public FileFeedObserver {
 public:
  explicit InterruptorFeedObserver(Interruptor& interruptor) : interruptor_(&interruptor) {}
  void ChunkReceived(std::uint64_t) override { interruptor_->Check(); }

 private:
  Interruptor* interruptor_;  // not owned
};

// The chunk size of the feeding operations.
inline constexpr std::uint64_t FileFeedChunkSize = 4096;

// Begin, the bytes from the first offset to the file's end (its size when
// opened), End.
void ReadFileInto(const FileLocation& location, DataReceiver& receiver, std::uint64_t first = 0,
                  FileFeedObserver* observer = nullptr);
// The same for the bytes from the first offset up to, not including, the
// last. An empty range still begins and ends the receiver.
void ReadFileRangeInto(const FileLocation& location, DataReceiver& receiver, std::uint64_t first, std::uint64_t last,
                       FileFeedObserver* observer = nullptr);

#pragma once
// FileReadingLoop: reads a byte range of an open file into the caller's
// buffer, one buffer-full at a time, so large files are copied or digested
// with a fixed amount of memory.
//
//   std::uint8_t buffer[65536];
//   for (FileReadingLoop loop(buffer, buffer + sizeof buffer, path, 0); loop.Remaining() != 0; loop.Advance())
//     receiver.ReceiveRange(loop.ChunkBegin(), loop.ChunkEnd());
//
// A file that ends before the range is used up (it shrank since its size was
// taken) throws FileReadingLoopEndOfFileError from the constructor or Advance.
#include <cstdint>

#include "foundation/errors/Exceptions.h"
#include "platform/files/FileReaders.h"

class FileReadingLoopEndOfFileError : public DebuggableException {};

class FileReadingLoop {
 public:
  // The bytes from first up to last.
  FileReadingLoop(std::uint8_t* bufferBegin, std::uint8_t* bufferEnd, UnixPlatform::FileReadingPath& path,
                  std::uint64_t first, std::uint64_t last);
  // The bytes from first up to the path's size now.
  FileReadingLoop(std::uint8_t* bufferBegin, std::uint8_t* bufferEnd, UnixPlatform::FileReadingPath& path,
                  std::uint64_t first);
  // Nothing to deliver.
  FileReadingLoop(std::uint8_t* bufferBegin, std::uint8_t* bufferEnd, UnixPlatform::FileReadingPath& path);
  FileReadingLoop(const FileReadingLoop&) = delete;
  FileReadingLoop& operator=(const FileReadingLoop&) = delete;

  // Moves past the current chunk and reads the next one while bytes remain.
  void Advance();

  // Bytes still to deliver, the current chunk included.
  std::uint64_t Remaining() const { return remaining_; }
  const std::uint8_t* ChunkBegin() const { return chunkBegin_; }
  const std::uint8_t* ChunkEnd() const { return chunkEnd_; }

 private:
  void ReadChunk();

  std::uint8_t* bufferBegin_;
  std::uint8_t* bufferEnd_;
  FileReader reader_;
  std::uint8_t* chunkBegin_;
  std::uint8_t* chunkEnd_;
  std::uint64_t remaining_ = 0;
};

#include "platform/files/FileReadingLoop.h"

FileReadingLoop::FileReadingLoop(std::uint8_t* bufferBegin, std::uint8_t* bufferEnd,
                                 UnixPlatform::FileReadingPath& path, std::uint64_t first, std::uint64_t last)
    : bufferBegin_(bufferBegin), bufferEnd_(bufferEnd), chunkBegin_(bufferBegin), chunkEnd_(bufferBegin) {
  reader_.Init(path, first);
  remaining_ = last > first ? last - first : 0;
  if (remaining_ != 0) ReadChunk();
}

FileReadingLoop::FileReadingLoop(std::uint8_t* bufferBegin, std::uint8_t* bufferEnd,
                                 UnixPlatform::FileReadingPath& path, std::uint64_t first)
    : FileReadingLoop(bufferBegin, bufferEnd, path, first, path.GetSize()) {}

FileReadingLoop::FileReadingLoop(std::uint8_t* bufferBegin, std::uint8_t* bufferEnd, UnixPlatform::FileReadingPath&)
    : bufferBegin_(bufferBegin), bufferEnd_(bufferEnd), chunkBegin_(bufferBegin), chunkEnd_(bufferBegin) {}

void FileReadingLoop::Advance() {
  remaining_ -= static_cast<std::uint64_t>(chunkEnd_ - chunkBegin_);
  if (remaining_ != 0) ReadChunk();
}

void FileReadingLoop::ReadChunk() {
  if (!reader_.HasData()) throw FileReadingLoopEndOfFileError();
  const std::uint64_t room = static_cast<std::uint64_t>(bufferEnd_ - bufferBegin_);
  const std::uint64_t want = remaining_ < room ? remaining_ : room;
  ByteCursor cursor(bufferBegin_, bufferBegin_ + want);
  reader_.Read(cursor);
  chunkBegin_ = bufferBegin_;
  chunkEnd_ = cursor.current;
  // The reader's end test uses the size taken when it was bound; a file that
  // shrank since then reads nothing where bytes were expected.
  if (chunkEnd_ == chunkBegin_) throw FileReadingLoopEndOfFileError();
}

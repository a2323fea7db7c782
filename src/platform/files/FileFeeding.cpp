#include "platform/files/FileFeeding.h"

#include "foundation/streams/LineFraming.h"
#include "platform/files/FileReaders.h"
#include "platform/files/FileReadingLoop.h"

namespace {

// The open file, closed when the feed leaves by any road; a failing close
// cannot change what was delivered, so it is not reported.
struct QuietlyClosedFile {
  explicit QuietlyClosedFile(const FileLocation& location) : path(location) {}
  ~QuietlyClosedFile() {
    try {
      path.Close();
    } catch (...) {
    }
  }
  UnixPlatform::FileReadingPath path;
};

void Feed(FileReadingLoop& loop, DataReceiver& receiver, FileFeedObserver* observer) {
  for (; loop.Remaining() != 0; loop.Advance()) {
    receiver.ReceiveRange(loop.ChunkBegin(), loop.ChunkEnd());
    if (observer != nullptr) observer->ChunkReceived(static_cast<std::uint64_t>(loop.ChunkEnd() - loop.ChunkBegin()));
  }
}

}  // namespace

void ReadFileInto(const FileLocation& location, DataReceiver& receiver, std::uint64_t first,
                  FileFeedObserver* observer) {
  receiver.Begin();
  {
    QuietlyClosedFile file(location);
    std::uint8_t buffer[FileFeedChunkSize];
    FileReadingLoop loop(buffer, buffer + sizeof buffer, file.path, first);
    Feed(loop, receiver, observer);
  }
  receiver.End();
}

void ReadFileRangeInto(const FileLocation& location, DataReceiver& receiver, std::uint64_t first, std::uint64_t last,
                       FileFeedObserver* observer) {
  receiver.Begin();
  {
    QuietlyClosedFile file(location);
    std::uint8_t buffer[FileFeedChunkSize];
    FileReadingLoop loop(buffer, buffer + sizeof buffer, file.path, first, last);
    Feed(loop, receiver, observer);
  }
  receiver.End();
}

void FileLocation::ReadLines(const FileLocation& location, LineReceiver& lines, std::uint64_t first) {
  LineMaker maker(lines);
  ReadFileInto(location, maker, first);
}

void FileLocation::ReadMessages(const FileLocation& location, MessageReceiver& message, std::uint64_t first) {
  MessageMaker maker(message);
  ReadLines(location, maker, first);
}

void FileLocation::ReadLinesInRange(const FileLocation& location, LineReceiver& lines, std::uint64_t first,
                                    std::uint64_t last) {
  LineMaker maker(lines);
  ReadFileRangeInto(location, maker, first, last);
}

void FileLocation::ReadMessagesInRange(const FileLocation& location, MessageReceiver& message, std::uint64_t first,
                                       std::uint64_t last) {
  MessageMaker maker(message);
  ReadLinesInRange(location, maker, first, last);
}

#pragma once
// Archives of gathered files: a stream of entries, each a small header
// (name, time, size) followed by the content, closed by an end marker,
// normally stored in the "##SC001" compressed format.
//
//   entry header: ["2" when the name has a byte >= 0x80]
//                 "1" (8-byte size) or "_" (4-byte size)
//                 name length + 1 (one byte), the name, 0x00
//                 time text length (one byte), the UTC date-time text
//                 the size, little-endian
//   content:      size bytes (none for a directory, whose name ends in "/")
//   end:          "_" 0x00
//
//   ArchiveWriter archive(file, false, false);
//   archive.AddFile(location, MakeRef("a.txt"), modified);
//   archive.Finish();
//
//   CompressedFileReader packed(path);
//   ArchiveReader reader(packed);
//   ArchiveEntry entry;
//   while (reader.Next(entry)) reader.ReadContent(sink);
#include <cstdint>
#include <string>

#include "encoding/DateTime.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/streams/DataAppender.h"
#include "foundation/errors/Exceptions.h"
#include "platform/files/FilesReadAhead.h"
#include "platform/locations/FileLocation.h"
#include "platform/files/FileSinks.h"
#include "sites/archives/CompressedFiles.h"

// A name that is empty or of 255 bytes or more; a file that changed size
// while it was being added.
VLT_DECLARE_EXCEPTION(ArchiveWriterError, DebuggableException);
// An entry at or above the size limit.
VLT_DECLARE_EXCEPTION(ArchiveWriterFileTooBigError, ArchiveWriterError);
// An archive stream that does not read as entries.
VLT_DECLARE_EXCEPTION(ArchiveFormatError, FormatError);

class ArchiveWriter : public CompressedFileWriter {
 public:
  // plain: the uncompressed stream; largeEntries: entries of 4 GiB and more.
  ArchiveWriter(UnixPlatform::FileWritingPath& file, bool plain, bool largeEntries);
  ArchiveWriter(DataReceiver& output, bool plain, bool largeEntries);

  // A file entry, or a directory entry (its contents are not added). The
  // file's size is taken once it is open and exactly that many bytes are
  // written: a file that shrinks meanwhile fails with ArchiveWriterError.
  void AddFile(const FileLocation& location, UStringRef<UTF8> name, TimePoint time);
  // The same entry from a file FilesReadAhead handed over: its content as
  // read, or, when none was read, AddFile on its location.
  void AddFile(const FilesReadAhead::File& file, UStringRef<UTF8> name, TimePoint time);
  void AddDirectory(UStringRef<UTF8> name, TimePoint time);
  // Writes the header; the caller then writes exactly `size` bytes into the
  // returned receiver.
  DataReceiver& BeginFileEntry(UStringRef<UTF8> name, TimePoint time, std::uint64_t size);
  // The end marker, then the end of the stream.
  void Finish();

 private:
  void WriteHeader(UStringRef<UTF8> name, TimePoint time, std::uint64_t size);

  FileDataSink plainSink_;
  std::uint64_t limit_;
  DataAppender content_;
  DataReceiver* stream_;
};

struct ArchiveEntry {
  std::string name;
  bool utf8Name = false;  // marked "2": else the name is in the writer's multibyte encoding
  std::string timeText;
  std::uint64_t size = 0;
  bool IsDirectory() const { return !name.empty() && name.back() == '/'; }
};

// Reads an uncompressed archive stream entry by entry.
class ArchiveReader {
 public:
  explicit ArchiveReader(DataReader& stream) : stream_(&stream) {}
  // The next entry's header; false at the end marker. ArchiveFormatError or
  // NoMoreData for a damaged stream. Content not read is skipped.
  bool Next(ArchiveEntry& entry);
  // The current entry's content, Begin to End.
  void ReadContent(DataReceiver& receiver);

 private:
  std::uint8_t Byte();
  void Skip();

  DataReader* stream_;
  std::uint64_t remaining_ = 0;
};

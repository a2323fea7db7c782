/*
 * Turns files and directories into one stream of entries and reads such a stream back. The writer
 * sends each header and its content through one pointer, stream_, which the constructor aims at
 * the compressing base class, a plain file sink or the caller's receiver, and begins at once.
 * Entries follow one after another, and Finish must come last, since nothing else writes the end
 * marker. The reader pulls from its source and keeps in remaining_ how much of the current content
 * is unread, which is how Next finds the following header.
 */
#include "sites/archives/Archives.h"

#include <algorithm>
#include <cstring>

#include <sys/stat.h>

#include "platform/files/FileReaders.h"
#include "platform/files/FileStats.h"

namespace {

// The largest size four bytes can hold. Without largeEntries it is also the limit, and a size
// equal to it is refused; with largeEntries, 4294967295 still gets the 4-byte field and 4294967296
// the 8-byte one.
constexpr std::uint64_t NormalLimit = 0xFFFFFFFFull;

}  // namespace

ArchiveWriter::ArchiveWriter(UnixPlatform::FileWritingPath& file, bool plain, bool largeEntries)
    : limit_(largeEntries ? ~std::uint64_t{0} : NormalLimit) {
  if (plain) {
    plainSink_.SetPath(file, 0);
    stream_ = &plainSink_;
  } else {
    SetOutputFile(file);
    stream_ = this;
  }
  content_.SetTarget(*stream_);
  stream_->Begin();
}

ArchiveWriter::ArchiveWriter(DataReceiver& output, bool plain, bool largeEntries)
    : limit_(largeEntries ? ~std::uint64_t{0} : NormalLimit) {
  if (plain) {
    stream_ = &output;
  } else {
    SetOutput(output);
    stream_ = this;
  }
  content_.SetTarget(*stream_);
  stream_->Begin();
}

void ArchiveWriter::WriteHeader(UStringRef<UTF8> name, TimePoint time, std::uint64_t size) {
  const std::string_view bytes = AsStringView(name);
  // The length is stored plus one in a single byte, so 254 is the longest name. At 255 the byte
  // would wrap to 0, which the reader takes for the end marker. AddDirectory has already added its
  // slash, leaving 253 bytes for a directory's own name.
  if (bytes.size() >= 255) throw ArchiveWriterError();
  const bool ascii = std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<std::uint8_t>(c) < 0x80; });
  const auto text = DateTime::FromTimePoint(time, 0, 0).ToText();
  const std::string_view timeText = AsStringView(text.Text());
  std::string header;
  if (!ascii) header += '2';
  const bool wide = size > NormalLimit;
  header += wide ? '1' : '_';
  header += static_cast<char>(bytes.size() + 1);
  header.append(bytes);
  header += '\0';
  header += static_cast<char>(timeText.size());
  header.append(timeText);
  // Lowest byte first: a size of 1000 (0x3E8) goes out as E8 03 00 00.
  for (int i = 0; i < (wide ? 8 : 4); ++i) header += static_cast<char>((size >> (8 * i)) & 0xFF);
  const auto* b = reinterpret_cast<const std::uint8_t*>(header.data());
  stream_->ReceiveRange(b, b + header.size());
}

DataReceiver& ArchiveWriter::BeginFileEntry(UStringRef<UTF8> name, TimePoint time, std::uint64_t size) {
  if (size >= limit_) throw ArchiveWriterFileTooBigError();
  if (name.IsEmpty()) throw ArchiveWriterError();
  WriteHeader(name, time, size);
  return content_;
}

void ArchiveWriter::AddDirectory(UStringRef<UTF8> name, TimePoint time) {
  if (name.IsEmpty()) throw ArchiveWriterError();
  std::string withSlash(AsStringView(name));
  withSlash += '/';
  WriteHeader(MakeRef(withSlash), time, 0);
}

void ArchiveWriter::AddFile(const FileLocation& location, UStringRef<UTF8> name, TimePoint time) {
  // A site's archive adds tens of thousands of files: the open file answers
  // what it is and its size with one fstat. Only an open that fails looks at
  // the name, so what is not there, a dangling link and a folder that cannot
  // be read fail or are added as before.
  UnixPlatform::FileReadingPath file;
  struct stat opened{};
  try {
    file.Open(location, false);
  } catch (...) {
    FileStats stats;
    FileStats::Query(stats, location);
    stats.GetKind();  // FileItemError when nothing is there
    if (stats.RawKind() != FileStats::kDanglingLink && stats.IsDirectory()) {
      AddDirectory(name, time);
      return;
    }
    throw;
  }
  // A mode of 0 is neither a directory nor a regular file, so a failed fstat leads to the reader's
  // own GetSize below.
  if (::fstat(file.Descriptor(), &opened) != 0) opened.st_mode = 0;
  if (S_ISDIR(opened.st_mode)) {
    AddDirectory(name, time);
    return;
  }
  // An empty or special file is measured as the reader measures it.
  const std::uint64_t size = S_ISREG(opened.st_mode) && opened.st_size > 0
                                 ? static_cast<std::uint64_t>(opened.st_size)
                                 : file.GetSize();
  DataReceiver& content = BeginFileEntry(name, time, size);
  // Exactly the announced size goes into the stream: a file that grows is
  // cut at it, one that shrinks cannot complete its entry.
  FileReader reader(file, 0);
  std::uint64_t left = size;
  std::uint8_t buffer[65536];
  while (left > 0) {
    // The cursor is cut to what is left of the announced size: of 70000 bytes, the first read may
    // take 65536 and the next at most 4464.
    ByteCursor cursor(buffer, buffer + std::min<std::uint64_t>(left, sizeof buffer));
    reader.Read(cursor);
    const std::uint64_t got = static_cast<std::uint64_t>(cursor.current - buffer);
    if (got == 0) throw ArchiveWriterError();
    content.ReceiveRange(buffer, cursor.current);
    left -= got;
  }
}

void ArchiveWriter::AddFile(const FilesReadAhead::File& file, UStringRef<UTF8> name, TimePoint time) {
  if (!file.read) {
    AddFile(file.location, name, time);
    return;
  }
  const std::uint8_t* content = file.content.data();
  BeginFileEntry(name, time, file.content.size()).ReceiveRange(content, content + file.content.size());
}

void ArchiveWriter::Finish() {
  const std::uint8_t end[2] = {'_', 0};
  stream_->ReceiveRange(end, end + 2);
  stream_->End();
}

// ---- reading ----

std::uint8_t ArchiveReader::Byte() {
  std::uint8_t b;
  stream_->ReadExactly(&b, &b + 1);
  return b;
}

// Reads past what the caller left of the current content, so that the next byte is a marker. After
// a complete ReadContent, remaining_ is 0 and nothing is read.
void ArchiveReader::Skip() {
  std::uint8_t buffer[4096];
  while (remaining_ > 0) {
    const std::uint64_t n = std::min<std::uint64_t>(remaining_, sizeof buffer);
    stream_->ReadExactly(buffer, buffer + n);
    remaining_ -= n;
  }
}

bool ArchiveReader::Next(ArchiveEntry& entry) {
  Skip();
  std::uint8_t marker = Byte();
  entry.utf8Name = marker == '2';
  if (entry.utf8Name) marker = Byte();
  if (marker != '_' && marker != '1') throw ArchiveFormatError();
  const std::uint8_t nameLength = Byte();
  // Even an empty name would be stored as 1, so 0 is free to mean the end, and it is accepted only
  // after '_'.
  if (nameLength == 0) {
    if (marker != '_') throw ArchiveFormatError();
    return false;
  }
  std::uint8_t text[256];
  stream_->ReadExactly(text, text + nameLength - 1);
  entry.name.assign(reinterpret_cast<const char*>(text), nameLength - 1u);
  if (Byte() != 0) throw ArchiveFormatError();
  const std::uint8_t timeLength = Byte();
  stream_->ReadExactly(text, text + timeLength);
  entry.timeText.assign(reinterpret_cast<const char*>(text), timeLength);
  const int width = marker == '1' ? 8 : 4;
  std::uint8_t size[8];
  stream_->ReadExactly(size, size + width);
  entry.size = 0;
  // Builds the value from the highest byte down: E8 03 00 00 gives 0, 0, 3 and then 0x3E8, which
  // is 1000.
  for (int i = width - 1; i >= 0; --i) entry.size = entry.size << 8 | size[i];
  remaining_ = entry.size;
  return true;
}

void ArchiveReader::ReadContent(DataReceiver& receiver) {
  receiver.Begin();
  std::uint8_t buffer[65536];
  while (remaining_ > 0) {
    const std::uint64_t n = std::min<std::uint64_t>(remaining_, sizeof buffer);
    stream_->ReadExactly(buffer, buffer + n);
    receiver.ReceiveRange(buffer, buffer + n);
    remaining_ -= n;
  }
  receiver.End();
}

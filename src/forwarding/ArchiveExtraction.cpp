/*
 * Unpacks an archive, read as a stream, below a destination directory. The first eight bytes
 * decide whether the input is expanded on the way or read as it is; either way the same loop takes
 * one record after another: kind, name, time, size, content. A name is split into checked
 * components before the file system is touched for it. Nothing is rolled back: entries unpacked
 * before an error stay on disk.
 */
#include "forwarding/ArchiveExtraction.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "encoding/DateTime.h"
#include "forwarding/ReportStorage.h"
#include "foundation/LocaleText.h"
#include "foundation/SectionReaders.h"
#include "platform/FileErrors.h"
#include "platform/FileReaders.h"
#include "platform/FileStats.h"
#include "sites/CompressedFiles.h"

namespace {

constexpr std::uint8_t kCompressedMarker[8] = {'#', '#', 'S', 'C', '0', '0', '1', 0};

std::uint8_t ReadByte(DataReader& reader) {
  std::uint8_t byte;
  reader.ReadExactly(&byte, &byte + 1);
  return byte;
}

std::size_t ReadUpTo(DataReader& reader, std::uint8_t* out, std::size_t n) {
  ByteCursor cursor(out, out + n);
  while (!cursor.IsFull() && reader.HasData()) reader.Read(cursor);
  return static_cast<std::size_t>(cursor.Used());
}

// The name's components below the destination: "\" is a separator too,
// "." and empty components are dropped, anything that climbs is refused.
std::vector<std::string> SplitEntryName(const std::string& name) {
  if (name.empty() || name[0] == '/') throw ArchiveEntryNameRefused();
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes name.size(), so a trailing slash yields one last empty part, which is
  // dropped: "a//b/" gives "a" and "b".
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part == "..") throw ArchiveEntryNameRefused();
    if (!part.empty() && part != ".") {
      if (part.find('\0') != std::string::npos) throw ArchiveEntryNameRefused();
      parts.push_back(part);
    }
    start = end + 1;
  }
  // A name such as "./" passes the checks above yet leaves no component; refusing it keeps
  // parts.size() - 1 and parts.back() valid in ExtractEntries.
  if (parts.empty()) throw ArchiveEntryNameRefused();
  return parts;
}

// Walks down from the destination; a component that exists must be a real
// directory (a link planted in the destination is not followed). Missing
// directories are made when asked, else the walk stops there.
std::string DescendSafely(const std::string& destination, const std::vector<std::string>& parts, std::size_t count,
                          bool create) {
  std::string path = destination;
  for (std::size_t i = 0; i < count; ++i) {
    path += "/" + parts[i];
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
      if (!S_ISDIR(status.st_mode)) throw FileFoundError(FileLocation(MakeRef(path)), ENOTDIR);
      continue;
    }
    if (errno != ENOENT) FileIOError::FromErrno(FileLocation(MakeRef(path)), errno);
    if (!create) FileIOError::FromErrno(FileLocation(MakeRef(path)), ENOENT);
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) FileIOError::FromErrno(FileLocation(MakeRef(path)), errno);
  }
  return path;
}

// A leading '2' only marks the name as UTF-8; the real kind byte follows it. Kind '1' carries an
// eight-byte size, '_' a four-byte one. A name length of zero ends the archive, and whatever
// follows is not read.
void ExtractEntries(DataReader& input, const std::string& destination) {
  for (;;) {
    std::uint8_t kind = ReadByte(input);
    bool utf8 = false;
    if (kind == '2') {
      utf8 = true;
      kind = ReadByte(input);
    }
    if (kind != '1' && kind != '_') throw FormatError();
    const std::uint8_t nameLength = ReadByte(input);
    if (nameLength == 0) return;
    std::string name(nameLength, '\0');
    input.ReadExactly(reinterpret_cast<std::uint8_t*>(name.data()),
                      reinterpret_cast<std::uint8_t*>(name.data()) + nameLength);
    // The stored length may count a closing zero; one is dropped here, and SplitEntryName refuses
    // a zero left inside a component.
    if (name.back() == '\0') name.pop_back();
    const std::uint8_t timeLength = ReadByte(input);
    if (timeLength == 0) throw FormatError();
    std::string timeText(timeLength, '\0');
    input.ReadExactly(reinterpret_cast<std::uint8_t*>(timeText.data()),
                      reinterpret_cast<std::uint8_t*>(timeText.data()) + timeLength);
    std::uint8_t sizeBytes[8] = {};
    const int sizeLength = kind == '1' ? 8 : 4;
    input.ReadExactly(sizeBytes, sizeBytes + sizeLength);
    // The size is stored lowest byte first, so the loop starts at the last byte: 34 12 00 00 in
    // hex becomes 0x1234.
    std::uint64_t size = 0;
    for (int i = sizeLength - 1; i >= 0; --i) size = (size << 8) | sizeBytes[i];

    // Converted before backslashes are replaced: in some multi-byte local encodings a byte equal
    // to a backslash is the second half of another character, which never happens in UTF-8.
    if (!utf8) name = std::string(AsStringView(Local8BitToUTF8(MakeRef<Local8Bit>(name)).Ref()));
    for (char& c : name)
      if (c == '\\') c = '/';
    // An empty name names nothing to write: the archive is refused.
    if (name.empty()) throw ArchiveEntryNameRefused();
    const bool directory = name.back() == '/';
    const std::vector<std::string> parts = SplitEntryName(name);

    if (directory) {
      if (size != 0) throw FormatError();
      DescendSafely(destination, parts, parts.size(), true);
      continue;
    }
    // Parents are not created for files: a directory's own record must come before the files in
    // it, unless the directory already exists.
    const std::string parent = DescendSafely(destination, parts, parts.size() - 1, false);
    const std::string path = parent + "/" + parts.back();
    const FileLocation location(MakeRef(path));
    // O_NOFOLLOW: a link planted where the file goes fails the open.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) FileIOError::FromErrno(location, errno);
    struct Closer {
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
      int fd;
    } closer{fd};
    SectionReader content(input, size);
    std::uint8_t buffer[8192];
    std::uint64_t left = size;
    while (left > 0) {
      const std::size_t chunk = left < sizeof buffer ? static_cast<std::size_t>(left) : sizeof buffer;
      content.ReadExactly(buffer, buffer + chunk);
      std::size_t written = 0;
      while (written < chunk) {
        const ssize_t n = ::write(fd, buffer + written, chunk - written);
        if (n < 0) {
          if (errno == EINTR) continue;
          FileIOError::FromErrno(location, errno);
        }
        written += static_cast<std::size_t>(n);
      }
      left -= chunk;
    }
    ::close(fd);
    // Keeps Closer from closing the same number a second time, when it may already belong to
    // another open file.
    closer.fd = -1;
    // Done after the last write, because writing would move the modification time again.
    try {
      const TimePoint time = DateTime::Parse(MakeRef(timeText)).ToTimePoint();
      FileStats stats(location);
      FileStats::SetModificationTime(stats, time);
    } catch (...) {
      // A time that does not parse or cannot be set keeps the writing time.
    }
  }
}

}  // namespace

// The bytes read to find the marker are pushed back, so both paths see the input from its first
// byte. byteLimit goes to the expanding reader only; the plain path does not use it.
void ExtractArchive(DataReader& reader, const FileLocation& destination, std::uint64_t byteLimit) {
  PushBackDataReader input(reader);
  std::uint8_t head[8];
  const std::size_t got = ReadUpTo(input, head, 8);
  input.PushBack(head, head + got);
  const std::string base(AsStringView(destination.Text().Ref()));
  if (got == 8 && std::memcmp(head, kCompressedMarker, 8) == 0) {
    CompressedFileReader expanded(input);
    expanded.SetUntrustedByteLimit(byteLimit);
    ExtractEntries(expanded, base);
    return;
  }
  ExtractEntries(input, base);
}

void ExtractArchiveFile(const FileLocation& archive, const FileLocation& destination, std::uint64_t byteLimit) {
  UnixPlatform::FileReadingPath path(archive);
  FileReader reader(path, 0);
  ExtractArchive(reader, destination, byteLimit);
}

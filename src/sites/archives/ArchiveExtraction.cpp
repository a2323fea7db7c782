#include "sites/archives/ArchiveExtraction.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "encoding/DateTime.h"
#include "foundation/text/LocaleText.h"
#include "foundation/streams/SectionReaders.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileReaders.h"
#include "platform/files/FileStats.h"
#include "sites/archives/Archives.h"
#include "sites/archives/CompressedFiles.h"

namespace {

constexpr std::uint8_t kExtractionCompressedMarker[8] = {'#', '#', 'S', 'C', '0', '0', '1', 0};

std::size_t ExtractionReadUpTo(DataReader& reader, std::uint8_t* out, std::size_t n) {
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
  if (parts.empty()) throw ArchiveEntryNameRefused();
  return parts;
}

// Walks down from the destination, making the directories that are missing:
// an archive need not name a file's directories before the file ("dir/file"
// with no "dir/" entry). A component that is there must be a real directory;
// a link planted in the destination is never followed. mkdir comes first, as
// it never follows a link at its own name.
std::string DescendSafely(const std::string& destination, const std::vector<std::string>& parts, std::size_t count) {
  std::string path = destination;
  for (std::size_t i = 0; i < count; ++i) {
    path += "/" + parts[i];
    if (::mkdir(path.c_str(), 0777) == 0) continue;
    if (errno != EEXIST) FileIOError::FromErrno(FileLocation(MakeRef(path)), errno);
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) FileIOError::FromErrno(FileLocation(MakeRef(path)), errno);
    if (!S_ISDIR(status.st_mode)) throw FileFoundError(FileLocation(MakeRef(path)), ENOTDIR);
  }
  return path;
}

// Writes an entry's content into a descriptor opened for it.
class DescriptorSink : public DataReceiver {
 public:
  DescriptorSink(int fd, const FileLocation& location) : fd_(fd), location_(location) {}
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override {
    while (begin < end) {
      const ssize_t n = ::write(fd_, begin, static_cast<std::size_t>(end - begin));
      if (n < 0) {
        if (errno == EINTR) continue;
        FileIOError::FromErrno(location_, errno);
      }
      begin += n;
    }
  }

 private:
  int fd_;
  const FileLocation& location_;
};

void ExtractEntries(DataReader& input, const std::string& destination) {
  ArchiveReader reader(input);
  ArchiveEntry entry;
  while (reader.Next(entry)) {
    // A time is required here, though the stream format lets it be empty.
    if (entry.timeText.empty()) throw FormatError();
    std::string name = entry.name;
    if (!entry.utf8Name) name = std::string(AsStringView(Local8BitToUTF8(MakeRef<Local8Bit>(name)).Ref()));
    for (char& c : name)
      if (c == '\\') c = '/';
    // An empty name names nothing to write: the archive is refused.
    if (name.empty()) throw ArchiveEntryNameRefused();
    const bool directory = name.back() == '/';
    const std::vector<std::string> parts = SplitEntryName(name);

    if (directory) {
      if (entry.size != 0) throw FormatError();
      DescendSafely(destination, parts, parts.size());
      continue;
    }
    const std::string parent = DescendSafely(destination, parts, parts.size() - 1);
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
    DescriptorSink sink(fd, location);
    reader.ReadContent(sink);
    ::close(fd);
    closer.fd = -1;
    try {
      const TimePoint time = DateTime::Parse(MakeRef(entry.timeText)).ToTimePoint();
      FileStats stats(location);
      FileStats::SetModificationTime(stats, time);
    } catch (...) {
      // A time that does not parse or cannot be set keeps the writing time.
    }
  }
}

}  // namespace

void ExtractArchive(DataReader& reader, const FileLocation& destination, std::uint64_t byteLimit) {
  PushBackDataReader input(reader);
  std::uint8_t head[8];
  const std::size_t got = ExtractionReadUpTo(input, head, 8);
  input.PushBack(head, head + got);
  const std::string base(AsStringView(destination.Text().Ref()));
  if (got == 8 && std::memcmp(head, kExtractionCompressedMarker, 8) == 0) {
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

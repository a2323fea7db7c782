#include "platform/WholeFiles.h"

#include <cstring>

namespace {

struct ByteOrderMark {
  const char* encoding;
  std::uint8_t bytes[4];
  std::uint64_t length;
};

// In the order they are tested: a longer mark before the shorter one that
// begins it.
constexpr ByteOrderMark kMarks[] = {
    {"UTF-8", {0xEF, 0xBB, 0xBF, 0}, 3},    {"UTF-32LE", {0xFF, 0xFE, 0x00, 0x00}, 4},
    {"UTF-32BE", {0x00, 0x00, 0xFE, 0xFF}, 4}, {"UTF-16LE", {0xFF, 0xFE, 0, 0}, 2},
    {"UTF-16BE", {0xFE, 0xFF, 0, 0}, 2},
};

}  // namespace

UStringRef<IANANamedTextEncoding> DetectByteOrderMark(ByteRange bytes, const IANANamedTextEncoding& defaultEncoding) {
  const std::uint64_t n = bytes.Length();
  for (const ByteOrderMark& mark : kMarks) {
    if (n >= mark.length && std::memcmp(bytes.begin, mark.bytes, mark.length) == 0) {
      return UStringRef<IANANamedTextEncoding>(IANANamedTextEncoding(mark.encoding), bytes.begin + mark.length,
                                               bytes.end);
    }
  }
  return UStringRef<IANANamedTextEncoding>(defaultEncoding, bytes.begin, bytes.begin + n);
}

void WriteToWritingPath(ByteRange bytes, UnixPlatform::FileWritingPath& path) {
  FileWriter writer(path, 0);
  writer.Receive(bytes.begin, bytes.begin + bytes.Length());
  path.Close();
}

void WriteWholeFile(ByteRange bytes, const FileLocation& location) {
  // The path's destructor releases the descriptor when the write fails.
  UnixPlatform::FileWritingPath path;
  path.OpenTruncatedLocation(location);
  WriteToWritingPath(bytes, path);
}

void WriteToFile(ByteRange bytes, const FileLocation& location) { WriteWholeFile(bytes, location); }

void WriteStringToFile(const std::string& bytes, const FileLocation& location) {
  WriteWholeFile(ByteRange(std::string_view(bytes)), location);
}

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/files/FileErrors.h"
#include "platform/files/FileReaders.h"
#include "platform/files/FilesReadAhead.h"
#include "sites/archives/Archives.h"
#include "support/TestSupport.h"

namespace {

constexpr TimePoint Noon = 1796731200LL * 1000000;  // Tue, 08 Dec 2026 12:00:00 +0000

std::string Plain(const std::function<void(ArchiveWriter&)>& fill) {
  std::string out;
  StringReceiver sink(&out);
  ArchiveWriter writer(sink, true, false);
  fill(writer);
  writer.Finish();
  return out;
}

TEST(Archives, EntryLayout) {
  const std::string time = std::string(AsStringView(DateTime::FromTimePoint(Noon, 0, 0).ToText().Text()));
  const std::string archive = Plain([](ArchiveWriter& w) { w.BeginFileEntry(MakeRef("a"), Noon, 3).ReceiveAll("abc"); });
  std::string expected = std::string("_\x02" "a", 3) + '\0' + static_cast<char>(time.size()) + time +
                         std::string("\x03\0\0\0", 4) + "abc" + std::string("_\0", 2);
  EXPECT_EQ(archive, expected);
  EXPECT_EQ(Plain([](ArchiveWriter&) {}), std::string("_\0", 2));
  EXPECT_EQ(Plain([](ArchiveWriter& w) { w.AddDirectory(MakeRef("\xC3\xA9"), Noon); }).substr(0, 3), "2_\x04");

  const std::string n254(254, 'n'), n255(255, 'n'), n253(253, 'n');
  Plain([&](ArchiveWriter& w) { w.BeginFileEntry(MakeRef(n254), Noon, 0); });
  Plain([&](ArchiveWriter& w) { w.AddDirectory(MakeRef(n253), Noon); });
  EXPECT_THROW(Plain([&](ArchiveWriter& w) { w.BeginFileEntry(MakeRef(n255), Noon, 0); }), ArchiveWriterError);
  EXPECT_THROW(Plain([&](ArchiveWriter& w) { w.AddDirectory(MakeRef(n254), Noon); }), ArchiveWriterError);
  EXPECT_THROW(Plain([&](ArchiveWriter& w) { w.BeginFileEntry(MakeRef(""), Noon, 0); }), ArchiveWriterError);
  EXPECT_THROW(Plain([&](ArchiveWriter& w) { w.BeginFileEntry(MakeRef("big"), Noon, 0xFFFFFFFFull); }),
               ArchiveWriterFileTooBigError);
  std::string large;
  StringReceiver sink(&large);
  ArchiveWriter wide(sink, true, true);
  wide.BeginFileEntry(MakeRef("x"), Noon, 5000000000ull);
  EXPECT_EQ(large[0], '1');
  EXPECT_EQ(large.substr(large.size() - 8), std::string("\x00\xF2\x05\x2A\x01\x00\x00\x00", 8));
}

TEST(Archives, CompressedArchiveReadsBackEntryForEntry) {
  testsupport::ScratchDirectory scratch;
  ::mkdir((scratch / "dir").c_str(), 0755);
  std::string big;
  for (int i = 0; i < 300000; ++i) big += static_cast<char>(i * 31 % 256);
  testsupport::WriteFileBytes(scratch / "big.bin", big);
  testsupport::WriteFileBytes(scratch / "empty", "");
  // A link to a folder is a folder entry; a dangling one is a file that
  // cannot be read, like a missing one.
  ASSERT_EQ(::symlink((scratch / "dir").c_str(), (scratch / "linked").c_str()), 0);
  ASSERT_EQ(::symlink((scratch / "gone").c_str(), (scratch / "dangling").c_str()), 0);
  const FileLocation archive(MakeRef(scratch / "site.archive"));
  {
    UnixPlatform::FileWritingPath file(archive, UnixPlatform::FileWritingPath::kTruncate);
    ArchiveWriter writer(file, false, false);
    writer.AddFile(FileLocation(MakeRef(scratch / "big.bin")), MakeRef("files/big.bin"), Noon);
    writer.AddFile(FileLocation(MakeRef(scratch / "dir")), MakeRef("dir"), Noon);
    writer.AddFile(FileLocation(MakeRef(scratch / "empty")), MakeRef("empty"), Noon);
    writer.BeginFileEntry(MakeRef("made"), Noon, 4).ReceiveAll("made");
    EXPECT_THROW(writer.AddFile(FileLocation(MakeRef(scratch / "missing")), MakeRef("m"), Noon), FileIOError);
    EXPECT_THROW(writer.AddFile(FileLocation(MakeRef(scratch / "dangling")), MakeRef("d"), Noon), FileIOError);
    writer.AddFile(FileLocation(MakeRef(scratch / "linked")), MakeRef("linked"), Noon);
    writer.Finish();
  }
  UnixPlatform::FileReadingPath file(archive);
  CompressedFileReader packed(file);
  ArchiveReader reader(packed);
  struct Seen {
    std::string name;
    std::string content;
  };
  std::vector<Seen> seen;
  ArchiveEntry entry;
  while (reader.Next(entry)) {
    std::string content;
    StringReceiver sink(&content);
    reader.ReadContent(sink);
    EXPECT_EQ(entry.timeText, "Tue, 08 Dec 2026 12:00:00 +0000");
    seen.push_back({entry.name, content});
  }
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].name, "files/big.bin");
  EXPECT_EQ(seen[0].content, big);
  EXPECT_EQ(seen[1].name, "dir/");
  EXPECT_EQ(seen[2].name, "empty");
  EXPECT_EQ(seen[3].content, "made");
  EXPECT_EQ(seen[4].name, "linked/");
}

// ---- files read ahead of the writer ----

// What writing a list of files produced: the stream up to its end or up to
// the first failure, and that failure's type and message.
struct Written {
  std::string plain;
  std::string packed;
  std::string failure;
};

std::string Describe(const std::exception& e) { return std::string(typeid(e).name()) + ": " + e.what(); }

// Entry i of a list is named after the file's place below the scratch
// folder, so an entry that took another file's content shows in the bytes.
std::string EntryName(const std::string& root, const std::string& path) {
  return path.rfind(root, 0) == 0 ? path.substr(root.size() + 1) : "outside";
}

// Writes a list twice, uncompressed and compressed; `add` adds its files.
template <class Add>
Written Write(const Add& add) {
  Written written;
  for (const bool plain : {true, false}) {
    std::string& out = plain ? written.plain : written.packed;
    StringReceiver sink(&out);
    ArchiveWriter writer(sink, plain, false);
    writer.SetEffort(CompressedFileWriter::Effort::Fast);
    try {
      add(writer);
      writer.Finish();
    } catch (const std::exception& e) {
      written.failure = Describe(e);
    }
  }
  return written;
}

Written OneByOne(const std::string& root, const std::vector<std::string>& paths) {
  return Write([&](ArchiveWriter& writer) {
    for (const std::string& path : paths) writer.AddFile(FileLocation(MakeRef(path)), MakeRef(EntryName(root, path)), Noon);
  });
}

Written ReadAhead(const std::string& root, const std::vector<std::string>& paths, const FilesReadAhead::Window& window) {
  return Write([&](ArchiveWriter& writer) {
    FilesReadAhead files(paths.size(), [&](std::size_t i) { return FileLocation(MakeRef(paths[i])); }, window);
    for (const std::string& path : paths) writer.AddFile(files.Take(), MakeRef(EntryName(root, path)), Noon);
  });
}

// Windows far smaller than the relay's, so a short list wraps the ring of
// files many times, fills the byte window, and has files beyond the largest
// that is read ahead.
const FilesReadAhead::Window SmallWindows[] = {
    {4, 8192, 16384, 3},    // a few files, a few KiB
    {1, 1, 16384, 2},       // one file at a time
    {64, 1 << 20, 16384, 0},  // no thread: the writer's own reads
    {3, 100000, 300000, 5},   // every file read ahead
};

// Content that differs from file to file and from offset to offset, so a
// file handed to the wrong entry, or cut, or shifted, changes the bytes.
std::string Pattern(std::size_t size, std::size_t seed) {
  std::string bytes(size, '\0');
  for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>((k * 131 + seed * 7919 + k / 251) % 256);
  return bytes;
}

TEST(ArchiveReadAhead, WritesTheSameEntriesAsFileByFile) {
  testsupport::ScratchDirectory scratch;
  const std::string root = scratch.Path();
  std::filesystem::create_directories(root + "/sub/deep");
  // Empty, tiny, the byte window's size and across it, the largest read
  // ahead and one byte over, larger than the writer's own read buffer, and
  // enough small ones in sub-folders to go round the ring.
  const std::size_t sizes[] = {0, 1, 1747, 8191, 8192, 9000, 16384, 16385, 70000, 200000, 0, 3};
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    paths.push_back(root + (i % 3 == 1 ? "/sub/f" : "/f") + std::to_string(i));
    testsupport::WriteFileBytes(paths.back(), Pattern(sizes[i], i));
  }
  for (std::size_t i = 0; i < 40; ++i) {
    paths.push_back(root + (i % 2 ? "/sub/deep/s" : "/s") + std::to_string(i));
    testsupport::WriteFileBytes(paths.back(), Pattern(1000 + i * 97, 100 + i));
  }
  const Written expected = OneByOne(root, paths);
  ASSERT_EQ(expected.failure, "");
  for (const FilesReadAhead::Window& window : SmallWindows) {
    SCOPED_TRACE(std::to_string(window.files) + " files, " + std::to_string(window.bytes) + " bytes, " +
                 std::to_string(window.threads) + " threads");
    const Written got = ReadAhead(root, paths, window);
    EXPECT_EQ(got.failure, "");
    EXPECT_TRUE(got.plain == expected.plain) << "the uncompressed stream differs";
    EXPECT_TRUE(got.packed == expected.packed) << "the compressed stream differs";
  }
}

// Each failure AddFile raises, and each entry it writes for what is not a
// plain file, comes at the file's own turn: every file before it is in the
// stream, none after it, and the failure is the same type and message.
TEST(ArchiveReadAhead, FailsAtTheSameFileAsFileByFile) {
  testsupport::ScratchDirectory scratch;
  const std::string root = scratch.Path();
  ::mkdir((root + "/dir").c_str(), 0755);
  ASSERT_EQ(::symlink((root + "/dir").c_str(), (root + "/linked").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/gone").c_str(), (root + "/dangling").c_str()), 0);
  // The kernel's files say 4096 bytes and hold a few: to a reader a file
  // that shrank after it was measured. Proc's say 0 and hold some.
  const std::string shortFile = "/sys/devices/system/cpu/online";
  const bool haveShort = ::access(shortFile.c_str(), R_OK) == 0;
  struct Case {
    const char* what;
    std::string path;
    const char* failure;  // part of the failure's message; "" for none
  };
  const Case cases[] = {
      {"a missing file", root + "/missing", "FileItemError"},
      {"a dangling link", root + "/dangling", "FileNotFoundError"},
      {"a folder", root + "/dir", ""},
      {"a link to a folder", root + "/linked", ""},
      {"a file of unknown size", "/proc/version", "ArchiveWriterFileTooBigError"},
      {"a file shorter than its size", shortFile, "ArchiveWriterError"},
  };
  for (const Case& c : cases) {
    if (c.path == shortFile && !haveShort) continue;
    // At the start, in the middle of the first window, past several
    // windows, and last; with a second failure later that must not win.
    for (const std::size_t at : {std::size_t{0}, std::size_t{2}, std::size_t{23}, std::size_t{30}}) {
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(at));
      std::vector<std::string> paths;
      for (std::size_t i = 0; i < 31; ++i) {
        if (i == at) {
          paths.push_back(c.path);
          continue;
        }
        paths.push_back(root + "/f" + std::to_string(i));
        testsupport::WriteFileBytes(paths.back(), Pattern(500 + i * 300, i));
      }
      if (at < 20) paths[27] = root + "/missing-later";
      const Written expected = OneByOne(root, paths);
      if (*c.failure != '\0') {
        EXPECT_NE(expected.failure.find(c.failure), std::string::npos) << expected.failure;
      } else if (at >= 20) {
        EXPECT_EQ(expected.failure, "");
      }
      for (const FilesReadAhead::Window& window : SmallWindows) {
        SCOPED_TRACE(std::to_string(window.files) + " files, " + std::to_string(window.threads) + " threads");
        const Written got = ReadAhead(root, paths, window);
        EXPECT_EQ(got.failure, expected.failure);
        EXPECT_TRUE(got.plain == expected.plain) << "the uncompressed stream differs";
      }
    }
  }
}

}  // namespace

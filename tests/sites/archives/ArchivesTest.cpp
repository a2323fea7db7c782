#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/files/FileErrors.h"
#include "platform/files/FileReaders.h"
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

}  // namespace

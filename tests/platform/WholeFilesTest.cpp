#include "platform/WholeFiles.h"

#include <gtest/gtest.h>

#include <string>

#include "FileTestHelpers.h"
#include "platform/FileErrors.h"
#include "platform/FileOperations.h"
#include "support/TestSupport.h"

namespace {

using filetest::Loc;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

TEST(ByteOrderMarkTest, MarkNamesTheEncodingAndIsSkipped) {
  struct Case {
    std::string bytes;
    const char* encoding;
    std::string rest;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBFtext", "UTF-8", "text"},
      {std::string("\xFF\xFE\x00\x00\x41\x00\x00\x00", 8), "UTF-32LE", std::string("\x41\x00\x00\x00", 4)},
      {std::string("\x00\x00\xFE\xFF\x00\x00\x00\x41", 8), "UTF-32BE", std::string("\x00\x00\x00\x41", 4)},
      {std::string("\xFF\xFE\x41\x00", 4), "UTF-16LE", std::string("\x41\x00", 2)},
      {"\xFE\xFF", "UTF-16BE", ""},
      // Too short for its mark, or no mark at all: the default, bytes untouched.
      {"\xEF\xBB", "latin1", "\xEF\xBB"},
      {std::string("\x00\x00\xFE", 3), "latin1", std::string("\x00\x00\xFE", 3)},
      {"plain", "latin1", "plain"},
      {"", "latin1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    const UStringRef<IANANamedTextEncoding> r =
        DetectByteOrderMark(ByteRange(std::string_view(c.bytes)), IANANamedTextEncoding("latin1"));
    EXPECT_EQ(std::string(AsStringView(r.TextEncoding().Name())), c.encoding);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.Begin()), r.Length()), c.rest);
  }
}

TEST(WholeFilesTest, WritesReplaceTheContentWithTheBytesAsTheyAre) {
  testsupport::ScratchDirectory dir;
  WriteFileBytes(dir / "f", "a much longer old content");
  const std::string bytes("\xFF\xFE\x00text", 7);
  WriteStringToFile(bytes, Loc(dir / "f"));
  EXPECT_EQ(ReadFileBytes(dir / "f"), bytes);

  WriteWholeFile(ByteRange(), Loc(dir / "f"));
  EXPECT_EQ(ReadFileBytes(dir / "f"), "");
  WriteToFile(ByteRange(std::string_view("new")), Loc(dir / "created"));
  EXPECT_EQ(ReadFileBytes(dir / "created"), "new");

  CreateDirectory(Loc(dir / "sub"));
  EXPECT_THROW(WriteWholeFile(ByteRange(std::string_view("x")), Loc(dir / "sub")), FileIOError);
  EXPECT_THROW(WriteWholeFile(ByteRange(std::string_view("x")), Loc(dir / "missing/f")), FileIOError);
}

}  // namespace

/*
 * Checks that a whole file is read into UTF-8, with a byte-order mark taking precedence over the
 * default encoding, and that malformed input fails instead of being patched. The fixture's Read
 * writes the bytes to a scratch file and returns the decoded text. A separate test checks the path
 * of a daily log.
 */
#include "encoding/TextFiles.h"

#include <gtest/gtest.h>

#include <string>

#include "encoding/DateStampNames.h"
#include "encoding/ICUResult.h"
#include "platform/files/FileErrors.h"
#include "support/TestSupport.h"

namespace {

using testsupport::WriteFileBytes;

// Works for ASCII only, since the high byte is always zero: "ab" becomes 61 00 62 00.
std::string Utf16LE(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

class TextFilesTest : public ::testing::Test {
 protected:
  std::string Read(const std::string& bytes, const char* defaultEncoding) {
    WriteFileBytes(dir / "f", bytes);
    const CopiedUString<UTF8> text =
        ReadTextFile(FileLocation(MakeRef(dir / "f")), IANANamedTextEncoding(defaultEncoding));
    return std::string(AsStringView(text.Ref()));
  }

  testsupport::ScratchDirectory dir;
};

TEST_F(TextFilesTest, EncodingFromTheMarkOrTheDefault) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* defaultEncoding;
    std::string text;
  };
  // The UTF-32LE mark begins with the UTF-16LE one, so the longer must win, or the second case
  // would decode to NUL, "A", NUL. Lengths are given wherever the bytes contain zeros.
  const Case cases[] = {
      {"UTF-16LE mark", std::string("\xFF\xFE\x41\x00", 4), "UTF-8", "A"},
      {"UTF-32LE mark", std::string("\xFF\xFE\x00\x00\x41\x00\x00\x00", 8), "UTF-8", "A"},
      {"UTF-32BE mark", std::string("\x00\x00\xFE\xFF\x00\x00\x00\xE9", 8), "UTF-8", "\xC3\xA9"},
      {"UTF-16BE mark", std::string("\xFE\xFF\x00\x41\xD8\x3D\xDE\x00", 8), "UTF-8", "A\xF0\x9F\x98\x80"},
      {"UTF-8 mark", "\xEF\xBB\xBFtext \xC3\xA9", "iso-8859-1", "text \xC3\xA9"},
      {"UTF-8 default", "text \xC3\xA9", "UTF-8", "text \xC3\xA9"},
      {"Latin-1 default", "\xE9", "iso-8859-1", "\xC3\xA9"},
      {"empty file", "", "UTF-8", ""},
      {"only a mark", "\xEF\xBB\xBF", "UTF-8", ""},
      // An unmapped but well-formed character becomes U+FFFD.
      {"unmapped", "a\xD1", "iso-8859-8", "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.bytes, c.defaultEncoding), c.text);
  }
}

TEST_F(TextFilesTest, FilesLargerThanOneReadAreWhole) {
  std::string text;
  // The letters repeat every 26 characters, so a block lost, doubled or moved between reads shows
  // up in the comparison.
  for (int i = 0; i < 40000; ++i) text += static_cast<char>('a' + i % 26);
  // 80,002 bytes: the reads split the text inside a character.
  EXPECT_EQ(Read("\xFF\xFE" + Utf16LE(text), "UTF-8"), text);
}

TEST_F(TextFilesTest, MalformedBytesAndUnknownEncodingsFail) {
  EXPECT_THROW(Read("\xE9", "us-ascii"), CharacterSetResult);
  // C3 announces a second byte that never comes, so the end of the file must count as an error
  // too.
  EXPECT_THROW(Read("ab\xC3", "UTF-8"), CharacterSetResult);
  EXPECT_THROW(Read("\xEF\xBB\xBF\xC0\xAF", "iso-8859-1"), CharacterSetResult);  // overlong '/' after a UTF-8 mark
  // 00 D8 is the unit 0xD800 in little-endian order.
  EXPECT_THROW(Read(std::string("\xFF\xFE\x00\xD8", 4), "UTF-8"), CharacterSetResult);  // lone surrogate
  try {
    Read("x", "no-such-charset");
    ADD_FAILURE() << "no exception";
  } catch (const ICUResult& e) {
    EXPECT_EQ(e.function, "ucnv_open");
  }
  EXPECT_THROW(ReadTextFile(FileLocation(MakeRef(dir / "missing")), IANANamedTextEncoding("UTF-8")),
               FileNotFoundError);
}

TEST(DateStampNamesTest, DailyLogOfACalendarDate) {
  // The storage location is process-wide state: it is released before "/S" is set, and again at
  // the end so that later tests do not inherit it.
  ReleaseWellKnownLocations();
  SetStorageLocation(FileLocation(MakeRef("/S")));
  // Date takes day, month, year, so 5, 3, 2024 is 5 March and the file name puts the year first,
  // zero-padded.
  EXPECT_EQ(std::string(AsStringView(DailyLogLocation(Date(5, 3, 2024)).Text())),
            "/S/__VLTData/__Global/Logs/20240305.log");
  ReleaseWellKnownLocations();
}

}  // namespace

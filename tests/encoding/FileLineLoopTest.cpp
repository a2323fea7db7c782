/*
 * Runs text through the line reader as scratch files in six encoded forms and compares the lines
 * that come back as UTF-8. Encode builds the bytes by hand from UTF-32 text, without the converter
 * library, so a conversion error cannot cancel itself out. The fixture's Lines writes those bytes,
 * reads them with FileLineReader and returns owned strings. The last test drives FileLineLoop
 * directly, with its own small buffer, a start offset and the lenient flag.
 */
#include "encoding/FileLineLoop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoding/ICUResult.h"
#include "support/TestSupport.h"

namespace {

using testsupport::WriteFileBytes;

enum class Form { UTF8, UTF8Mark, UTF16LE, UTF16BE, UTF32LE, UTF32BE };

// Takes one 16-bit unit, so the value must be below 0x10000; Encode splits larger characters
// first. 0xD83D becomes 3D D8 when little and D8 3D when big.
std::string Unit16(std::uint32_t u, bool little) {
  std::string s(2, '\0');
  s[little ? 0 : 1] = static_cast<char>(u & 0xFF);
  s[little ? 1 : 0] = static_cast<char>(u >> 8);
  return s;
}

std::string Unit32(std::uint32_t u, bool little) {
  std::string s(4, '\0');
  // Byte i holds bits 8i to 8i+7 and lands at i or, mirrored, at 3 - i. 0x1F600 gives 00 F6 01 00
  // when little and 00 01 F6 00 when big.
  for (int i = 0; i < 4; ++i) s[little ? i : 3 - i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  return s;
}

// Picks the shortest form by range and leaves validity to the caller. For 0xE9 the lead is 0xC0 |
// 3 = C3 and the trail 0x80 | 0x29 = A9.
std::string Utf8(std::uint32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // 0x1F600 splits into 0, 0x1F, 0x18 and 0, which gives F0 9F 98 80.
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// The text in the form, with the form's byte-order mark.
std::string Encode(const std::u32string& text, Form form) {
  std::string out;
  switch (form) {
    case Form::UTF8Mark: out = "\xEF\xBB\xBF"; break;
    case Form::UTF16LE: out = "\xFF\xFE"; break;
    case Form::UTF16BE: out = "\xFE\xFF"; break;
    // The explicit length keeps the zero bytes. Built from a plain C string, this mark would stop
    // at FF FE, which is the UTF-16LE mark, and the big-endian one would be empty.
    case Form::UTF32LE: out = std::string("\xFF\xFE\x00\x00", 4); break;
    case Form::UTF32BE: out = std::string("\x00\x00\xFE\xFF", 4); break;
    case Form::UTF8: break;
  }
  for (char32_t c : text) {
    switch (form) {
      case Form::UTF8:
      case Form::UTF8Mark: out += Utf8(c); break;
      case Form::UTF16LE:
      case Form::UTF16BE:
        // Characters above U+FFFF need a surrogate pair. For 0x1F600 the remainder is 0xF600: its
        // top ten bits, 0x3D, give D83D and its low ten, 0x200, give DE00.
        if (c >= 0x10000) {
          out += Unit16(0xD800 + ((c - 0x10000) >> 10), form == Form::UTF16LE);
          out += Unit16(0xDC00 + ((c - 0x10000) & 0x3FF), form == Form::UTF16LE);
        } else {
          out += Unit16(c, form == Form::UTF16LE);
        }
        break;
      case Form::UTF32LE:
      case Form::UTF32BE: out += Unit32(c, form == Form::UTF32LE); break;
    }
  }
  return out;
}

std::string AsUtf8(const std::u32string& text) { return Encode(text, Form::UTF8); }

// A new Form must be added here as well, because the tests loop over this array.
const Form kAllForms[] = {Form::UTF8, Form::UTF8Mark, Form::UTF16LE, Form::UTF16BE, Form::UTF32LE, Form::UTF32BE};

class FileLineLoopTest : public ::testing::Test {
 protected:
  // Each call rewrites the same file. The default encoding matters only for bytes without a mark,
  // and exceptions from opening or decoding pass through to the test.
  std::vector<std::string> Lines(const std::string& bytes, const char* defaultEncoding = "UTF-8") {
    WriteFileBytes(dir / "f", bytes);
    std::vector<std::string> lines;
    for (FileLineReader reader(FileLocation(MakeRef(dir / "f")), IANANamedTextEncoding(defaultEncoding));
         reader.HasLine(); reader.NextLine()) {
      lines.emplace_back(AsStringView(reader.Line()));
    }
    return lines;
  }

  testsupport::ScratchDirectory dir;
};

TEST_F(FileLineLoopTest, LineEndsInEveryForm) {
  using L = std::vector<std::string>;
  struct Case {
    std::u32string text;
    L lines;
  };
  // CR LF and LF CR each end one line, while a repeated CR or LF ends two and leaves an empty line
  // between. An end at the close of the file adds no further line, so "\n" gives one empty line
  // and an empty file gives none.
  const Case cases[] = {
      {U"a\r\nb\nc", L{"a", "b", "c"}},
      {U"a\n\rb", L{"a", "b"}},
      {U"a\r\rb", L{"a", "", "b"}},
      {U"a\n\nb\r", L{"a", "", "b"}},
      {U"a\n", L{"a"}},
      {U"\n", L{""}},
      {U"", L{}},
      {U"last", L{"last"}},
      {U"\u00e9t\u00e9\r\n\U0001F600", L{"\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80"}},
      // U+0D41 holds a 0x0D byte in UTF-16 and UTF-32; it ends no line.
      {U"x\u0d41y\u0a0dz\nq", L{"x\xE0\xB5\x81y\xE0\xA8\x8Dz", "q"}},
  };
  for (Form form : kAllForms) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "form " << static_cast<int>(form) << ", " << AsUtf8(c.text));
      EXPECT_EQ(Lines(Encode(c.text, form)), c.lines);
    }
  }
}

TEST_F(FileLineLoopTest, LineEndSplitByABufferRefillEndsOneLine) {
  // Placed so that the CR is the last character of a full buffer, both when
  // the line starts the buffer and when earlier lines precede it.
  for (Form form : kAllForms) {
    const std::size_t mark = Encode(U"", form).size();
    // Bytes per character; one is right for both UTF-8 forms because this test's text is all
    // ASCII.
    const std::size_t unit = form == Form::UTF16LE || form == Form::UTF16BE   ? 2
                             : form == Form::UTF32LE || form == Form::UTF32BE ? 4
                                                                              : 1;
    const std::size_t perBuffer = FileLineReader::BufferSize / unit;
    (void)mark;
    for (std::size_t before : {std::size_t{0}, std::size_t{3}}) {
      SCOPED_TRACE(testing::Message() << "form " << static_cast<int>(form) << ", before " << before);
      std::u32string text;
      std::vector<std::string> expected;
      if (before != 0) {
        text = U"ab\n";
        expected.push_back("ab");
      }
      // Leaves room for the CR and the earlier line. With N characters per buffer and 3 before, N
      // - 4 x's put the CR at index N - 1 and the LF at N, in the next fill.
      const std::size_t lineLength = perBuffer - 1 - before;
      text += std::u32string(lineLength, U'x') + U"\r\nnext\n";
      expected.push_back(std::string(lineLength, 'x'));
      expected.push_back("next");
      EXPECT_EQ(Lines(Encode(text, form)), expected);
    }
  }
}

TEST_F(FileLineLoopTest, LongLinesAndCharactersAcrossTheBufferEnd) {
  for (Form form : kAllForms) {
    SCOPED_TRACE(static_cast<int>(form));
    const std::u32string longLine(5000, U'L');
    EXPECT_EQ(Lines(Encode(longLine + U"\nend", form)), (std::vector<std::string>{std::string(5000, 'L'), "end"}));

    // Characters of several bytes (and a surrogate pair in UTF-16) at every
    // position around the first buffer's end.
    for (std::size_t shift = 0; shift < 4; ++shift) {
      std::u32string text(shift, U'.');
      std::string expected(shift, '.');
      for (int i = 0; i < 800; ++i) {
        text += U"\u20ac\U0001F600";
        expected += "\xE2\x82\xAC\xF0\x9F\x98\x80";
      }
      EXPECT_EQ(Lines(Encode(text + U"\r\n", form)), std::vector<std::string>{expected});
    }
  }
}

TEST_F(FileLineLoopTest, BytesOutsideTheFileEncodingFail) {
  EXPECT_EQ(Lines("caf\xE9\n", "iso-8859-1"), std::vector<std::string>{"caf\xC3\xA9"});
  try {
    // The exception leaves Lines while the second line is converted, so the good first line is not
    // returned either.
    Lines("ok\ncaf\xE9\n", "US-ASCII");
    ADD_FAILURE() << "no exception";
  } catch (const CharacterSetResult& r) {
    EXPECT_EQ(r.function, "FileLineLoop::TranscodeHelper");
  }
  EXPECT_THROW(Lines("bad \xC3\x28 utf8\n", "UTF-8"), CharacterSetResult);
  // No character boundary anywhere in a full buffer.
  EXPECT_THROW(Lines(std::string(3000, '\x80'), "UTF-8"), ExpectedFileEncodingMismatch);
  // After the mark every unit is 0xD8D8, a high surrogate with no low one following.
  EXPECT_THROW(Lines("\xFF\xFE" + std::string(3000, '\xD8'), "UTF-8"), ExpectedFileEncodingMismatch);
  EXPECT_THROW(Lines("x", "no-such-charset"), ICUResult);
}

TEST_F(FileLineLoopTest, LoopStartsAtAnOffsetAfterTheMarkAndCanBeLenient) {
  WriteFileBytes(dir / "f", Encode(U"skip\ntwo\nth\u00e9", Form::UTF16LE));
  UnixPlatform::FileReadingPath path(FileLocation(MakeRef(dir / "f")));
  std::uint8_t buffer[64];
  // The offset counts from behind the mark: "skip\n" is 5 units, or 10 bytes, so reading starts at
  // file byte 12, on "two". The mark also overrides the UTF-8 default.
  FileLineLoop loop(buffer, buffer + sizeof buffer, path, 10, IANANamedTextEncoding("UTF-8"), false);
  EXPECT_EQ(std::string(AsStringView(loop.FileEncoding().Name())), "UTF-16LE");
  std::vector<std::string> lines;
  for (; loop.HasLine(); loop.Advance()) {
    const CopiedUString<IANANamedTextEncoding> line =
        loop.TranscodeHelper(loop.CurrentLine(), IANANamedTextEncoding("UTF-8"));
    lines.emplace_back(reinterpret_cast<const char*>(line.Begin()), line.Length());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"two", "th\xC3\xA9"}));
  EXPECT_TRUE(loop.AtEnd());

  // The literal is split because the hex escape would otherwise swallow the following c and d as
  // digits.
  WriteFileBytes(dir / "g", "ab\xE9" "cd\n");
  UnixPlatform::FileReadingPath ascii(FileLocation(MakeRef(dir / "g")));
  FileLineLoop lenient(buffer, buffer + sizeof buffer, ascii, 0, IANANamedTextEncoding("US-ASCII"), true);
  ASSERT_TRUE(lenient.HasLine());
  CopiedUString<IANANamedTextEncoding> converted;
  ASSERT_NO_THROW(converted = lenient.TranscodeHelper(lenient.CurrentLine(), IANANamedTextEncoding("UTF-8")));
  // Only the text before the undecodable byte is compared; what replaces that byte is left open.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(converted.Begin()), converted.Length()).substr(0, 2), "ab");
  EXPECT_EQ(lenient.Terminator().Length(), 1u);
}

}  // namespace

#include "foundation/text/LocaleText.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/text/Transcoders.h"
#include "support/TestSupport.h"

namespace {

using testsupport::GeneratedLocale;
using testsupport::ScopedLocale;

std::string ToUTF8(std::string_view local) {
  return std::string(AsStringView(Local8BitToUTF8(MakeRef<Local8Bit>(local))));
}
std::string ToLocal(std::string_view utf8) { return std::string(AsStringView(UTF8ToLocal8Bit(MakeRef(utf8)))); }

TEST(LocaleText, UTF8LocalesCopyBytesUncheckedWhateverTheSpelling) {
  const std::string malformed = "a\xC3\x28\xFF\xED\xA0\x80z";  // bad continuation, 0xFF, a surrogate
  for (const std::string& name : {GeneratedLocale("UTF-8"), GeneratedLocale("UTF-8", "utf8"),
                                  GeneratedLocale("UTF-8", "UTF8")}) {
    SCOPED_TRACE(name);
    ScopedLocale locale(name);
    EXPECT_TRUE(IsLocaleUTF8());
    EXPECT_EQ(ToLocal(malformed), malformed);
    EXPECT_EQ(ToUTF8(malformed), malformed);
    EXPECT_EQ(ToLocal(""), "");
    EXPECT_EQ(ToUTF8(""), "");
  }
}

TEST(LocaleText, Latin1LocaleConvertsThroughWideCharacters) {
  ScopedLocale locale(GeneratedLocale("ISO-8859-1"));
  EXPECT_FALSE(IsLocaleUTF8());
  EXPECT_EQ(ToUTF8("\xE9"), "\xC3\xA9");
  EXPECT_EQ(ToLocal("caf\xC3\xA9"), "caf\xE9");
  EXPECT_EQ(ToUTF8(""), "");
  EXPECT_EQ(ToLocal(""), "");
  EXPECT_THROW(ToLocal("\xE2\x82\xAC"), UnixPlatform::WideToMultiByteConvertError);  // U+20AC has no Latin-1 byte

  // Past the 64 units kept inline, both ways.
  const std::string local(300, '\xE9');
  std::string utf8;
  for (int i = 0; i < 300; ++i) utf8 += "\xC3\xA9";
  EXPECT_EQ(ToUTF8(local), utf8);
  EXPECT_EQ(ToLocal(utf8), local);
}

TEST(LocaleText, AsciiAliasLocaleTakesTheWideRoad) {
  ScopedLocale locale(GeneratedLocale("ANSI_X3.4-1968"));
  EXPECT_FALSE(IsLocaleUTF8());
  EXPECT_EQ(ToUTF8(std::string_view("ab\0cd", 5)), "ab");  // the C functions stop at a zero byte
  EXPECT_THROW(ToUTF8("\xE9"), UnixPlatform::MultiByteToWideConvertError);
  EXPECT_THROW(ToLocal("\xC3\xA9"), UnixPlatform::WideToMultiByteConvertError);
  EXPECT_EQ(ToLocal(std::string_view("ab\0cd", 5)), "ab");
}

TEST(LocaleText, PlainASCIIIsTheSameBytesInEveryLocale) {
  std::string every;
  for (int c = 1; c < 0x80; ++c) every.push_back(static_cast<char>(c));
  const std::string path = "/var/opt/VLTRelay/wwwrootvlt/" + std::string(300, 'a') + "/4k.bin";
  for (const std::string& name : {GeneratedLocale("UTF-8"), GeneratedLocale("ISO-8859-1"),
                                  GeneratedLocale("ANSI_X3.4-1968")}) {
    SCOPED_TRACE(name);
    ScopedLocale locale(name);
    EXPECT_EQ(ToLocal(every), every);
    EXPECT_EQ(ToLocal(path), path);
    // One byte past ASCII still takes the locale's own conversion.
    if (!IsLocaleUTF8()) {
      EXPECT_THROW(ToLocal(path + "\xE2\x82\xAC"), UnixPlatform::WideToMultiByteConvertError);
    }
  }
}

TEST(LocaleText, CodesetNameIsTheLocalesOwnSpelling) {
  const struct {
    std::string charmap, spelling, expected;
  } cases[] = {
      {"UTF-8", "", "UTF-8"},
      {"UTF-8", "utf8", "utf8"},
      {"ISO-8859-1", "", "ISO-8859-1"},
      {"ANSI_X3.4-1968", "", "ANSI_X3.4-1968"},
      {"ISO-8859-1", std::string(48, 'L'), std::string(48, 'L')},  // the longest name there may be
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedLocale locale(GeneratedLocale(c.charmap, c.spelling));
    EXPECT_EQ(AsStringView(LocaleCodesetName().Name()), c.expected);
  }
}

TEST(LocaleText, ACodesetNameTooLongForACharacterSetNameIsRefused) {
  ScopedLocale locale(GeneratedLocale("ISO-8859-1", std::string(49, 'L')));
  EXPECT_THROW((void)LocaleCodesetName(), ConstDataCapacityExceeded);
  // It is not UTF-8 either: the conversions take the wide road, and the
  // question itself never fails.
  EXPECT_FALSE(IsLocaleUTF8());
}

TEST(LocaleText, MalformedUnicodeIsRefusedOnTheWideRoad) {
  ScopedLocale locale(GeneratedLocale("ISO-8859-1"));
  // Cut-off and stray units are malformed UTF-8; an encoded surrogate decodes
  // but is no character the locale can hold.
  EXPECT_THROW(ToLocal("\xC3"), InvalidTextEncoding);
  EXPECT_THROW(ToLocal("\x80"), InvalidTextEncoding);
  EXPECT_THROW(ToLocal("\xF4\x90\x80\x80"), InvalidTextEncoding);
  EXPECT_THROW(ToLocal("\xED\xA0\x80"), UnixPlatform::WideToMultiByteConvertError);
}

TEST(LocaleText, UTF16ToLocalOnBothRoads) {
  const std::uint16_t text[] = {'c', 0xE9, 0xDC00};
  const UStringRef<UTF16> cafe(text, text + 2), loneTrailing(text + 2, text + 3);
  {
    ScopedLocale locale(GeneratedLocale("UTF-8"));
    EXPECT_EQ(AsStringView(UTF16ToLocal8Bit(cafe)), "c\xC3\xA9");
    EXPECT_EQ(AsStringView(UTF16ToLocal8Bit(UStringRef<UTF16>())), "");
    EXPECT_THROW(UTF16ToLocal8Bit(loneTrailing), InvalidTextEncoding);
  }
  {
    ScopedLocale locale(GeneratedLocale("ISO-8859-1"));
    EXPECT_EQ(AsStringView(UTF16ToLocal8Bit(cafe)), "c\xE9");
    EXPECT_EQ(AsStringView(UTF16ToLocal8Bit(UStringRef<UTF16>())), "");
    EXPECT_THROW(UTF16ToLocal8Bit(loneTrailing), InvalidTextEncoding);
  }
}

TEST(LocaleText, WideStepsStopAtZero) {
  ScopedLocale locale(GeneratedLocale("ISO-8859-1"));
  CopiedUString<UTF32> wide = MultiByteToWide(MakeRef<Local8Bit>(std::string_view("x\xE9\0y", 4)));
  ASSERT_EQ(wide.Length(), 2u);
  EXPECT_EQ(wide[1], 0xE9u);
  const std::uint32_t units[] = {'a', 0, 'b'};
  EXPECT_EQ(AsStringView(WideToMultiByte(UStringRef<UTF32>(units, units + 3))), "a");
}

}  // namespace

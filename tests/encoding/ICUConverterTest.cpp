/*
 * Checks the converter wrapper, its error types and its name tables against fixed byte strings.
 * Opening a converter throws an ICUResult on failure, whereas conversions return a
 * CharacterSetResult. In such a result a code above zero is a failure and zero or a negative
 * warning is success, which is why many tests ask for code <= 0 instead of 0. The later tests
 * cover one-shot conversion, Transcode between labelled texts, and ConvertStep, whose position
 * state the caller carries from call to call.
 */
#include "encoding/ICUConverter.h"

#include <gtest/gtest.h>

#include <string>

#include "encoding/ICUResult.h"

namespace icu_converter_test {

namespace {

// Points into the string's own storage, so the string must outlive the pointer and stay unchanged.
// The length has to be passed separately, as an end pointer.
const std::uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }
std::string Str(const CopiedUString<Binary8Bit>& t) { return std::string(AsStringView(t)); }
std::string Str(const CopiedUString<UTF8>& t) { return std::string(AsStringView(t)); }

TEST(ICUResult, FormatsCodeNameAndCall) {
  ICUResult none;
  EXPECT_STREQ(none.what(), "UErrorCode=0 [U_ZERO_ERROR]");
  EXPECT_TRUE(none.Succeeded());

  ICUResult failed(10, "ucnv_fromUChars");
  EXPECT_STREQ(failed.what(), "UErrorCode=10 [U_INVALID_CHAR_FOUND] in ucnv_fromUChars");
  EXPECT_FALSE(failed.Succeeded());
  EXPECT_EQ(AsStringView(failed.Description()), failed.what());

  // A warning is success and prints as its unsigned 32-bit value.
  ICUResult warning(-124, "ucnv_toUChars");
  EXPECT_TRUE(warning.Succeeded());
  // 2^32 - 124 = 4294967172. The 21 characters are the 11 of "UErrorCode=" and these ten digits,
  // so the symbolic name of the warning is not compared.
  EXPECT_EQ(std::string(warning.what()).substr(0, 21), "UErrorCode=4294967172");
}

TEST(CharacterSetResult, AddsContextAndEscapedInvalidInput) {
  const std::uint8_t e9 = 0xE9;
  CharacterSetResult r(ICUResult(12, "ucnv_toUChars"), &e9, 1);
  // The context is set after construction and must still appear in what().
  r.context = "FileLineLoop::TranscodeHelper";
  EXPECT_STREQ(r.what(),
               "CharacterSetResult: FileLineLoop::TranscodeHelper: UErrorCode=12 [U_ILLEGAL_CHAR_FOUND] in "
               "ucnv_toUChars [\"\\xE9\"]");

  // Without a call name, context or input, the " in " part, the context prefix and the bracketed
  // bytes are all left out.
  CharacterSetResult plain{ICUResult(1, "")};
  EXPECT_STREQ(plain.what(), "CharacterSetResult: UErrorCode=1 [U_ILLEGAL_ARGUMENT_ERROR]");

  const std::uint8_t bytes[] = {0x41, 0x80, 0xFF};
  EXPECT_EQ(CharacterSetResult(ICUResult(), bytes, 3).invalidInput, "\\x41\\x80\\xFF");
  // 16-bit units are escaped with four hex digits, single bytes with two, so the width shows which
  // side of a conversion failed.
  const std::uint16_t units[] = {0xD800, 0x00E9};
  EXPECT_EQ(CharacterSetResult(ICUResult(), units, 2).invalidInput, "\\xD800\\x00E9");

  // A thrown copy keeps everything.
  try {
    throw r;
  } catch (const ICUResult& caught) {
    EXPECT_STREQ(caught.what(), r.what());
    auto& copy = dynamic_cast<const CharacterSetResult&>(caught);
    EXPECT_EQ(copy.context, "FileLineLoop::TranscodeHelper");
    EXPECT_EQ(copy.invalidInput, "\\xE9");
  }
}

TEST(ICUConverter, OpensTheDefaultAsUTF8AndRefusesUnknownNamesAndActions) {
  // An empty and a null name both select the default. The cast is needed because a bare nullptr
  // has another type, and the list's element type could not be deduced.
  for (const char* name : {"", static_cast<const char*>(nullptr)}) {
    ICUConverter c(name, InvalidCharacterAction::Stop);
    EXPECT_EQ(c.CanonicalName(), "UTF-8");
    EXPECT_TRUE(c.IsUTF8());
  }
  EXPECT_EQ(DefaultConverterName(), "UTF-8");

  try {
    ICUConverter c("no-such-character-set", InvalidCharacterAction::Stop);
    FAIL();
  } catch (const ICUResult& r) {
    EXPECT_EQ(r.function, "ucnv_open");
    EXPECT_GT(r.code, 0);
  }
  try {
    // A value outside the known actions is refused with code 1, and the error names the enum in
    // place of a library call.
    ICUConverter c("UTF-8", static_cast<InvalidCharacterAction>(7));
    FAIL();
  } catch (const ICUResult& r) {
    EXPECT_EQ(r.function, "InvalidCharacterAction");
    EXPECT_EQ(r.code, 1);
  }
}

TEST(ICUConverter, CanonicalNamesFollowTheRelaysTablesForKoreanAndThai) {
  for (const char* korean : {"KS_C_5601-1987", "ks-c-5601-1987", "KOREAN", "ms949", "MS-949", "windows-949"}) {
    EXPECT_EQ(CanonicalConverterName(korean), "windows-949-2000") << korean;
  }
  for (const char* thai : {"MS874", "x-windows-874", "windows-874"}) {
    EXPECT_EQ(IANAConverterName(thai), "windows-874-2000") << thai;
  }
  EXPECT_EQ(CanonicalConverterName("latin1"), "ISO_8859-1:1987");
  EXPECT_EQ(CanonicalConverterName("utf8"), "UTF-8");
  // An unknown name comes back unchanged instead of failing, so a returned name does not prove
  // that such a set exists; only opening a converter does.
  EXPECT_EQ(CanonicalConverterName("no-such-set"), "no-such-set");
  EXPECT_EQ(ICUConverter("ms949").CanonicalName(), "windows-949-2000");

  EXPECT_EQ(Str(CanonicalEncodingNameOfText(MakeRef("us-ascii"))), "ANSI_X3.4-1968");
  EXPECT_EQ(Str(CanonicalEncodingNameOfText(MakeRef("caf\xC3\xA9"))), "caf\xC3\xA9");

  EXPECT_TRUE(EncodingNamesEqual(MakeRef("latin1"), MakeRef("ISO-8859-1")));
  EXPECT_TRUE(EncodingNamesEqual(MakeRef("utf8"), MakeRef("UTF-8")));
  EXPECT_FALSE(EncodingNamesEqual(MakeRef("UTF-8"), MakeRef("UTF-16")));
  // Two empty names are equal, but an empty name is not taken as UTF-8 here, although the
  // converter's constructor opens UTF-8 for it.
  EXPECT_TRUE(EncodingNamesEqual(MakeRef(""), MakeRef("")));
  EXPECT_FALSE(EncodingNamesEqual(MakeRef(""), MakeRef("UTF-8")));
  // The names differ only in the case of the T, so names without a converter are still compared
  // without regard to ASCII case.
  EXPECT_TRUE(EncodingNamesEqual(MakeRef("\xC3\x89T\xC3\x89"), MakeRef("\xC3\x89t\xC3\x89")));

  std::vector<std::string> names;
  AvailableEncodingNames(names);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // adjacent_find sees only neighbours, so this proves the absence of duplicates only because the
  // list is sorted.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "UTF-8"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "ISO_8859-1:1987"), names.end());
}

TEST(ICUConverter, UTF8ConverterPassesBytesThroughUnchecked) {
  ICUConverter utf8("UTF-8", InvalidCharacterAction::Stop);
  // 0xFF occurs nowhere in UTF-8 and the final C3 lacks its second byte, yet both directions must
  // succeed and copy the bytes as they are.
  const std::string bad = "a\xFF\xC3";
  CopiedUString<UTF8> text;
  EXPECT_LE(utf8.ToUTF8(Bytes(bad), Bytes(bad) + bad.size(), text).code, 0);
  EXPECT_EQ(Str(text), bad);
  CopiedUString<Binary8Bit> bytes;
  EXPECT_LE(utf8.FromUTF8(MakeRef(bad), bytes).code, 0);
  EXPECT_EQ(Str(bytes), bad);
}

TEST(ICUConverter, ConvertsEachActionAsItSays) {
  struct Case {
    const char* set;
    InvalidCharacterAction action;
    std::string utf8;      // converted to the set
    std::string expected;  // the set's bytes, or "" when the conversion fails
    // Tells which half failed: ucnv_toUChars decodes the UTF-8 input to UTF-16, ucnv_fromUChars
    // encodes that to the set. Null means success.
    const char* failedCall;
  } cases[] = {
      {"iso-8859-1", InvalidCharacterAction::Stop, "caf\xC3\xA9", "caf\xE9", nullptr},
      {"US-ASCII", InvalidCharacterAction::Stop, "caf\xC3\xA9", "", "ucnv_fromUChars"},
      {"US-ASCII", InvalidCharacterAction::Escape, "caf\xC3\xA9", "caf{U+00E9}", nullptr},
      {"US-ASCII", InvalidCharacterAction::Substitute, "caf\xC3\xA9", "caf?", nullptr},
      // Substitution with stopOnIllegal still refuses malformed UTF-8.
      {"iso-8859-1", InvalidCharacterAction::Substitute, "a\xFF", "", "ucnv_toUChars"},
      {"iso-8859-1", InvalidCharacterAction::Stop, "a\xFF", "", "ucnv_toUChars"},
      {"windows-1252", InvalidCharacterAction::Stop, "\xE2\x82\xAC", "\x80", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.set) + " " + c.utf8);
    ICUConverter converter(c.set, c.action);
    // The output starts with a marker so that a failed conversion can be seen to leave it
    // untouched.
    CopiedUString<Binary8Bit> out(MakeRef<Binary8Bit>("untouched"));
    CharacterSetResult r = converter.FromUTF8(MakeRef(c.utf8), out);
    if (c.failedCall) {
      EXPECT_GT(r.code, 0);
      EXPECT_EQ(r.function, c.failedCall);
      EXPECT_EQ(Str(out), "untouched");
    } else {
      EXPECT_LE(r.code, 0) << r.what();
      EXPECT_EQ(Str(out), c.expected);
    }
  }

  ICUConverter ascii("US-ASCII", InvalidCharacterAction::Stop);
  CopiedUString<Binary8Bit> out;
  CharacterSetResult r = ascii.FromUTF8(MakeRef("\xC3\xA9"), out);
  // The report shows the UTF-16 unit 00E9 and not the input bytes C3 A9, because the text was
  // already decoded when encoding failed.
  EXPECT_EQ(r.invalidInput, "\\x00E9");
}

TEST(ICUConverter, ConvertsToUTF8AndRetriesOnceWhenTheOutputDoesNotFit) {
  ICUConverter latin1("iso-8859-1", InvalidCharacterAction::Stop);
  const std::string e9 = "\xE9";
  CopiedUString<UTF8> text;
  EXPECT_LE(latin1.ToUTF8(Bytes(e9), Bytes(e9) + 1, text).code, 0);
  EXPECT_EQ(Str(text), "\xC3\xA9");

  // Undecodable bytes become %XHH escapes: four UTF-16 units per input byte,
  // more than the first buffer's one unit per byte.
  ICUConverter ascii("US-ASCII", InvalidCharacterAction::Escape);
  const std::string high(100, '\x80');
  CopiedUString<UTF16> wide;
  EXPECT_LE(ascii.ToUnicode(Bytes(high), Bytes(high) + high.size(), wide).code, 0);
  EXPECT_EQ(wide.Length(), 400u);
  // The same output variable is used again; each successful conversion replaces its content and
  // does not append.
  EXPECT_LE(ascii.ToUTF8(Bytes(high), Bytes(high) + high.size(), text).code, 0);
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "%X80";
  EXPECT_EQ(Str(text), expected);

  // Stop: the failing bytes are reported.
  ICUConverter strict("US-ASCII", InvalidCharacterAction::Stop);
  CharacterSetResult r = strict.ToUTF8(Bytes(high), Bytes(high) + 1, text);
  EXPECT_GT(r.code, 0);
  EXPECT_EQ(r.function, "ucnv_toUChars");
  EXPECT_EQ(r.invalidInput, "\\x80");

  // Substitution decodes straight to UTF-8.
  ICUConverter lenient("US-ASCII", InvalidCharacterAction::Substitute, false);
  const std::string mixed = "a\x80z";
  EXPECT_LE(lenient.ToUTF8(Bytes(mixed), Bytes(mixed) + 3, text).code, 0);
  EXPECT_EQ(Str(text), "a\xEF\xBF\xBDz");
}

TEST(Transcode, ConvertsNamedTextAndLabelsItWithTheTargetsName) {
  ICUConverter utf8("UTF-8", InvalidCharacterAction::Stop);
  ICUConverter latin1("latin1", InvalidCharacterAction::Stop);
  ICUConverter cp1252("windows-1252", InvalidCharacterAction::Stop);
  // Attaches a name to bytes without converting them, so a test can make label and content
  // disagree.
  auto named = [](const char* set, const std::string& bytes) {
    return CopiedUString<IANANamedTextEncoding>(IANANamedTextEncoding(set), Bytes(bytes), Bytes(bytes) + bytes.size());
  };
  struct Case {
    ICUConverter* source;
    CopiedUString<IANANamedTextEncoding> input;
    ICUConverter* target;
    // The expected output and its label; an empty name marks a case that must fail.
    std::string bytes, name;
  } cases[] = {
      // Same canonical name: copied, the input's own name kept.
      {&latin1, named("l1", "caf\xE9"), &latin1, "caf\xE9", "l1"},
      {&utf8, named("UTF-8", "caf\xC3\xA9"), &latin1, "caf\xE9", "ISO_8859-1:1987"},
      {&utf8, named("us-ascii", "plain"), &latin1, "plain", "ISO_8859-1:1987"},
      {&latin1, named("latin1", "caf\xE9"), &utf8, "caf\xC3\xA9", "UTF-8"},
      {&cp1252, named("windows-1252", "\x80"), &latin1, "", ""},  // U+20AC is not in Latin-1
      {&latin1, named("latin1", "\xE9"), &cp1252, "\xE9", "windows-1252"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Starts with old content because a failed Transcode must empty the output, unlike FromUTF8,
    // which leaves it as it was.
    CopiedUString<IANANamedTextEncoding> out = named("old", "old");
    CharacterSetResult r = Transcode(*c.source, c.input.Ref(), *c.target, out);
    if (c.name.empty()) {
      EXPECT_GT(r.code, 0);
      EXPECT_TRUE(out.IsEmpty());
    } else {
      EXPECT_LE(r.code, 0) << r.what();
      EXPECT_EQ(AsStringView(out), c.bytes);
      EXPECT_EQ(AsStringView(out.TextEncoding().Name()), c.name);
    }
  }
  // UTF-8 bytes above 0x7F in a text named as another set are refused.
  CopiedUString<IANANamedTextEncoding> out;
  CopiedUString<IANANamedTextEncoding> mislabelled = named("us-ascii", "\xC3\xA9");
  // This is thrown, not returned. The same label passes in the table above, where the bytes of
  // "plain" are all ASCII.
  EXPECT_THROW(Transcode(utf8, mislabelled.Ref(), latin1, out), NamedNotIANAUTF8Encoding);
}

TEST(ICUConverter, ConvertStepRunsAPivotingConversionInPieces) {
  ICUConverter latin1("iso-8859-1", InvalidCharacterAction::Stop);
  ICUConverter utf8("UTF-8", InvalidCharacterAction::Stop);
  const std::string in(50, '\xE9');
  const std::uint8_t* src = Bytes(in);
  // Holds decoded UTF-16 units between calls. The source, read and write positions are advanced by
  // ConvertStep and must be kept across iterations, or units still waiting in the pivot would be
  // lost.
  std::uint16_t pivot[8];
  std::uint16_t* read = pivot;
  std::uint16_t* write = pivot;
  std::string out;
  // The bound turns a step that makes no progress into a failed comparison instead of an endless
  // loop.
  for (int guard = 0; guard < 1000; ++guard) {
    // Fifty input bytes give 100 output bytes, so at least 15 chunks are needed, and the odd size
    // makes a chunk end inside a two-byte character.
    std::uint8_t chunk[7];
    std::uint8_t* dst = chunk;
    // Taken before the call, so the loop ends only after a successful call that began with no
    // input left.
    const bool flushing = src == Bytes(in) + in.size();
    CharacterSetResult r = ConvertStep(latin1, src, Bytes(in) + in.size(), utf8, dst, chunk + 7, pivot, pivot + 8,
                                       read, write);
    out.append(chunk, dst);
    // Code 15 is the one positive code accepted; the loop then goes on with an empty chunk. The
    // bytes written so far have already been appended.
    ASSERT_TRUE(r.code <= 0 || r.code == 15) << r.what();
    if (r.code <= 0 && flushing) break;
  }
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(out, expected);
}

}  // namespace

}  // namespace icu_converter_test

#include "foundation/text/NamedText.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/text/CharsetNames.h"

namespace named_text_test {

namespace {

const std::uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }
IANANamedTextEncoding Named(const char* name) { return IANANamedTextEncoding(name); }

TEST(CharsetNames, FoldTheAliasesOfUSAsciiAndLatin1AndLowerCaseTheRest) {
  struct Case {
    const char* name;
    const char* canonical;
  } cases[] = {
      {"US-ASCII", "us-ascii"},        {"ANSI_X3.4-1968", "us-ascii"}, {"ASCII", "us-ascii"},
      {"IBM367", "us-ascii"},          {"us", "us-ascii"},             {"iso_646.irv:1991", "us-ascii"},
      {"ISO_8859-1:1987", "iso-8859-1"}, {"Latin1", "iso-8859-1"},    {"L1", "iso-8859-1"},
      {"iso-8859-1", "iso-8859-1"},    {"UTF-8", "utf-8"},             {"Windows-1252", "windows-1252"},
      {"", ""},                        {"latin", "latin"},             {"usa", "usa"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsStringView(CanonicalCharsetName(Named(c.name)).Name()), c.canonical) << c.name;
  }
  EXPECT_TRUE(SameCharsetName(Named("utf-8"), Named("UTF-8")));
  EXPECT_FALSE(SameCharsetName(Named("UTF-8"), Named("UTF8")));
  EXPECT_TRUE(SameCharsetName(Named("us"), Named("cp367")));
  EXPECT_FALSE(SameCharsetName(Named("us-ascii"), Named("iso-8859-1")));

  EXPECT_EQ(EncodingDescription("windows-1252"), "Latin 1 / Western European");
  EXPECT_EQ(EncodingDescription("WINDOWS-1252"), "");
  EXPECT_EQ(EncodingDescription("UTF-8"), "");
  EXPECT_EQ(EncodingDescription("windows-874-2000"), "Thai, TIS-620");
}

TEST(NamedText, NamesHoldFortyEightBytes) {
  const std::string n48(48, 'x'), n49(49, 'x');
  EXPECT_EQ(IANANamedTextEncoding(MakeRef(n48)).Name().Length(), 48u);
  EXPECT_THROW(IANANamedTextEncoding(MakeRef(n49)), ConstDataCapacityExceeded);
  HeaderTranscoder<UTF8> header;
  EXPECT_THROW(header.CharsetPart(Bytes(n49), Bytes(n49) + 49), ConstDataCapacityExceeded);
}

TEST(NamedText, OwnedTextsCarryTheirSetThroughCopiesMovesAndAppends) {
  const std::string long_text(100, 'z');
  UStringBuilder<IANANamedTextEncoding> builder(10);
  builder.Begin(Named("windows-1252"));
  builder.ReceiveText(Bytes(long_text), Bytes(long_text) + 100);
  builder.End();

  CopiedUString<IANANamedTextEncoding> copy = builder.Text();
  EXPECT_EQ(AsStringView(copy.TextEncoding().Name()), "windows-1252");
  EXPECT_EQ(copy.Length(), 100u);

  CopiedUString<IANANamedTextEncoding> moved = builder.TakeText();
  EXPECT_EQ(AsStringView(moved.TextEncoding().Name()), "windows-1252");
  EXPECT_EQ(moved.Length(), 100u);

  moved.AppendText(UStringRef<IANANamedTextEncoding>(Bytes(long_text), Bytes(long_text) + 1));
  EXPECT_EQ(AsStringView(moved.TextEncoding().Name()), "windows-1252");
  moved.Replace(0, 1, UStringRef<IANANamedTextEncoding>(Bytes(long_text), Bytes(long_text) + 100));
  EXPECT_EQ(moved.Length(), 200u);
  EXPECT_EQ(AsStringView(moved.TextEncoding().Name()), "windows-1252");

  CopiedUString<IANANamedTextEncoding> assigned;
  assigned = copy;
  EXPECT_EQ(AsStringView(assigned.Ref().TextEncoding().Name()), "windows-1252");

  AutoUString<IANANamedTextEncoding> target;
  UStringReceiver<AutoUString<IANANamedTextEncoding>> receiver(target);
  TextEncodingDataLabeller<IANANamedTextEncoding> bytes(receiver, Named("Shift_JIS"));
  bytes.ReceiveAll("\x82\xA0");
  EXPECT_EQ(AsStringView(target.TextEncoding().Name()), "Shift_JIS");
  EXPECT_EQ(target.Length(), 2u);
}

// Collects the calls the output of a header gets.
class Output : public UTextReceiver<UTF8> {
 public:
  void Begin(const UTF8&) override { log += "B"; }
  void ReceiveText(const std::uint8_t* b, const std::uint8_t* e) override { log.append(b, e); }
  void End() override { log += "E"; }
  std::string log;
};

void Part(DataReceiver& part, const std::string& bytes) {
  part.Begin();
  part.ReceiveRange(Bytes(bytes), Bytes(bytes) + bytes.size());
  part.End();
}

TEST(HeaderTranscoder, JoinsPartsInTheirOwnSetsIntoOneUTF8Text) {
  Output out;
  HeaderTranscoder<UTF8> header(out, Named("us-ascii"));
  header.Begin(UTF8{});
  const std::string latin1 = "ISO-8859-1", utf8 = "UTF-8";
  Part(header.CharsetPart(Bytes(latin1), Bytes(latin1) + latin1.size()), "\xE9");
  Part(header.CharsetPart(Bytes(utf8), Bytes(utf8) + utf8.size()), "x");
  Part(header.DefaultCharsetPart(), " y");
  header.End();
  EXPECT_EQ(out.log, "B\xC3\xA9x yE");

  // A part announced after End is lost.
  Part(header.DefaultCharsetPart(), "lost");
  EXPECT_EQ(out.log, "B\xC3\xA9x yE");
}

TEST(HeaderTranscoder, RefusesSetsThatNeedAConverterAndNonAsciiBytesInUSAscii) {
  struct Case {
    std::string charset, bytes;
    bool unknown;  // else malformed
  } cases[] = {
      {"windows-1252", "a", true},
      {"UTF8", "a", true},
      {"US-ASCII", "\xC3", false},
      {"ANSI_X3.4-1968", "ok\x80", false},
  };
  for (const Case& c : cases) {
    Output out;
    HeaderTranscoder<UTF8> header(out, Named("utf-8"));
    header.Begin(UTF8{});
    DataReceiver& part = header.CharsetPart(Bytes(c.charset), Bytes(c.charset) + c.charset.size());
    if (c.unknown) {
      EXPECT_THROW(part.Begin(), EncodingUnknownToSimpleIANATranscoder) << c.charset;
    } else {
      EXPECT_THROW(Part(part, c.bytes), InvalidTextEncoding) << c.charset;
    }
  }
}

TEST(StreamTranscoder, NamedTextTakesTheRouteOfItsSetAtEachBegin) {
  struct Case {
    const char* charset;
    std::string in, out;
  } cases[] = {
      {"latin1", "caf\xE9", "caf\xC3\xA9"},
      {"ASCII", "plain", "plain"},
      {"utf-8", "\xFF unchecked", "\xFF unchecked"},
  };
  Output out;
  StreamTranscoder<UTF8, IANANamedTextEncoding> t(out);
  for (const Case& c : cases) {
    out.log.clear();
    t.Begin(Named(c.charset));
    t.ReceiveText(Bytes(c.in), Bytes(c.in) + c.in.size());
    t.End();
    EXPECT_EQ(out.log, "B" + c.out + "E") << c.charset;
  }
}

}  // namespace

}  // namespace named_text_test

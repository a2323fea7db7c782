/*
 * Drives the XML writer and compares the exact bytes it produces. Output passes from the writer
 * through a line flattener into a string that the tests inspect, sometimes before the document is
 * finished. A document is started with its root element, filled with nested elements, text and
 * comments, and closed by Finish, which also ends elements still open. The last test feeds the
 * result to XMLTreeParserPL and expects the original values back.
 */
#include "formats/xml/XMLWriter.h"

#include <gtest/gtest.h>

#include <string>

#include "formats/xml/XMLElementTree.h"
#include "foundation/streams/LineFraming.h"

namespace xml_writer_test {

namespace {

// A writer over a line flattener that ends every line with LF.
struct Output {
  std::string text;
  // Members are initialised in declaration order: the sink needs the address of text, and the
  // flattener needs the sink.
  StringReceiver sink{&text};
  LineFlattener lines{LineFeedText.Begin(), LineFeedText.End(), sink};
};

// The layout is a plain integer, so a number outside the named layouts can be passed as well.
std::string WriteSample(std::int32_t layout) {
  Output out;
  XMLWriterPL w(out.lines, layout);
  XMLWriterPL::AttributeList none;
  // This writes the declaration and also opens r, which Finish later closes. The null last
  // argument leaves the encoding out.
  w.WriteDeclaration(MakeRef("r"), none, nullptr);
  w.StartElement(MakeRef("s"));
  w.WriteText(MakeRef("x"));
  w.EndElement();
  w.StartElement(MakeRef("s"));
  w.EndElement();
  w.Finish();
  return out.text;
}

TEST(XMLWriter, LaysOutDocumentsByLayout) {
  // An element holding only text, or nothing, closes on its own line; r has child elements, so its
  // end tag goes on a new one. No line break follows the document.
  EXPECT_EQ(WriteSample(XMLWriterPL::Indented), "<?xml version=\"1.0\"?>\n<r>\n\t<s>x</s>\n\t<s></s>\n</r>");
  EXPECT_EQ(WriteSample(XMLWriterPL::LineBreaks), "<?xml version=\"1.0\"?>\n<r>\n<s>x</s>\n<s></s>\n</r>");
  EXPECT_EQ(WriteSample(XMLWriterPL::Compact), "<?xml version=\"1.0\"?><r><s>x</s><s></s></r>");
  // An unknown layout number writes the same as Compact.
  EXPECT_EQ(WriteSample(7), WriteSample(XMLWriterPL::Compact));
}

TEST(XMLWriter, DeclarationCarriesTheEncodingWhenGiven) {
  Output out;
  XMLWriterPL w(out.lines, XMLWriterPL::Indented);
  w.StartDocument(MakeRef("r"), MakeRef("UTF-8"));
  w.Finish();
  EXPECT_EQ(out.text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r></r>");
}

TEST(XMLWriter, EscapesValuesAndTextByTheirTables) {
  Output out;
  XMLWriterPL w(out.lines, XMLWriterPL::Compact);
  XMLWriterPL::AttributeList attributes;
  // In an attribute value the double quote is escaped, while the apostrophe and the two bytes of
  // the accented letter pass through.
  attributes.Append({MakeRef("v"), MakeRef("a\"b&c<>'\xc3\xa9")});
  w.WriteDeclaration(MakeRef("r"), attributes, nullptr);
  // In text both kinds of quote stay as they are, but each byte from the accented letter becomes a
  // reference of its own, c3 and then a9.
  w.WriteText(MakeRef("\xc3\xa9\"'<>&\t"));
  w.Finish();
  EXPECT_EQ(out.text,
            "<?xml version=\"1.0\"?><r v=\"a&quot;b&amp;c&lt;&gt;'\xc3\xa9\">&#xc3;&#xa9;\"'&lt;&gt;&amp;\t</r>");
}

TEST(XMLWriter, ChecksNamesBeforeWritingAnyByte) {
  // Digits and hyphens are refused only in first place: "-x" fails while "x-1.2" passes. Names are
  // judged byte by byte, so the lone byte b7 is accepted after the first position.
  for (const char* bad : {"9x", "a b", "", "\xc3\xa9", "-x"}) {
    EXPECT_FALSE(IsValidXMLName(MakeRef(bad))) << bad;
  }
  for (const char* good : {"_x", "x:y", "x-1.2", ":", "a\xb7"}) {
    EXPECT_TRUE(IsValidXMLName(MakeRef(good))) << good;
  }

  Output out;
  XMLWriterPL w(out.lines, XMLWriterPL::Indented);
  w.StartDocument(MakeRef("r"), MakeRef(""));
  const std::string before = out.text;
  EXPECT_THROW(w.StartElement(MakeRef("9x")), InvalidXMLElementName);
  XMLWriterPL::AttributeList attributes;
  attributes.Append({MakeRef("ok"), MakeRef("1")});
  // The bad name comes second on purpose: a writer that checked each attribute just before writing
  // it would already have put out the element and the first one.
  attributes.Append({MakeRef("bad name"), MakeRef("2")});
  try {
    w.StartElement(MakeRef("e"), attributes);
    FAIL() << "no exception";
  } catch (const InvalidXMLAttributeName& e) {
    EXPECT_EQ(std::string(AsStringView(e.Message())),
              "Unable to write XML element 'e' with invalid attribute name 'bad name'");
  }
  EXPECT_EQ(out.text, before);
  // A refused start must not count as open, or Finish would write an end tag for an element that
  // was never started.
  EXPECT_EQ(w.OpenElementCount(), 1u);
  w.Finish();
  EXPECT_EQ(out.text, before + "</r>");
}

TEST(XMLWriter, CommentsOnOneOrSeveralLines) {
  Output out;
  XMLWriterPL w(out.lines, XMLWriterPL::Indented);
  w.StartDocument(MakeRef("r"), MakeRef(""));
  // A line break after the first character puts the closing mark on a new line and adds a break
  // after the opening one. In "\nb" the only break is the first character, so nothing is added.
  w.WriteComment(MakeRef("a\nb"));
  w.WriteComment(MakeRef("\nb"));
  w.Finish();
  EXPECT_EQ(out.text, "<?xml version=\"1.0\"?>\n<r>\n<!-- \na\nb\n -->\n<!-- \nb --></r>");
}

TEST(XMLWriter, FinishClosesEveryElementOnItsOwnLine) {
  Output out;
  XMLWriterPL w(out.lines, XMLWriterPL::Indented);
  w.StartDocument(MakeRef("r"), MakeRef(""));
  w.StartElement(MakeRef("a"));
  w.StartElement(MakeRef("b"));
  w.StartElement(MakeRef("c"));
  // Only c is closed by hand; Finish closes b, a and r from the inside out, each end tag indented
  // to its own depth.
  w.EndElement();
  w.Finish();
  EXPECT_EQ(out.text, "<?xml version=\"1.0\"?>\n<r>\n\t<a>\n\t\t<b>\n\t\t\t<c></c>\n\t\t</b>\n\t</a>\n</r>");
}

TEST(XMLWriter, WrittenFilesReadBackByteForByte) {
  std::string every;
  // The value includes the zero byte, CR and LF, so it survives only if lengths are carried along
  // and line ends are not normalised on the way.
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  // The second value already looks escaped. Its ampersands must be escaped again, so that "&#x41;"
  // returns as six characters and not as "A".
  const std::string values[] = {every, "&#x41; &amp; ]]> <!-- -->", "", "\xc3\xa9t\xc3\xa9"};

  Output out;
  XMLWriterPL w(out.lines, XMLWriterPL::Indented);
  w.StartDocument(MakeRef("GatherStatus"), MakeRef("UTF-8"));
  for (const std::string& v : values) {
    XMLWriterPL::AttributeList attributes;
    attributes.Append({MakeRef("value"), MakeRef(v)});
    // A second attribute shows that the first value ended at its own closing quote.
    attributes.Append({MakeRef("other"), MakeRef("x")});
    w.StartElement(MakeRef("Record"), attributes);
    w.WriteText(MakeRef(v));
    w.EndElement();
  }
  w.Finish();

  XMLTreeParserPL p;
  p.Parse(MakeRef(out.text));
  ASSERT_NE(p.Root(), nullptr);
  EXPECT_FALSE(p.HasOpenElements());
  EXPECT_EQ(std::string(AsStringView(p.Root()->Name())), "GatherStatus");
  auto& records = p.Root()->ChildElements();
  // This has to stop the test on a mismatch, because the loop below advances the record iterator
  // once per value without checking for the end.
  ASSERT_EQ(records.size(), std::size(values));
  auto record = records.begin();
  for (const std::string& v : values) {
    SCOPED_TRACE(v.substr(0, 20));
    EXPECT_EQ(std::string(AsStringView(record->GetAttribute(MakeRef("value")))), v);
    EXPECT_EQ(std::string(AsStringView(record->GetAttribute(MakeRef("other")))), "x");
    EXPECT_EQ(std::string(AsStringView(record->Text())), v);
    ++record;
  }
}

}  // namespace

}  // namespace xml_writer_test

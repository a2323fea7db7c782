#include "formats/xml/XMLTextWriter.h"

#include <gtest/gtest.h>

#include <string>

#include "formats/xml/XMLTreeParser.h"
#include "formats/xml/XMLValues.h"
#include "foundation/numbers/Numerals.h"

namespace xml_text_writer_test {

namespace {

std::string S(UStringRef<UTF8> r) { return std::string(AsStringView(r)); }

// A writer over a text builder; Result is everything written.
struct Output {
  explicit Output(std::int32_t layout = XMLTextWriter::Indented) : writer(built, layout) {}
  std::string Result() const { return S(built.Ref()); }
  UStringBuilder<UTF8> built;
  XMLTextWriter writer;
};

TEST(XMLTextWriter, KeepsStartTagsOpenForAttributes) {
  Output out;
  WriteXMLDeclaration(out.writer, false);
  out.writer.StartElement("r");
  out.writer.StartElement("a");
  out.writer.AddAttribute("n", MakeRef("1"));
  out.writer.EndElement();
  out.writer.EndElement();
  out.writer.Finish(false);
  EXPECT_EQ(out.Result(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r>\n\t<a n=\"1\"></a>\n</r>\n");

  Output bare(XMLTextWriter::Compact);
  WriteXMLDeclaration(bare.writer, true);
  bare.writer.StartElement("r");
  bare.writer.WriteNumber(0);
  bare.writer.StartElement("n");
  bare.writer.WriteNumber(4294967295u);
  bare.writer.Finish(true);
  EXPECT_EQ(bare.Result(), "<?xml version=\"1.0\"?><r>0<n>4294967295</n></r>");
}

TEST(XMLTextWriter, ChoosesCDATAOnlyWhereItFits) {
  struct Case {
    const char* text;
    bool escapeLineBreaks;
    const char* written;
  } cases[] = {
      {"a<b", false, "<![CDATA[a<b]]>"},
      {"x]]>y<", false, "x]]&gt;y&lt;"},
      {"plain", false, "plain"},
      {"a&b\n", false, "<![CDATA[a&b\n]]>"},
      {"a&b\n", true, "a&amp;b&#xa;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Output out(XMLTextWriter::Compact);
    out.writer.SetEscapeLineBreaks(c.escapeLineBreaks);
    out.writer.StartElement("e");
    out.writer.WriteChoosingCDATA(MakeRef(c.text));
    out.writer.EndElement();
    EXPECT_EQ(out.Result(), std::string("<e>") + c.written + "</e>");
  }
}

TEST(XMLTextWriter, EscapesTextAndValuesByTheirTables) {
  const std::string text = std::string("\x01\t\"'\xc3\xa9<>&\r\n\x7f", 12);
  for (bool escapeLineBreaks : {false, true}) {
    Output out(XMLTextWriter::Compact);
    out.writer.SetEscapeLineBreaks(escapeLineBreaks);
    out.writer.StartElement("e");
    out.writer.AddAttribute("v", MakeRef("<>\"&'\r\n"));
    out.writer.WriteText(MakeRef(text));
    out.writer.EndElement();
    const std::string lines = escapeLineBreaks ? "&#xd;&#xa;" : "\r\n";
    EXPECT_EQ(out.Result(), "<e v=\"&lt;&gt;&quot;&amp;'" + lines + "\">\\\x01\t\"'\xc3\xa9&lt;&gt;&amp;" + lines +
                                "\\\x7f</e>");
  }
}

TEST(XMLTextWriter, EndTagsWithNothingOpenStillCount) {
  Output out;
  out.writer.EndElement();
  out.writer.WriteText(MakeRef("t"));
  EXPECT_EQ(out.Result(), "\nt");
}

TEST(XMLTextWriter, WritesWholeTreesWithAttributesInNameOrder) {
  XercesInitializer library;
  XMLTreeElementPtr tree = ParseXMLTree(ByteRange(std::string_view("<r z='1' a='&amp;'><c>x</c><d/></r>")), nullptr);
  Output out;
  WriteXMLDeclaration(out.writer, false);
  out.writer.WriteElementHeader(*tree);
  out.writer.Finish(true);
  EXPECT_EQ(out.Result(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r a=\"&amp;\" z=\"1\">\n\t<c>x</c>\n\t<d></d>\n</r>");
  // And it reads back to the same tree.
  XMLTreeElementPtr again = ParseXMLTree(ByteRange(out.Result()), nullptr);
  EXPECT_EQ(S(again->GetAttribute("a")), "&");
  EXPECT_EQ(S(again->GetChild(MakeRef("c")).Text()), "x");
}

TEST(XMLValues, BooleansNumbersAndTextsInTheirFixedForms) {
  XercesInitializer library;
  struct BoolCase {
    const char* text;
    bool value;
  } bools[] = {{"0", false}, {"false", false}, {"False", true}, {"no", true},
               {"1", true},  {"true", true},   {"", true}};
  for (const BoolCase& c : bools) {
    SCOPED_TRACE(c.text);
    XMLTreeElement e(MakeRef("b"), XMLAttributeMap{});
    e.AppendText(MakeRef(c.text));
    bool out = !c.value;
    EXPECT_EQ(ReadXMLBool(e, out), c.value);
    EXPECT_EQ(out, c.value);
  }

  XMLTreeElementPtr tree =
      ParseXMLTree(ByteRange(std::string_view("<r empty='' off='false' s='v'><n>4294967295</n><big>4294967296</big>"
                                              "<sp> 7</sp><neg>-1</neg><t>a&amp;b</t></r>")),
                   nullptr);
  bool flag = true;
  EXPECT_FALSE(ReadXMLBoolAttribute(*tree, MakeRef("missing"), flag));
  EXPECT_TRUE(ReadXMLBoolAttribute(*tree, MakeRef("empty"), flag));
  EXPECT_FALSE(ReadXMLBoolAttribute(*tree, MakeRef("off"), flag));

  std::uint32_t n = 5;
  ReadXMLUInt32(tree->GetChild(MakeRef("n")), n);
  EXPECT_EQ(n, 4294967295u);
  n = 5;
  EXPECT_THROW(ReadXMLUInt32(tree->GetChild(MakeRef("big")), n), NumeralTooLarge);
  EXPECT_THROW(ReadXMLUInt32(tree->GetChild(MakeRef("sp")), n), NotANumeral);
  EXPECT_THROW(ReadXMLUInt32(tree->GetChild(MakeRef("neg")), n), NotANumeral);
  EXPECT_EQ(n, 5u);

  CopiedUString<UTF8> text;
  std::string plain;
  ReadXMLText(tree->GetChild(MakeRef("t")), text);
  ReadXMLText(tree->GetChild(MakeRef("t")), plain);
  EXPECT_EQ(S(text.Ref()), "a&b");
  EXPECT_EQ(plain, "a&b");
  ReadXMLAttributeText(*tree, MakeRef("s"), text);
  EXPECT_EQ(S(text.Ref()), "v");
  EXPECT_THROW(ReadXMLAttributeText(*tree, MakeRef("x"), text), NoSuchAttribute);

  Output out(XMLTextWriter::Compact);
  out.writer.StartElement("r");
  WriteXMLBoolAttribute(out.writer, MakeRef("f"), false);
  WriteXMLAttribute(out.writer, MakeRef("s"), std::string("a\"b"));
  WriteXMLBool(out.writer, true);
  WriteXMLString(out.writer, MakeRef("<x>"));
  out.writer.EndElement();
  EXPECT_EQ(out.Result(), "<r f=\"false\" s=\"a&quot;b\">true<![CDATA[<x>]]></r>");
}

}  // namespace

}  // namespace xml_text_writer_test

#include "formats/xml/SimpleXMLParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace simple_xml_parser_test {

namespace {

// Writes every event as text: S(name|a=v|...) E(name) T(text) P(name|...).
class EventLog : public XMLHandler {
 public:
  void StartElement(UStringRef<UTF8> name, XMLAttributeList attributes) override {
    log += "S(" + Tag(name, attributes) + ")";
  }
  void EndElement(UStringRef<UTF8> name) override { log += "E(" + std::string(AsStringView(name)) + ")"; }
  void Text(UStringRef<UTF8> text) override { log += "T(" + std::string(AsStringView(text)) + ")"; }
  void ProcessingInstruction(UStringRef<UTF8> name, XMLAttributeList attributes) override {
    log += "P(" + Tag(name, attributes) + ")";
  }
  std::string log;

 private:
  static std::string Tag(UStringRef<UTF8> name, XMLAttributeList attributes) {
    std::string s(AsStringView(name));
    for (const XMLAttribute* a : attributes) {
      s += "|" + std::string(AsStringView(a->name.Ref())) + "=" + std::string(AsStringView(a->value.Ref()));
    }
    return s;
  }
};

std::string Events(const std::string& input) {
  EventLog log;
  SimpleXMLParserPL parser(log);
  parser.Parse(MakeRef(input));
  return log.log;
}

TEST(SimpleXMLParser, EventsFollowTheStateTable) {
  struct Case {
    const char* input;
    const char* events;
  } cases[] = {
      {R"(<?xml version="1.0" encoding="UTF-8"?>)", "P(?xml|version=1.0|encoding=UTF-8)"},
      {"<?xml?>", "P(?xml?)"},
      {"<a>x&amp;y</a>", "S(a)T(x)T(&)T(y)E(a)"},
      {"<a>&#x41;&#x100;&apos;</a>", "S(a)T(A)T(&#x100;)T(&apos;)E(a)"},
      {"<a>&lt;&gt;&quot;&#65;&#X41;&Amp;</a>", "S(a)T(<)T(>)T(\")T(&#65;)T(&#X41;)T(&Amp;)E(a)"},
      {"<!-- a - b -- c -->", ""},
      {"<!-- x --->", ""},
      {"<!-- x -->y<b>", "T(y)S(b)"},
      {"<a-b-c>z<d>--><e>", "S(e)"},
      {"<a-b>", "S(ab)"},
      {"<![CDATA[x<y]]z]]>", "T(x<y]]z)"},
      {"<a><![CDATA[&amp;]]></a>", "S(a)T(&amp;)E(a)"},
      {"<a/>", "E(a)"},
      {"<a b='1'/>", ""},
      {"<a b='1'/>='2'>", "S(a|b=1|/>=2)"},
      {"< a>", "S(a)"},
      {"<a\tb='1'>", "S(a\tb='1')"},
      {"<a\nb='1'>", "S(a\nb='1')"},
      {"<a  b = '1'>", "S(a|b =1)"},
      {"<a b='x\"<y' c=\"it's\">", "S(a|b=x\"<y|c=it's)"},
      {"<a b=1 c='2'>", "S(a|b=2)"},
      {"<a b='&lt;&#x41;&apos;'>", "S(a|b=<A&apos;)"},
      {"<a>x&y<b>z;w", "S(a)T(x)T(&y<b>z;)"},
      {"<?pi data?>", ""},
      {"<?pi data?><a b='1'>", "P(?pi|data?><a b=1)"},
      {"<!DOCTYPE r><a x='1'>", "S(!DOCTYPE|r><a x=1)"},
      {"<>", "S()"},
      {"</a >", "E(a )"},
      {"<a>text", "S(a)"},
      {"outside<a>", "T(outside)S(a)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Events(c.input), c.events);
  }
}

TEST(SimpleXMLParser, ReferencesGiveOneByte) {
  struct Case {
    const char* reference;
    std::string decoded;
  } cases[] = {
      {"&#xe9;", std::string(1, '\xe9')},
      {"&#xff;", std::string(1, '\xff')},
      {"&#x0;", std::string(1, '\0')},
      {"&#x;", std::string(1, '\0')},          // no digits read as 0
      {"&#x 41;", "A"},                         // leading blanks, as strtol reads them
      {"&#x0x41;", "A"},
      {"&#x-1;", std::string(1, '\xff')},       // -1 is at most 255: its low byte
      {"&#x100;", "&#x100;"},
      {"&#x100000041;", "A"},                   // only the low 32 bits count
      {"&#xffffffffffffffffffff;", std::string(1, '\xff')},  // saturates, low 32 bits -1
      {"&#xg;", std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(std::string(AsStringView(SimpleXMLParserPL::DecodeEntity(MakeRef(c.reference)).Ref())), c.decoded);
  }
}

TEST(SimpleXMLParser, PiecesCutAnywhereGiveTheSameEvents) {
  const std::string document =
      "<?xml version=\"1.0\"?>\n<r a='1' b=\"&amp;&#xc3;\">\n\t<s>x&lt;y</s><!-- c -- --><![CDATA[p]]q]]>"
      "<t/></r>tail";
  const std::string whole = Events(document);
  for (std::size_t cut = 0; cut <= document.size(); ++cut) {
    EventLog log;
    SimpleXMLParserPL parser(log);
    parser.Parse(MakeRef(document.substr(0, cut)));
    parser.Parse(MakeRef(document.substr(cut)));
    EXPECT_EQ(log.log, whole) << "cut at " << cut;
  }
  EventLog bytes;
  SimpleXMLParserPL parser(bytes);
  for (char c : document) parser.Parse(MakeRef(std::string(1, c)));
  EXPECT_EQ(bytes.log, whole);
}

TEST(SimpleXMLParser, AttributeRecordsAreReusedWithoutLeakingValues) {
  // A tag with fewer attributes than the one before must not see the old ones.
  EXPECT_EQ(Events("<a x='1' y='2' z='3'><b q='9'><c>"), "S(a|x=1|y=2|z=3)S(b|q=9)S(c)");
}

}  // namespace

}  // namespace simple_xml_parser_test

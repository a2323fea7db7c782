/*
 * Checks element trees built from XML bytes in two ways: ParseXMLTree, which goes through the XML
 * library, and ParseSimpleXMLTree, a smaller parser with looser rules. The fixture keeps the
 * library set up around each test body. The tests read the returned root for names, text,
 * attributes and children, and show where the two parsers differ. Others cover reusing a parser
 * after an error, releasing a very deep tree, and recognising UTF-8 in a declaration's attributes.
 */
#include "formats/xml/XMLTreeParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xml_tree_parser_test {

namespace {

// The text is copied, so the result stays valid after the tree it came from is gone.
std::string S(UStringRef<UTF8> r) { return std::string(AsStringView(r)); }

ByteRange Bytes(std::string_view s) { return ByteRange(s); }

class XMLTrees : public testing::Test {
 protected:
  // As a fixture member it is constructed before the test body and destroyed after the body's
  // parsers and trees.
  XercesInitializer library_;
};

std::vector<std::string> ChildNames(const XMLTreeElement& e) {
  std::vector<std::string> names;
  for (const XMLTreeElement& c : e.Children()) names.push_back(S(c.Name()));
  return names;
}

TEST_F(XMLTrees, TextOfAnElementJoinsEveryPiece) {
  // The unary plus turns each lambda into a plain function pointer; without it the two lambdas
  // have different types and the braced list has no common element type.
  for (auto parse : {+[](ByteRange b) { return ParseXMLTree(b, nullptr); }, +[](ByteRange b) {
         return ParseSimpleXMLTree(b);
       }}) {
    XMLTreeElementPtr root = parse(Bytes("<r>a<c1>x</c1>b<c2/>c</r>"));
    EXPECT_EQ(S(root->Name()), "r");
    // The loop does not know which parser ran, so the child count tells: two children mean that c2
    // became an element of its own.
    if (root->Children().size() == 2) {
      EXPECT_EQ(S(root->Text()), "abc");  // the library reads <c2/> as an element
    } else {
      EXPECT_EQ(S(root->Text()), "ab");  // the small parser's <c2/> closes r
    }
    EXPECT_EQ(S(root->Children().front().Text()), "x");
  }
  XMLTreeElementPtr spaced = ParseXMLTree(Bytes("<r>\n\t<a></a>\n\t<b/>\n</r>"), nullptr);
  // Whitespace between children counts as text: the pieces "\n\t", "\n\t" and "\n" are joined
  // unchanged.
  EXPECT_EQ(S(spaced->Text()), "\n\t\n\t\n");
  EXPECT_TRUE(spaced->Children()[0].Text().IsEmpty());
}

TEST_F(XMLTrees, LookupsAreExact) {
  XMLTreeElementPtr root =
      ParseXMLTree(Bytes("<r><Host n='1'/><Host n='2' url='u'/><Other/></r>"), nullptr);
  // Both Host elements match; the lookup gives the first in document order, so n is 1.
  EXPECT_EQ(S(root->GetChild(MakeRef("Host")).GetAttribute("n")), "1");
  EXPECT_TRUE(root->HasChild(MakeRef("Other")));
  EXPECT_FALSE(root->HasChild(MakeRef("host")));
  EXPECT_THROW((void)root->GetChild(MakeRef("host")), NoSuchChildElement);
  const XMLTreeElement& second = root->Children()[1];
  EXPECT_TRUE(second.HasAttribute("url"));
  EXPECT_THROW((void)second.GetAttribute(MakeRef("Url")), NoSuchAttribute);
  EXPECT_FALSE(second.HasChildren());
}

TEST_F(XMLTrees, AttributesIterateInNameOrderOnePerName) {
  XMLTreeElementPtr root = ParseXMLTree(Bytes("<r b='2' a='1' ab='3'/>"), nullptr);
  std::vector<std::string> order;
  for (const auto& [name, value] : root->Attributes()) order.push_back(S(name.Ref()) + "=" + S(value.Ref()));
  // Order follows the names, not the document: "a" sorts before "ab" because a prefix comes first,
  // and b, though written first, ends up last.
  EXPECT_EQ(order, (std::vector<std::string>{"a=1", "ab=3", "b=2"}));
  root->SetAttribute(MakeRef("a"), MakeRef("9"));
  root->SetAttribute(MakeRef("c"), MakeRef(""));
  // Setting a replaces its value and setting c adds an entry, so three attributes become four. The
  // empty value of c still counts as an attribute.
  EXPECT_EQ(root->Attributes().size(), 4u);
  EXPECT_EQ(S(root->GetAttribute("a")), "9");
  EXPECT_TRUE(root->GetAttribute("c").IsEmpty());
}

TEST_F(XMLTrees, SmallParserTreesKeepPrefixesAndLaterAttributes) {
  // The repeated x is not well-formed XML, so this text suits only the small parser; the library
  // gets its own document below.
  const std::string doc = "<?xml version='1.0'?><p:a xmlns:p='urn:p' x='1' x='2'><b></b></p:a>";
  XMLTreeElementPtr simple = ParseSimpleXMLTree(Bytes(doc));
  EXPECT_EQ(S(simple->Name()), "p:a");
  EXPECT_EQ(S(simple->GetAttribute("x")), "2");
  XMLTreeElementPtr library = ParseXMLTree(Bytes("<p:a xmlns:p='urn:p' x='1'><b/></p:a>"), nullptr);
  EXPECT_EQ(S(library->Name()), "a");
  EXPECT_EQ(ChildNames(*library), (std::vector<std::string>{"b"}));
}

TEST_F(XMLTrees, SmallParserTakesWhatWasBuiltAndNeedsARoot) {
  XMLTreeElementPtr open = ParseSimpleXMLTree(Bytes("<a><b>"));
  EXPECT_EQ(S(open->Name()), "a");
  EXPECT_EQ(ChildNames(*open), (std::vector<std::string>{"b"}));
  EXPECT_THROW((void)ParseSimpleXMLTree(Bytes("no tag at all")), FormatError);
  // An XML declaration does not count as a root, so this fails just like text without a tag.
  EXPECT_THROW((void)ParseSimpleXMLTree(Bytes("<?xml version='1.0'?>")), FormatError);
}

TEST_F(XMLTrees, LibraryErrorsPassThroughAndLeaveNothingBehind) {
  // The tree is declared before the parser that reports into it, so it is destroyed after it.
  XMLTreeParser tree;
  XercesSAXParser parser(tree, nullptr, nullptr);
  EXPECT_THROW((void)ParseIntoTree(parser, tree, Bytes("<r><a>")), ExceptionPL);
  // The failed document's open elements must not adopt the next document.
  XMLTreeElementPtr next = ParseIntoTree(parser, tree, Bytes("<s/>"));
  EXPECT_EQ(S(next->Name()), "s");
  EXPECT_FALSE(next->HasChildren());
}

TEST_F(XMLTrees, DeepTreesAreReleasedWithoutRecursion) {
  XMLTreeElement root(MakeRef("r"), XMLAttributeMap{});
  XMLTreeElement* at = &root;
  // AddChild returns the child inside the tree, so each round goes one level deeper. At 300000
  // levels, a destructor calling itself once per level could exhaust the stack.
  for (int i = 0; i < 300000; ++i) at = &at->AddChild(XMLTreeElement(MakeRef("e"), XMLAttributeMap{}));
  // The chain changes owner first, so the assignment that follows has to release it, not just a
  // destructor at the end of the test.
  XMLTreeElement moved = std::move(root);
  moved = XMLTreeElement();  // releasing the old subtree must not recurse either
  EXPECT_FALSE(moved.HasChildren());
}

// Name and value match without regard to case, and the first encoding attribute decides:
// ISO-8859-1 followed by utf-8 gives false.
TEST(DeclaresUTF8, LooksAtTheFirstEncodingAttribute) {
  struct Case {
    std::vector<XMLAttribute> attributes;
    bool expected;
  } cases[] = {
      {{{MakeRef("version"), MakeRef("1.0")}, {MakeRef("encoding"), MakeRef("UTF-8")}}, true},
      {{{MakeRef("ENCODING"), MakeRef("utf-8")}}, true},
      {{{MakeRef("encoding"), MakeRef("")}}, false},
      {{{MakeRef("encoding"), MakeRef("ISO-8859-1")}, {MakeRef("encoding"), MakeRef("utf-8")}}, false},
      {{{MakeRef(""), MakeRef("utf-8")}}, false},
      {{{MakeRef("version"), MakeRef("1.0")}}, false},
  };
  for (const Case& c : cases) {
    // The list holds pointers into the case's own attributes, which outlive the call.
    std::vector<const XMLAttribute*> list;
    for (const XMLAttribute& a : c.attributes) list.push_back(&a);
    EXPECT_EQ(DeclaresUTF8(XMLAttributeList(list.data(), list.size())), c.expected);
  }
}

}  // namespace

}  // namespace xml_tree_parser_test

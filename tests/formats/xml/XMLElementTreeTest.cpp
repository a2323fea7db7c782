#include "formats/xml/XMLElementTree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xml_element_tree_test {

namespace {

std::string S(UStringRef<UTF8> r) { return std::string(AsStringView(r)); }

std::vector<std::string> ChildNames(XMLElementPL& e) {
  std::vector<std::string> names;
  for (XMLElementPL& c : e.ChildElements()) names.push_back(S(c.Name()));
  return names;
}

TEST(XMLElementTree, BuildsElementsInDocumentOrder) {
  XMLTreeParserPL p;
  p.Parse(MakeRef("<?xml version=\"1.0\"?><a><b></b><b></b></a>"));
  ASSERT_NE(p.Root(), nullptr);
  EXPECT_FALSE(p.HasOpenElements());
  EXPECT_EQ(S(p.Root()->Name()), "a");
  EXPECT_EQ(ChildNames(*p.Root()), (std::vector<std::string>{"b", "b"}));
}

TEST(XMLElementTree, IsLooseAboutEndTagsAndOutsideText) {
  {
    // The empty-element tag only ends 'a' early; 'y' falls outside.
    XMLTreeParserPL p;
    p.Parse(MakeRef("<a>x<b/>y</a>"));
    EXPECT_EQ(S(p.Root()->Text()), "x");
    EXPECT_TRUE(p.Root()->ChildElements().empty());
    EXPECT_FALSE(p.HasOpenElements());
  }
  {
    XMLTreeParserPL p;
    p.Parse(MakeRef("<a></b>"));
    EXPECT_FALSE(p.HasOpenElements());
  }
  {
    XMLTreeParserPL p;
    p.Parse(MakeRef("<a><b>"));
    EXPECT_TRUE(p.HasOpenElements());
    p.ClearOpenElements();
    EXPECT_FALSE(p.HasOpenElements());
    EXPECT_EQ(ChildNames(*p.Root()), (std::vector<std::string>{"b"}));
  }
  {
    XMLTreeParserPL p;
    p.Parse(MakeRef("before<a>in</a>after<"));
    EXPECT_EQ(S(p.Root()->Text()), "in");
  }
  {
    XMLTreeParserPL p;
    p.Parse(MakeRef("no tags at all"));
    EXPECT_EQ(p.Root(), nullptr);
  }
}

TEST(XMLElementTree, AttributeLookupIgnoresCaseAndTakesTheFirst) {
  XMLTreeParserPL p;
  p.Parse(MakeRef("<a n='1' N='2' e=''></a>"));
  XMLElementPL& a = *p.Root();
  EXPECT_EQ(S(a.GetAttribute(MakeRef("N"))), "1");
  EXPECT_EQ(a.Attributes().size(), 3u);
  EXPECT_TRUE(a.HasAttribute(MakeRef("E")));
  EXPECT_TRUE(a.GetAttribute(MakeRef("e")).IsEmpty());
  EXPECT_FALSE(a.HasAttribute(MakeRef("missing")));
  EXPECT_TRUE(a.GetAttribute(MakeRef("missing")).IsEmpty());
}

TEST(XMLElementTree, SecondTopLevelElementRefillsTheRoot) {
  XMLTreeParserPL p;
  p.Parse(MakeRef("<r x='1'>t<c1></c1><c2></c2></r><s y='2'><d></d></s>"));
  XMLElementPL& root = *p.Root();
  EXPECT_EQ(S(root.Name()), "s");
  ASSERT_EQ(root.Attributes().size(), 1u);
  EXPECT_EQ(S(root.Attributes()[0].name.Ref()), "y");
  EXPECT_TRUE(root.Text().IsEmpty());
  EXPECT_EQ(ChildNames(root), (std::vector<std::string>{"d"}));
}

TEST(XMLElementTree, CopiesAreDeepAndIndependent) {
  XMLElementPL copy;
  {
    XMLTreeParserPL p;
    p.Parse(MakeRef("<a k='v'>t<b><c>deep</c></b></a>"));
    copy = *p.Root();
  }
  EXPECT_EQ(S(copy.GetAttribute(MakeRef("k"))), "v");
  XMLElementPL& b = copy.ChildElements().front();
  EXPECT_EQ(S(b.ChildElements().front().Text()), "deep");
}

TEST(XMLElementTree, DeepDocumentsAreReleasedWithoutRecursion) {
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<e>";
  XMLTreeParserPL p;
  p.Parse(MakeRef(deep));
  EXPECT_TRUE(p.HasOpenElements());
  // Destroying the parser releases the whole chain; a recursive destructor
  // would overflow the stack here.
}

}  // namespace

}  // namespace xml_element_tree_test

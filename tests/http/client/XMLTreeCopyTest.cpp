#include "http/client/XMLTreeCopy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace xml_tree_copy_test {


namespace {

std::string S(UStringRef<UTF8> r) { return std::string(AsStringView(r)); }

// The shape of a tree as text: name[attributes](children).
std::string Shape(const XMLElementPL::ChildList& list) {
  std::string out;
  for (const XMLElementPL& e : list) {
    out += S(e.Name()) + "[";
    for (const XMLAttribute& a : e.Attributes()) out += S(a.name.Ref()) + "=" + S(a.value.Ref()) + ";";
    out += "](" + Shape(const_cast<XMLElementPL&>(e).ChildElements()) + ")";
  }
  return out;
}

std::unique_ptr<XMLTreeParserPL> Parse(const std::string& text) {
  auto parser = std::make_unique<XMLTreeParserPL>();
  parser->Parse(MakeRef(text));
  return parser;
}

TEST(XMLTreeCopyTest, CopyOutlivesTheParserAndItsTree) {
  const std::string long65(65, 'v');
  const std::string exactly64(64, 'w');
  const std::string document = "<root><a x=\"" + long65 + "\" y=\"" + exactly64 +
                               "\"><b><c deep=\"1\"></c></b><b2></b2></a><d></d></root>";
  XMLElementPL::ChildList kept;
  std::string shapeBefore;
  {
    auto parser = Parse(document);
    ASSERT_NE(parser->Root(), nullptr);
    shapeBefore = Shape(parser->Root()->ChildElements());
    CopyXMLTree(kept, parser->Root()->ChildElements());
  }  // parser and source tree gone
  EXPECT_EQ(Shape(kept), shapeBefore);
  EXPECT_EQ(Shape(kept), "a[x=" + long65 + ";y=" + exactly64 + ";](b[](c[deep=1;]())b2[]())d[]()");
  EXPECT_EQ(S(kept.front().GetAttribute(MakeRef("x"))), long65);

  // Appending keeps what the destination had; an empty source adds nothing.
  XMLElementPL::ChildList none;
  CopyXMLTree(kept, none);
  EXPECT_EQ(kept.size(), 2u);
  XMLElementPL::ChildList twice(kept);
  CopyXMLTree(twice, kept);
  EXPECT_EQ(twice.size(), 4u);

  DestroyXMLTree(kept);
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(twice.size(), 4u);  // copies own their storage
}

TEST(XMLTreeCopyTest, DeepTreesAreCopiedAndReleased) {
  std::string document;
  const int depth = 20000;
  for (int i = 0; i < depth; ++i) document += "<e>";
  for (int i = 0; i < depth; ++i) document += "</e>";
  XMLElementPL::ChildList kept;
  {
    auto parser = Parse("<root>" + document + "</root>");
    CopyXMLTree(kept, parser->Root()->ChildElements());
  }
  int levels = 0;
  for (XMLElementPL::ChildList* list = &kept; !list->empty(); list = &list->front().ChildElements()) ++levels;
  EXPECT_EQ(levels, depth);
  DestroyXMLTree(kept);  // without recursion: a deep tree does not exhaust the stack
}

}  // namespace

}  // namespace xml_tree_copy_test

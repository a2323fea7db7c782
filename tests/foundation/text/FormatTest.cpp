#include "foundation/text/Format.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

namespace format_test {

namespace {

using Text = CopiedUString<UTF8>;

std::string Render(std::string_view tmpl, std::vector<std::string> args) {
  std::vector<UStringRef<UTF8>> refs;
  for (const std::string& a : args) refs.push_back(MakeRef(a));
  std::vector<FormatPair> pairs(refs.size());
  PairFormatArguments(MakeRef(tmpl), refs.data(), refs.data() + refs.size(), pairs.data(),
                      pairs.data() + pairs.size());
  Text out = ExpandFormatTokens(BoundFormat{MakeRef(tmpl), pairs.data(), pairs.data() + pairs.size()});
  return std::string(AsStringView(out));
}

TEST(Format, RendersTemplates) {
  struct Case {
    std::string_view tmpl;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"a}b", {}, "a}b"},  // a lone '}' is literal
      {"Requirement failure at {f}: {n} ({s})", {"x.cpp", "12", "p != 0"}, "Requirement failure at x.cpp: 12 (p != 0)"},
      {"{_obrace}x{_cbrace}", {}, "{x}"},
      {"{_cr}{_lf}{_crlf}{_tab}", {}, "\r\n\r\n\t"},
      {"{-x}", {"v"}, "v"},          // the first character of a name is not tested
      {"{{x}", {"v"}, "v"},          // "{{" is no escape: the name is "{x"
      {"{x}-{x}", {"b", "a"}, "a-a"},  // differing values: the one that sorts first wins
      {"[{a}]", {"{b}"}, "[{b}]"},   // braces inside an argument are plain bytes
      {"{b}{a}", {"1", "2"}, "12"},  // sorting the pairs keeps each name's value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tmpl));
    EXPECT_EQ(Render(c.tmpl, c.args), c.want);
  }
}

TEST(Format, BindingErrorsAreTheirOwnExceptions) {
  struct Case {
    std::string_view tmpl;
    std::vector<std::string> args;
    const std::type_info& error;
  };
  const Case cases[] = {
      {"", {"x"}, typeid(TooFewFormatArguments)},
      {"a{b", {}, typeid(BadFormatStringError)},
      {"{x} {", {"1"}, typeid(BadFormatStringError)},
      {"{}", {}, typeid(ImproperFormatVariableName)},
      {"{a b}", {"1"}, typeid(ImproperFormatVariableName)},
      {"{ab-}", {"1"}, typeid(ImproperFormatVariableName)},
      {"{_nope}", {}, typeid(UndefinedFormatVariable)},
      {"{_}", {}, typeid(UndefinedFormatVariable)},
      {"{a}{b}", {"1"}, typeid(TooManyFormatArguments)},
      {"{a}", {"1", "2"}, typeid(TooFewFormatArguments)},
      {"{_lf}", {"1"}, typeid(TooFewFormatArguments)},  // built-ins take no argument
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tmpl));
    try {
      Render(c.tmpl, c.args);
      ADD_FAILURE() << "no exception";
    } catch (const DebuggableException& e) {
      EXPECT_EQ(typeid(e), c.error) << e.what();
      EXPECT_STREQ(e.what(), ReadableTypeName(c.error));
    }
  }
}

TEST(Format, RenderingLooksUpEveryName) {
  // A bound format rendered against pairs that lack a name (as after a
  // template was swapped for an override with another placeholder).
  const FormatPair pair{MakeRef("a"), MakeRef("1")};
  EXPECT_THROW(ExpandFormatTokens(BoundFormat{MakeRef("{b}"), &pair, &pair + 1}), UndefinedFormatVariable);
  EXPECT_THROW(ExpandFormatTokens(BoundFormat{MakeRef("{}"), &pair, &pair + 1}), ImproperFormatVariableName);
}

TEST(Format, TokensWalkLiteralsAndPlaceholders) {
  FormatToken t(MakeRef("ab{c}{_tab}"));
  std::vector<std::pair<bool, std::string>> seen;
  for (t.Advance(); !t.AtEnd(); t.Advance()) seen.emplace_back(t.isPlaceholder, std::string(AsStringView(t.Text())));
  EXPECT_EQ(seen, (std::vector<std::pair<bool, std::string>>{{false, "ab"}, {true, "c"}, {true, "_tab"}}));
  EXPECT_EQ(t.textBegin, nullptr);
  EXPECT_FALSE(t.isPlaceholder);
}

TEST(Format, ConvenientFormsTakeOwnedTextsLiteralsAndTemporaries) {
  Text name(MakeRef("disk"));
  std::string kind = "full";
  Text out = RenderFormatText(MakeRef("{n} is {k} after {c} tries"), name, kind, DecimalText(3));
  EXPECT_EQ(AsStringView(out), "disk is full after 3 tries");
  EXPECT_EQ(AsStringView(RenderFormatTextTwoArguments(MakeRef("{a}{b}"), "x", MakeRef("y"))), "xy");

  auto bound = BindFormatArguments(MakeRef("<{a}>"), name);
  EXPECT_EQ(AsStringView(ExpandFormatTokens(bound)), "<disk>");
}

TEST(Format, RenderedTextStaysInlineUpToSixtyFourBytes) {
  const std::string s64(64, 'a'), s65(65, 'a');
  Text a = RenderFormatText(MakeRef("{x}"), s64);
  Text b = RenderFormatText(MakeRef("{x}"), s65);
  EXPECT_TRUE(a.IsInline());
  EXPECT_FALSE(b.IsInline());
  EXPECT_EQ(AsStringView(b), s65);
}

TEST(Format, DecimalText) {
  EXPECT_EQ(AsStringView(DecimalText(std::uint64_t{0})), "0");
  EXPECT_EQ(AsStringView(DecimalText(std::int64_t{0})), "0");
  EXPECT_EQ(AsStringView(DecimalText(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(AsStringView(DecimalText(UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(AsStringView(DecimalText(-42)), "-42");
  EXPECT_EQ(AsStringView(DecimalText(std::uint32_t{4294967295u})), "4294967295");
}

TEST(FormatOverrides, TableReadsKeyBeforeFirstTabAndValueAfterLast) {
  const std::string lines = "b\tB\r\nno tab here\n\tempty key\na\tignored\tA\n\nc\t";
  FormatOverrideTable table(MakeRef(lines));
  EXPECT_EQ(AsStringView(table.Lookup(MakeRef("a"))), "A");
  EXPECT_EQ(AsStringView(table.Lookup(MakeRef("b"))), "B");
  EXPECT_TRUE(table.HasKey(MakeRef("c")));
  EXPECT_EQ(AsStringView(table.Lookup(MakeRef("c"))), "");
  EXPECT_FALSE(table.HasKey(MakeRef("no tab here")));
  EXPECT_FALSE(table.HasKey(MakeRef("")));
  EXPECT_THROW(table.Lookup(MakeRef("z")), FormatOverrideNotFound);
}

TEST(FormatOverrides, NewestScopeWinsAndLeavingRestoresTheDefault) {
  const auto key = MakeRef("Hello {name}");
  EXPECT_EQ(FormatWithOverrides(key, key).text.Begin(), key.Begin());

  const std::string older = "Hello {name}\tBonjour {name}\n";
  const std::string newer = "Hello {name}\tHallo {name}\n";
  FormatOverrideTable olderTable(MakeRef(older)), newerTable(MakeRef(newer));
  {
    FormatOverrideScope first(olderTable);
    EXPECT_EQ(AsStringView(FormatWithOverrides(key, key).text), "Bonjour {name}");
    {
      FormatOverrideScope second(newerTable);
      EXPECT_EQ(AsStringView(FormatWithOverrides(key, key).text), "Hallo {name}");
    }
    EXPECT_EQ(AsStringView(FormatWithOverrides(key, key).text), "Bonjour {name}");
  }
  EXPECT_FALSE(FormatOverrideContext::Instance().HasOverride(key));
}

TEST(FormatOverrides, InstalledContextReplacesTheDefault) {
  EXPECT_EQ(FormatOverrideContext::Installed(), nullptr);
  FormatOverrideContext& fallback = FormatOverrideContext::Instance();
  FormatOverrideContext::Install(fallback.NewContext());
  ASSERT_NE(FormatOverrideContext::Installed(), nullptr);
  EXPECT_EQ(&FormatOverrideContext::Instance(), FormatOverrideContext::Installed());

  const std::string lines = "k\tv\n";
  FormatOverrideTable table(MakeRef(lines));
  {
    FormatOverrideScope scope(table);
    EXPECT_TRUE(FormatOverrideContext::Installed()->HasOverride(MakeRef("k")));
    EXPECT_FALSE(fallback.HasOverride(MakeRef("k")));
  }
  FormatOverrideContext::Install(nullptr);
  EXPECT_EQ(&FormatOverrideContext::Instance(), &fallback);
}

}  // namespace

}  // namespace format_test

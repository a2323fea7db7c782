/*
 * Checks when two URLs count as the same, and that the ordering used for sorted containers agrees
 * with that. Equals, URLEquivalent and Less are run on the same pairs, and kForms supplies
 * spellings for which plain byte order would give other answers. The later tests cover
 * URLPathComponent, which walks the components of a path, the lookups by position, the replacement
 * of a component, and URLPathSegment, which splits a component into name and parameters.
 */
#include "formats/url/URLEquivalence.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace url_equivalence_test {

namespace {

using Text = UStringRef<UTF8>;

std::string S(Text t) { return std::string(AsStringView(t)); }
std::string S(const CopiedUString<UTF8>& t) { return S(t.Ref()); }

TEST(URLEquals, EscapesDoNotMakeUrlsDifferentButCaseAndPortsDo) {
  // Paths are split at the written slashes before escapes are decoded, so "a%2Fb" is one component
  // and "a/b" is two. Case counts even in scheme and host, and port 80 is not taken as a default.
  // An empty query differs from none, although URLComponents writes both the same way.
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"x://h/%41", "x://h/A", true},
      {"x://h/%41", "x://h/a", false},
      {"x://h/a%2Fb", "x://h/a/b", false},  // components, not decoded text
      {"x://H/", "x://h/", false},
      {"X://h", "x://h", false},
      {"x://h:80/", "x://h/", false},
      {"m:a#1", "m:a#2", true},  // opaque: the fragment is not compared
      {"m:%61", "m:a", true},
      {"x:/a#1", "x:/a#2", false},
      {"x:/a#%31", "x:/a#1", true},
      {"x://h/a;x", "x://h/a;%78", false},  // parameters compare byte for byte
      {"x://h/a/", "x://h/a", false},
      {"x://h/a?q=%20", "x://h/a?q= ", true},
      {"x://h/a?", "x://h/a", false},
      {"x://%68/", "x://h/", true},
      {"/a", "a", false},
      {"", "", true},
      {"x://h", "x://h/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(URLInfo::Equals(MakeRef(c.a), MakeRef(c.b)), c.equal);
    EXPECT_EQ(URLInfo::Equals(MakeRef(c.b), MakeRef(c.a)), c.equal);
    EXPECT_EQ(URLEquivalent(URLInfo(MakeRef(c.a)), URLInfo(MakeRef(c.b))), c.equal);
    // Less may hold in one direction at most. Equal URLs must be unordered, and unequal ones must
    // be ordered in exactly one direction, or a sorted container would merge or lose keys.
    EXPECT_FALSE(URLInfo::Less(MakeRef(c.a), MakeRef(c.b)) && URLInfo::Less(MakeRef(c.b), MakeRef(c.a)));
    if (c.equal) {
      EXPECT_FALSE(URLInfo::Less(MakeRef(c.a), MakeRef(c.b)));
    } else {
      EXPECT_NE(URLInfo::Less(MakeRef(c.a), MakeRef(c.b)), URLInfo::Less(MakeRef(c.b), MakeRef(c.a)));
    }
  }
}

TEST(URLPathEquivalent, ComparesComponentByComponent) {
  EXPECT_TRUE(URLPathEquivalent(MakeRef("/a/%62"), MakeRef("/a/b")));
  // Only the component's name is compared with escapes decoded; its parameters must match as
  // written, so 'x' and "%78" differ.
  EXPECT_FALSE(URLPathEquivalent(MakeRef("/a;x"), MakeRef("/a;%78")));
  EXPECT_FALSE(URLPathEquivalent(MakeRef("/a/"), MakeRef("/a")));
  EXPECT_FALSE(URLPathEquivalent(MakeRef("/a"), MakeRef("a")));
  EXPECT_TRUE(URLPathEquivalent(MakeRef(""), MakeRef("")));
  EXPECT_FALSE(URLPathEquivalent(MakeRef(""), MakeRef("/")));
}

// Written forms chosen so that raw byte order and equivalence disagree:
// "%41" sorts before "0" by bytes but is equivalent to "A", which sorts after.
const char* const kForms[] = {
    "x://h/%41", "x://h/0",   "x://h/A",   "x://h/a",     "x://h/%61", "x://h/%2F", "x://h//",
    "x://h/a;b", "x://h/a;%62", "x://h",   "x://h/",      "x://h/?",   "x://h/?%3f", "x://h/??",
    "x://%48/",  "x://H/",    "m:a#1",     "m:%61#2",     "m:b",       "x:/a#1",    "x:/a#%31",
    "/a",        "a",         "",          "?q",          "#f",        "x://h:80/", "y://h/",
};

TEST(URLInfoLess, IsAStrictWeakOrdering) {
  const auto less = [](const char* a, const char* b) { return URLInfo::Less(MakeRef(a), MakeRef(b)); };
  const auto equivalent = [&](const char* a, const char* b) { return !less(a, b) && !less(b, a); };
  // All pairs and triples of the forms are tried, so a form added to kForms is tested against the
  // others without further work here.
  for (const char* a : kForms) {
    EXPECT_FALSE(less(a, a)) << a;
    for (const char* b : kForms) {
      // Incomparability is exactly equivalence of the URLs.
      EXPECT_EQ(equivalent(a, b), URLInfo::Equals(MakeRef(a), MakeRef(b))) << a << " | " << b;
      for (const char* c : kForms) {
        if (less(a, b) && less(b, c)) {
          EXPECT_TRUE(less(a, c)) << a << " < " << b << " < " << c;
        }
        // Being unordered must carry over from a to b to c. An ordering can pass the check above
        // and still fail this one, and std::map relies on both.
        if (equivalent(a, b) && equivalent(b, c)) {
          EXPECT_TRUE(equivalent(a, c)) << a << " ~ " << b << " ~ " << c;
        }
      }
    }
  }
}

TEST(URLInfoLess, SortedContainersKeepOneKeyPerUrl) {
  std::map<CopiedUString<UTF8>, int, URLTextLess> urls;
  int n = 0;
  for (const char* form : kForms) urls[CopiedUString<UTF8>(MakeRef(form))] = n++;
  // Every written form reaches the one entry of its URL.
  const auto at = [&](const char* form) { return urls.at(CopiedUString<UTF8>(MakeRef(form))); };
  EXPECT_EQ(at("x://h/%41"), at("x://h/A"));
  EXPECT_EQ(at("x://h/%61"), at("x://h/a"));
  // "m:a#9" is not among the forms. It is found because the fragment of an opaque URL is not
  // compared.
  EXPECT_EQ(at("m:a#9"), at("m:%61#2"));
  EXPECT_NE(at("x://h/A"), at("x://h/a"));
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < std::size(kForms); ++i) {
    bool seen = false;
    // The expected size is counted with Equals alone, so the map's ordering is checked against
    // something independent of Less.
    for (std::size_t j = 0; j < i; ++j) seen = seen || URLInfo::Equals(MakeRef(kForms[i]), MakeRef(kForms[j]));
    if (!seen) ++distinct;
  }
  EXPECT_EQ(urls.size(), distinct);
}

TEST(URLPathComponent, WalksComponentsBothWays) {
  const auto walk = [](const char* path) {
    std::vector<std::string> parts;
    URLPathComponent c;
    for (c.First(MakeRef(path)); !c.AtEnd(); c.Next()) parts.push_back(S(c.Current().Text()));
    return parts;
  };
  const auto walk_back = [](const char* path) {
    std::vector<std::string> parts;
    URLPathComponent c;
    // Walking back finds the last component first, so inserting at the front restores path order
    // and both walks can be compared with one list.
    for (c.Last(MakeRef(path)); !c.AtEnd(); c.Previous()) parts.insert(parts.begin(), S(c.Current().Text()));
    return parts;
  };
  using V = std::vector<std::string>;
  // A leading slash starts no component of its own, but a trailing one is followed by an empty
  // component. "/" alone has none, yet "//" has two empty ones.
  const struct {
    const char* path;
    V parts;
  } cases[] = {
      {"", {}},           {"/", {}},          {"a//b", {"a", "", "b"}}, {"/a/b/", {"a", "b", ""}},
      {"/a", {"a"}},      {"//", {"", ""}},   {"a;x/b?y", {"a;x", "b?y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(walk(c.path), c.parts);
    EXPECT_EQ(walk_back(c.path), c.parts);
  }
  URLPathComponent first, last, end1, end2;
  first.First(MakeRef("/a"));
  last.Last(MakeRef("/a"));
  EXPECT_TRUE(first.SamePosition(last));
  end1.First(MakeRef("/"));
  end2.Last(MakeRef(""));
  // End positions are equal even when reached from different paths and directions, and they equal
  // no real position.
  EXPECT_TRUE(end1.SamePosition(end2));
  EXPECT_FALSE(end1.SamePosition(first));
  EXPECT_FALSE(first.SamePosition(end1));
}

TEST(URLPathComponent, NamedComponentsAndMissingOnes) {
  const URLPathSegment first = FirstURLPathComponent(MakeRef("/a;v=1/b"));
  EXPECT_EQ(S(first.Text()), "a;v=1");
  EXPECT_EQ(S(first.Name()), "a");
  EXPECT_EQ(S(first.Parameters()), ";v=1");
  // A '?' ends the name just as ';' does, and it stays at the front of the parameters.
  const URLPathSegment query_like = FirstURLPathComponent(MakeRef("n?x;y"));
  EXPECT_EQ(S(query_like.Name()), "n");
  EXPECT_EQ(S(query_like.Parameters()), "?x;y");
  EXPECT_THROW(FirstURLPathComponent(MakeRef("/")), NoSuchURLPathComponent);
  // After a trailing slash the last component is the empty one, not "b".
  EXPECT_EQ(S(LastURLPathComponent(MakeRef("/a/b/")).Text()), "");
  EXPECT_EQ(S(LastURLPathComponent(MakeRef("/a/b")).Text()), "b");
  EXPECT_THROW(LastURLPathComponent(MakeRef("")), NoSuchURLPathComponent);
  // Positions count from zero, so "/a/b" has 0 and 1. HasURLPathComponent answers the same
  // question without throwing.
  EXPECT_THROW(NthURLPathComponent(MakeRef("/a/b"), 2), NoSuchURLPathComponent);
  EXPECT_EQ(S(NthURLPathComponent(MakeRef("/a/b"), 1).Text()), "b");
  EXPECT_TRUE(HasURLPathComponent(MakeRef("/a/b"), 1));
  EXPECT_FALSE(HasURLPathComponent(MakeRef("/a/b"), 2));
  // The second argument is plain text, matched against the decoded component, so callers must not
  // encode it.
  EXPECT_TRUE(LastURLPathComponentIs(MakeRef("/d/new%20name"), MakeRef("new name")));
  EXPECT_TRUE(LastURLPathComponentIs(MakeRef("plain"), MakeRef("plain")));
  EXPECT_FALSE(LastURLPathComponentIs(MakeRef("/d/a"), MakeRef("A")));
  EXPECT_TRUE(LastURLPathComponentIs(MakeRef("/d/"), MakeRef("")));
}

TEST(ReplaceURLPathComponent, RebuildsThePathWithTheReplacement) {
  const std::string find_text = "old%20name;v";
  const std::string put_text = "new name";
  // The segment points into the string it is made from, so the string must outlive it; find_text
  // and put_text are named variables for that reason.
  const auto segment = [](const std::string& s) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(s.data());
    return URLPathSegment(b, b + s.size());
  };
  // The first "old name;v" matches "old%20name;v" because names are compared decoded. The second
  // has the parameter 'w', does not match, and is merely written back with its space escaped. The
  // query is kept.
  EXPECT_EQ(S(ReplaceURLPathComponentInURL(MakeRef("x://h/a/old name;v/old name;w?q"), segment(find_text),
                                           segment(put_text))),
            "x://h/a/new%20name/old%20name;w?q");
  // Given a whole URL, this variant returns the path alone, without its leading slash.
  EXPECT_EQ(S(ReplaceURLPathComponentInPath(MakeRef("x://h/old%20name;v/b"), segment(find_text), segment(put_text))),
            "new%20name/b");
}

}  // namespace

namespace {

TEST(URLPathSegment, NameEndsAtTheFirstSemicolonOrQuestionMark) {
  // The first ';' or '?' decides, and later ones belong to the parameters. An escaped "%3B" does
  // not end the name, nor does a '/', since the text is taken as one component: "a%3Bb/c?;" splits
  // at the '?'.
  const struct {
    const char* component;
    const char* name;
    const char* parameters;
  } cases[] = {
      {"a;b;c", "a", ";b;c"}, {"a?x=1", "a", "?x=1"}, {";p", "", ";p"},
      {"abc", "abc", ""},     {"", "", ""},           {"a%3Bb/c?;", "a%3Bb/c", "?;"},
  };
  for (const auto& c : cases) {
    const UStringRef<UTF8> text = MakeRef(c.component);
    const URLPathSegment segment(text);
    EXPECT_EQ(AsStringView(segment.Name()), c.name) << c.component;
    EXPECT_EQ(AsStringView(segment.Parameters()), c.parameters) << c.component;
    // These compare addresses, not text, because the parts must be views into the caller's text
    // and not copies. Name and parameters meet without a gap, even when one of them is empty.
    EXPECT_EQ(segment.Begin(), text.Begin());
    EXPECT_EQ(segment.End(), text.End());
    EXPECT_EQ(segment.Parameters().End(), text.End()) << "parameters end at the component's end";
    EXPECT_EQ(segment.Name().End(), segment.Parameters().Begin());
  }
}

}  // namespace

}  // namespace url_equivalence_test

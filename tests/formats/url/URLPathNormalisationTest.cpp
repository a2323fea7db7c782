#include "formats/url/URLPathNormalisation.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NormaliseURLPathEncoding, GivesEverySpellingOfAPathOneEncoding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http://h/a%7eb/c%2Fd", "http://h/a~b/c%2fd"},
      {"http://h/a~b/c%2fd", "http://h/a~b/c%2fd"},
      {"http://h/x%41y/", "http://h/xAy/"},
      {"http://h:8080/sp ace?q=1#f", "http://h:8080/sp%20ace?q=1#f"},
      {"http://h/caf%C3%A9", "http://h/caf%c3%a9"},
      {"http://h", "http://h"},
      {"/a%7eb", "/a~b"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsStringView(NormaliseURLPathEncoding(MakeRef(c.in))), c.out) << c.in;
  }
}

}  // namespace

/*
 * Checks which part of a URL counts as its last component and how that part is decoded and cut.
 */
#include "sites/filelists/LastURLComponent.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Last(const std::string& url) {
  return std::string(AsStringView(DecodedLastURLComponent(MakeRef(url)).Ref()));
}

TEST(LastURLComponent, DecodedNameOfTheLastComponent) {
  EXPECT_EQ(Last("http://h/a/b%20c"), "b c");
  EXPECT_EQ(Last("http://h/a/"), "");
  EXPECT_EQ(Last("http://h/a/b;x"), "b");
  EXPECT_EQ(Last("http://h/a/b?q=1"), "b");
  // The split comes before decoding, so an escaped slash stays inside the name.
  EXPECT_EQ(Last("http://h/a/%41%2F"), "A/");
  const std::string longName(300, 'n');
  EXPECT_EQ(Last("http://h/" + longName), std::string(256, 'n')) << "cut to 256 bytes";
  EXPECT_THROW(Last("http://h"), URLHasNoLastComponent);
}

}  // namespace

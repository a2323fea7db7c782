/*
 * Checks that a file location becomes a file URL with an empty host, a rooted path, resolved dot
 * segments and escaped bytes.
 */
#include "formats/url/FileURL.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/text/RawByteText.h"

namespace {

std::string URLOf(const char* path) {
  return std::string(AsStringView(FileURLFromLocation(FileLocation(MakeRef(path)))));
}

TEST(FileURLFromLocation, EncodesSegmentsAndResolvesDots) {
  EXPECT_EQ(URLOf("/var/opt/a b"), "file:///var/opt/a%20b");
  EXPECT_EQ(URLOf("/a/../b"), "file:///b");
  EXPECT_EQ(URLOf("x/y"), "file:///x/y");
  EXPECT_EQ(URLOf("/"), "file:///");
  EXPECT_EQ(URLOf("/d/caf\xC3\xA9?#%;"), "file:///d/caf%c3%a9%3f%23%;");
}

TEST(FileURLFromLocation, RawByteNamesCannotBecomeText) {
  // 0xFF occurs in no valid UTF-8 text, so this name can be held only as raw bytes, and making a
  // URL of it throws.
  const std::string raw = "/tmp/\xFF";
  const auto* b = reinterpret_cast<const std::uint8_t*>(raw.data());
  const FileLocation location = FileLocation::FromRawBytes(UStringRef<Binary8Bit>(b, b + raw.size()));
  ASSERT_TRUE(location.IsRaw());
  EXPECT_THROW((void)FileURLFromLocation(location), UnrepresentableBinaryStringU8);
}

}  // namespace

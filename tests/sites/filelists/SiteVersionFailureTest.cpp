#include "sites/filelists/SiteVersionFailure.h"

#include <gtest/gtest.h>

#include <string>

TEST(SiteVersionFailure, FallbackAddressIsTheUnspecifiedAddressOfTheFamily) {
  std::unique_ptr<IPAddress> v4 = NewIPAddress(0);
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->IsIPv4());
  EXPECT_TRUE(v4->IsValid());
  EXPECT_FALSE(v4->HasZone());
  EXPECT_EQ(std::string(AsStringView(v4->ToText().Text())), "0.0.0.0");
  std::unique_ptr<IPAddress> v6 = NewIPAddress(1);
  EXPECT_TRUE(v6->IsIPv6());
  EXPECT_EQ(std::string(AsStringView(v6->ToText().Text())), "::");
  for (int i = 0; i < 16; ++i) EXPECT_EQ(v6->Bytes()[i], 0);
}

TEST(SiteVersionFailure, ExceptionCarriesOnlyItsClass) {
  try {
    throw UnableToGetVersionFromParent();
  } catch (const DebuggableException& e) {
    EXPECT_STREQ(e.what(), "UnableToGetVersionFromParent");
  }
}

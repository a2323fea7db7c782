#include "encoding/TextEncodings.h"

#include <gtest/gtest.h>

#include <string>

#include "encoding/ICUConverter.h"

namespace {

std::string Name(const IANANamedTextEncoding& e) { return std::string(AsStringView(e.Name())); }

TEST(TextEncodings, StartAsUSAsciiAndTakeTheCanonicalNameOfTheDeploymentSet) {
  EXPECT_EQ(GetQdtEncodingName(), "US-ASCII");
  EXPECT_EQ(GetLocalEncodingName(), "US-ASCII");
  EXPECT_EQ(GetUTF8EncodingName(), "UTF-8");
  EXPECT_EQ(Name(GetUTF8Encoding()), "UTF-8");

  InitializeTextEncodings("latin1", false);
  const std::string latin1 = ICUConverter("ISO-8859-1").CanonicalName();  // the library's IANA name
  EXPECT_EQ(GetQdtEncodingName(), latin1);
  EXPECT_EQ(Name(GetQdtEncoding()), latin1);
  EXPECT_EQ(GetLocalEncodingName(), "UTF-8");
  EXPECT_EQ(Name(GetLocalEncoding()), "UTF-8");

  InitializeTextEncodings("no-such-charset", false);
  EXPECT_EQ(GetQdtEncodingName(), "UTF-8");

  // The regular-expression cases of this program run with US-ASCII.
  InitializeTextEncodings("US-ASCII", false);
  EXPECT_EQ(GetQdtEncodingName(), ICUConverter("US-ASCII").CanonicalName());
}

}  // namespace

/*
 * Checks that percent escapes are first turned into raw bytes and these are then converted from
 * the named set to UTF-8, with the action deciding about bytes the set cannot decode.
 */
#include "encoding/PercentDecoding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(URLDecodeFromCharset, DecodesThenConvertsFromTheNamedSet) {
  auto text = URLDecodeFromCharset(MakeRef("%e9t%E9"), IANANamedTextEncoding("iso-8859-1"),
                                   InvalidCharacterAction::Stop);
  EXPECT_EQ(AsStringView(text), "\xC3\xA9t\xC3\xA9");
  // Empty text succeeds even with an unknown set, while a single letter already makes the same
  // name fail.
  EXPECT_TRUE(URLDecodeFromCharset(MakeRef(""), IANANamedTextEncoding("no-such-set"), InvalidCharacterAction::Stop)
                  .IsEmpty());

  try {
    (void)URLDecodeFromCharset(MakeRef("a"), IANANamedTextEncoding("no-such-set"), InvalidCharacterAction::Stop);
    FAIL();
  } catch (const ICUResult& r) {
    EXPECT_EQ(r.function, "ucnv_open");
  }
  // A byte US-ASCII cannot decode: refused with Stop, replaced with Substitute.
  EXPECT_THROW((void)URLDecodeFromCharset(MakeRef("a%80"), IANANamedTextEncoding("us-ascii"),
                                          InvalidCharacterAction::Stop),
               CharacterSetResult);
  auto lenient = URLDecodeFromCharset(MakeRef("a%80"), IANANamedTextEncoding("windows-1252"),
                                      InvalidCharacterAction::Substitute);
  // windows-1252 maps 0x80 to the euro sign, so its UTF-8 form appears here.
  EXPECT_EQ(AsStringView(lenient), "a\xE2\x82\xAC");
}

}  // namespace

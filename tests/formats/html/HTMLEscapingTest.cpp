/*
 * Checks that escaping for HTML replaces angle brackets, ampersands, double quotes and zero bytes,
 * and copies the other text in the table unchanged, including UTF-8 and text that already looks
 * escaped.
 */
#include "formats/html/HTMLEscaping.h"

#include <gtest/gtest.h>

#include <string>

namespace html_escaping_test {

struct EscapeCase {
  std::string_view text;
  std::string_view escaped;
};

TEST(HTMLEscaping, MarkupBytesAndNulBecomeReferencesEverythingElseIsCopied) {
  // Rows with a zero byte give their length, because a plain literal would end there.
  const EscapeCase cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a<b & \"c\"", "a&lt;b &amp; &quot;c&quot;"},
      {"<>", "&lt;&gt;"},
      {"&amp;", "&amp;amp;"},
      {"'single' stays", "'single' stays"},
      {std::string_view("a\0b", 3), "a&#00;b"},
      {std::string_view("\0", 1), "&#00;"},
      {"line\r\nbreak\ttab", "line\r\nbreak\ttab"},
      {"\xC3\xA9t\xC3\xA9 <", "\xC3\xA9t\xC3\xA9 &lt;"},
      {"ends with >", "ends with &gt;"},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(AsStringView(EscapeHTML(MakeRef(c.text)).Ref()), c.escaped) << c.text;
  }
}

}  // namespace html_escaping_test

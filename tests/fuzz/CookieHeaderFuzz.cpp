// The "Cookie" request header from outside: every value either parses into
// cookies or is refused with InvalidMIMEData, and a parsed cookie written back
// as a "Set-Cookie" text is bounded by what came in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "diagnostics/HTTPCookie.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  std::vector<HTTPCookie> cookies;
  try {
    cookies = ParseCookieValue(MakeRef(value));
  } catch (const InvalidMIMEData&) {
    return 0;
  }
  if (cookies.empty()) FuzzFailure("no cookie from a value");
  for (const HTTPCookie& c : cookies) {
    if (c.Name().Length() > size || c.Value().Length() > size) FuzzFailure("a field longer than its header");
    const std::string text = SetCookieText(c, 0);
    if (!c.Name().IsEmpty() && text.empty()) FuzzFailure("a named cookie without a text");
  }
  return 0;
}

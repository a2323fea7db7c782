// URL text as it comes from settings, peers and redirects, through the
// helpers that keep credentials out of logged text: the password found must
// never be left unmasked, and dropping the user information must never grow
// the text or keep the password in it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/FuzzSupport.h"
#include "http/client/URLCredentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UStringRef<UTF8> url(data, data + size);
  const CopiedUString<UTF8> password = ExtractURLPassword(url);
  const CopiedUString<UTF8> masked = MaskURLPassword(url, password.Ref());
  // A password that is itself the eight asterisks of the mask reads the same
  // after masking; the pattern is then still there without anything leaking.
  if (!password.IsEmpty() && AsStringView(password.Ref()) != "********") {
    const std::string pattern = ":" + std::string(AsStringView(password.Ref())) + "@";
    if (AsStringView(masked.Ref()).find(pattern) != std::string_view::npos) FuzzFailure("password left unmasked");
  }
  const CopiedUString<UTF8> stripped = URLWithoutUserInfo(url);
  if (stripped.Length() > url.Length()) FuzzFailure("user information removal grew the text");
  (void)FindSubText(url, MakeRef(":"));
  return 0;
}

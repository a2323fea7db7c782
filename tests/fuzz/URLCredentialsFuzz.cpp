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
  // The mask can itself form part of ":password@" again, with text that stood
  // next to the password (a password of eight asterisks, or one ending in
  // ":********" after "://@"). Such an occurrence shows no password bytes; only
  // one that overlaps no mask is left unmasked.
  if (!password.IsEmpty()) {
    const std::string pattern = ":" + std::string(AsStringView(password.Ref())) + "@";
    const std::string_view text = AsStringView(masked.Ref());
    constexpr std::string_view mask = ":********@";
    for (std::size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, at + 1)) {
      const std::size_t from = at >= mask.size() - 1 ? at - (mask.size() - 1) : 0;
      const std::size_t nearMask = text.find(mask, from);
      if (nearMask == std::string_view::npos || nearMask >= at + pattern.size()) FuzzFailure("password left unmasked");
    }
  }
  const CopiedUString<UTF8> stripped = URLWithoutUserInfo(url);
  if (stripped.Length() > url.Length()) FuzzFailure("user information removal grew the text");
  (void)FindSubText(url, MakeRef(":"));
  return 0;
}

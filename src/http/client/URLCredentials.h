#pragma once
// Credentials in URLs. A URL may carry "user:password@" in its user
// information; before a text that contains such a URL is logged or reported,
// the password is taken out with ExtractURLPassword and every ":password@"
// is masked with MaskURLPassword.
//
//   auto pw = ExtractURLPassword(proxyURL);
//   LogMessage("debug") << MaskURLPassword(errorText, pw);   // ":********@"
#include <cstdint>

#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

// Offset of the first occurrence of the pattern, or the text's length when
// there is none (an empty pattern is found at 0).
std::uint64_t FindSubText(UStringRef<UTF8> text, UStringRef<UTF8> pattern);

// The password of the URL's user information, or empty. A URL with scheme
// and user but no password yields "//" and the user name, which masking then
// hides like a password.
CopiedUString<UTF8> ExtractURLPassword(UStringRef<UTF8> url);

// A copy with every ":" + password + "@" replaced by ":********@"; an empty
// password leaves the text as it is.
CopiedUString<UTF8> MaskURLPassword(UStringRef<UTF8> text, UStringRef<UTF8> password);

// Masks the password of `url` (if any) in `text`.
CopiedUString<UTF8> MaskPasswordOfURL(UStringRef<UTF8> text, UStringRef<UTF8> url);

// The URL without its user information ("https://host/x" for
// "https://u:p@host/x"), for log lines that name a URL.
CopiedUString<UTF8> URLWithoutUserInfo(UStringRef<UTF8> url);

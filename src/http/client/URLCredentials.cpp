/*
 * Finds the password in a URL and blanks it out of other text, or drops the user information from
 * a URL. MaskPasswordOfURL joins the two steps: it extracts the password from one URL, then masks
 * it in a text that may quote that URL. The functions share no state and compare raw bytes without
 * percent-decoding, so a password is matched exactly as the URL spells it.
 */
#include "http/client/URLCredentials.h"

#include <string>
#include <string_view>

std::uint64_t FindSubText(UStringRef<UTF8> text, UStringRef<UTF8> pattern) {
  const std::string_view t = AsStringView(text);
  const std::size_t at = pattern.Length() == 1 ? t.find(static_cast<char>(pattern.First())) : t.find(AsStringView(pattern));
  return at == std::string_view::npos ? text.Length() : at;
}

CopiedUString<UTF8> ExtractURLPassword(UStringRef<UTF8> url) {
  const std::string_view t = AsStringView(url);
  // The last '@' ends the user information, so a password containing '@' stays whole: "u:a@b@h"
  // gives "a@b".
  const std::size_t lastAt = t.rfind('@');
  if (lastAt == std::string_view::npos || lastAt == 0 || lastAt + 1 == t.size()) return CopiedUString<UTF8>();
  const std::size_t firstColon = t.find(':');
  if (firstColon == std::string_view::npos) return CopiedUString<UTF8>();
  const std::size_t firstAt = t.find('@');
  const std::size_t scheme = t.size() > 2 ? t.find("://") : std::string_view::npos;
  if (scheme != std::string_view::npos && scheme < firstAt && scheme == firstColon) {
    const std::size_t separator = t.find(':', firstColon + 1);
    if (separator != std::string_view::npos && separator < lastAt) {
      return CopiedUString<UTF8>(MakeRef(t.substr(separator + 1, lastAt - separator - 1)));
    }
  }
  if (firstColon < lastAt) return CopiedUString<UTF8>(MakeRef(t.substr(firstColon + 1, lastAt - firstColon - 1)));
  return CopiedUString<UTF8>();
}

CopiedUString<UTF8> MaskURLPassword(UStringRef<UTF8> text, UStringRef<UTF8> password) {
  if (password.IsEmpty()) return CopiedUString<UTF8>(text);
  const std::string pattern = ":" + std::string(AsStringView(password)) + "@";
  std::string result(AsStringView(text));
  // The search resumes behind the 10 characters just written, so a password of eight asterisks is
  // not matched again forever.
  for (std::size_t at = result.find(pattern); at != std::string::npos; at = result.find(pattern, at + 10)) {
    result.replace(at, pattern.size(), ":********@");
  }
  return CopiedUString<UTF8>(MakeRef(result));
}

CopiedUString<UTF8> MaskPasswordOfURL(UStringRef<UTF8> text, UStringRef<UTF8> url) {
  return MaskURLPassword(text, ExtractURLPassword(url).Ref());
}

CopiedUString<UTF8> URLWithoutUserInfo(UStringRef<UTF8> url) {
  const std::string_view t = AsStringView(url);
  const std::size_t scheme = t.find("://");
  const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t authorityEnd = t.find_first_of("/?#", authority);
  const std::size_t at = t.substr(authority, authorityEnd == std::string_view::npos ? std::string_view::npos
                                                                                    : authorityEnd - authority)
                             .rfind('@');
  if (at == std::string_view::npos) return CopiedUString<UTF8>(url);
  std::string result(t.substr(0, authority));
  result += t.substr(authority + at + 1);
  return CopiedUString<UTF8>(MakeRef(result));
}

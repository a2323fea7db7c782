// URL text as it arrives from outside: checked by URLText, scanned by URLInfo,
// then every component read, and compared, resolved and normalised against a
// second URL (the input holds "reference\nbase").
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "formats/url/URLComponents.h"
#include "formats/url/URLEquivalence.h"
#include "formats/url/URLInfo.h"
#include "formats/url/URLPathNormalisation.h"
#include "formats/url/URLResolution.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

using Text = UStringRef<UTF8>;

Text AsText(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  return Text(p, p + s.size());
}

// Reads every component the presence tests report (none of those reads may
// throw); every range returned must lie inside the viewed text.
void ReadComponents(const URLInfo& url) {
  const Text whole = url.WholeText();
  auto inside = [&](Text part) {
    if (part.Begin() < whole.Begin() || part.End() > whole.End() || part.End() < part.Begin()) {
      FuzzFailure("URLInfo component outside its text");
    }
  };
  if (url.HasScheme()) {
    inside(url.Scheme());
    inside(url.SchemeSpecificPart());
  }
  if (url.HasAuthority()) {
    inside(url.Authority());
    inside(url.Host());
    inside(url.HostAddress());
  }
  if (url.HasUserInfo()) inside(url.UserInfo());
  if (url.HasPort()) {
    try {
      (void)url.Port();
    } catch (const InvalidURLInfoUse&) {  // more digits than 32 bits hold
    }
  }
  if (url.HasPath()) inside(url.Path());
  if (url.HasQuery()) inside(url.Query());
  if (url.HasFragment()) inside(url.Fragment());
  inside(url.WithoutFragment());
  (void)url.IsOpaque();
  (void)url.HasBracketedHost();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Outside bytes first go through the checking constructors.
  try {
    URLInfo checked(data, data + size);
    ReadComponents(checked);
  } catch (const URLInfoNonAscii&) {
  }
  try {
    CopiedUString<UTF8> owned = URLText(data, data + size);
    ReadComponents(URLInfo(owned.Ref()));
  } catch (const URLNonAscii&) {
  }

  const FuzzSplit parts = SplitFuzzInput(data, size);
  const Text reference = AsText(parts.first);
  const Text base = AsText(parts.second);
  const URLInfo referenceURL(reference);
  const URLInfo baseURL(base);
  ReadComponents(referenceURL);
  ReadComponents(baseURL);

  // Equivalence is symmetric and agrees with the order.
  const bool equal = URLInfo::Equals(reference, base);
  if (equal != URLInfo::Equals(base, reference)) FuzzFailure("URL equivalence not symmetric");
  if (!URLInfo::Equals(reference, reference)) FuzzFailure("URL not equivalent to itself");
  const bool less = URLInfo::Less(reference, base);
  const bool greater = URLInfo::Less(base, reference);
  if (less && greater) FuzzFailure("URL order not antisymmetric");
  if (equal && (less || greater)) FuzzFailure("equivalent URLs ordered");

  try {
    (void)ResolveURL(reference, base);
  } catch (const DebuggableException&) {
  }
  try {
    (void)NormaliseURLPathEncoding(reference);
  } catch (const DebuggableException&) {
  }
  try {
    URLComponents components(reference);
    (void)components;
  } catch (const DebuggableException&) {
  }
  return 0;
}

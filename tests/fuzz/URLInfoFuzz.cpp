// URL text as it arrives from outside: checked by URLText, scanned by URLInfo,
// then every component read, and compared, resolved and normalised against a
// second URL (the input holds "reference\nbase").
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "formats/URLComponents.h"
#include "formats/URLEquivalence.h"
#include "formats/URLInfo.h"
#include "formats/URLPathNormalisation.h"
#include "formats/URLResolution.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

using Text = UStringRef<UTF8>;

Text AsText(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  return Text(p, p + s.size());
}

// Reads every component; a missing one must throw its own exception and
// nothing else. Every range returned must lie inside the viewed text.
void ReadComponents(const URLInfo& url) {
  const Text whole = url.WholeText();
  auto inside = [&](Text part) {
    if (part.Begin() < whole.Begin() || part.End() > whole.End() || part.End() < part.Begin()) {
      FuzzFailure("URLInfo component outside its text");
    }
  };
  auto read = [&](auto&& accessor) {
    try {
      inside(accessor());
    } catch (const InvalidURLInfoUse&) {
    }
  };
  read([&] { return url.Scheme(); });
  read([&] { return url.SchemeSpecificPart(); });
  read([&] { return url.Authority(); });
  read([&] { return url.UserInfo(); });
  read([&] { return url.Host(); });
  read([&] { return url.HostAddress(); });
  read([&] { return url.Path(); });
  read([&] { return url.Query(); });
  read([&] { return url.Fragment(); });
  inside(url.WithoutFragment());
  try {
    (void)url.Port();
  } catch (const InvalidURLInfoUse&) {
  }
  if (url.HasScheme()) inside(url.Scheme());
  if (url.HasAuthority()) inside(url.Authority());
  if (url.HasUserInfo()) inside(url.UserInfo());
  if (url.HasQuery()) inside(url.Query());
  if (url.HasFragment()) inside(url.Fragment());
  if (url.HasPath()) inside(url.Path());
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

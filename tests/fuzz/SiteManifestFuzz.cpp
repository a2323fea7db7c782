// The manifest of an archived site dropped into the mirror inbox: any bytes
// read into a site URL, a version and a many-version without throwing; the
// URL is the third line and never holds a line end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/support/FuzzSupport.h"
#include "gather/loop/ArchivedSites.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const SiteManifest manifest = ParseSiteManifest(text);
  const std::string_view url = AsStringView(manifest.siteURL.Ref());
  if (url.find_first_of("\r\n") != std::string_view::npos) FuzzFailure("site URL holds a line end");
  if (url.size() > size) FuzzFailure("site URL longer than the manifest");
  return 0;
}

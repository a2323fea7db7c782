// Site URLs as they arrive in requests and mastheads: classified, numbers
// read, and sibling-site URLs made from them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sites/filelists/SiteURL.h"
#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ParseLenientDecimal(text);
  (void)IsValidSiteNameText(text);
  // The two calls above stand outside the try and so must take any bytes without throwing; from
  // here a refused URL just ends the input.
  try {
    const SiteURL site(text);
    const std::string_view name = site.GetSiteName();
    const int kinds = site.IsActionSite() + site.IsOperatorSite() + site.IsMailboxSite() + site.IsCustomSite() +
                      site.IsExternalSite();
    // The kinds may overlap, so a named site needs at least one, not exactly one; a URL without a
    // name must have none.
    if (name.empty() ? kinds != 0 : kinds < 1) FuzzFailure("site kinds disagree with the name");
    if (site.IsRepositorySite() && !site.IsExternalSite()) FuzzFailure("repository site not external");
    // The inner try keeps an unreadable number from skipping the sibling check below.
    try {
      if (site.IsOperatorSite()) (void)site.GetOperatorNumber();
      if (site.IsMailboxSite()) (void)site.GetMailboxNumber();
    } catch (const DebuggableException&) {
    }
    // The sibling is made from the raw text, not from the parsed site.
    const SiteURL sibling(MakeActionSiteURL(text));
    if (sibling.GetSiteName() != "actionsite") FuzzFailure("sibling URL lost its site name");
  } catch (const DebuggableException&) {
  }
  return 0;
}

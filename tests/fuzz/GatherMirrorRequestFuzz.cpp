// What a client or child relay sends the gather-mirror plug-in: the site
// headers (read in either spelling) and a site URL with the request's
// query, from which a repository site takes its branch and tag. Any bytes
// give a result or a named error, and a site that is not a repository site
// comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "gather/plugins/GatherMirrorAnswers.h"
#include "gather/plugins/VLTGatherMirrorPlugIn.h"
#include "http/server/HTTPHeaderMap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Site URL, then a NUL, then the request's query.
  const std::size_t split = text.find('\0');
  const std::string_view site = text.substr(0, split);
  const std::string_view query = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);

  HTTPHeaderMap headers;
  headers.Add(MakeRef("x_veltro_client_site_version"), MakeRef(site));
  headers.Add(MakeRef("User-Agent"), MakeRef(query));
  const ClientSiteHeaders read = ParseClientSiteHeaders(headers);
  if (AsStringView(read.clientSiteVersion.Ref()) != site) FuzzFailure("underscore spelling not read");
  (void)IsProductAgent(read.userAgent.Ref());

  try {
    const CopiedUString<UTF8> amended = AddRepositorySiteParameters(MakeRef(site), MakeRef(query));
    if (site.find("repositorysite") == std::string_view::npos && AsStringView(amended.Ref()) != site) {
      FuzzFailure("a site that is not a repository site was changed");
    }
  } catch (const DebuggableException&) {
  }
  return 0;
}

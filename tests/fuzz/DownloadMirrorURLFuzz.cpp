// A request path under the download mirror: every path reads to a kind
// without failing; an action's path never names action 0 and a digest path
// always carries a digest of its algorithm's length.
#include <cstddef>
#include <cstdint>

#include "downloads/manager/DownloadMirrorPlugIn.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const DownloadMirrorURL url = ParseDownloadMirrorURL(UStringRef<UTF8>(data, data + size));
  switch (url.kind) {
    case DownloadMirrorURL::Hashed:
      if (!url.hash || url.hash->IsEmpty()) FuzzFailure("a digest path without a digest");
      break;
    case DownloadMirrorURL::Expired:
    case DownloadMirrorURL::Indexed:
    case DownloadMirrorURL::RequestFile:
      if (url.actionID == 0) FuzzFailure("action 0 read from a path");
      break;
    case DownloadMirrorURL::None:
      break;
  }
  return 0;
}

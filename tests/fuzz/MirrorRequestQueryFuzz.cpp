// A mirror request's path and query: the first line of the input is the
// request path, the rest the query of a retry. The retry either names an
// action (never 0) or is refused with its own error; the link prefix of the
// status page is built from any path.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/FuzzSupport.h"
#include "gather/plugins/MirrorRequestReports.h"
#include "gather/plugins/VLTMirrorRequestPlugIn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const FuzzSplit parts = SplitFuzzInput(data, size);
  (void)MirrorRequestLinkPrefix(MakeRef(parts.first));
  try {
    if (ParseRetryActionID(MakeRef(parts.second)) == 0) FuzzFailure("action 0 accepted");
  } catch (const MirrorDownloadError& refusal) {
    if (refusal.Code() != MirrorMissingParameter) FuzzFailure("a refusal with another code");
  }
  return 0;
}

// The one-line text form of download targets, as a parent's download request
// plug-in receives it. A read either fails with NotADownloadRequestTarget or
// gives a target whose own text reads back to a target with the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "downloads/cache/DownloadRequestTarget.h"
#include "foundation/numbers/Numerals.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UStringRef<UTF8> text(data, data + size);
  std::optional<DownloadRequestTarget> target;
  try {
    target.emplace(ParseDownloadRequestTarget(text));
  } catch (const NotADownloadRequestTarget&) {
    return 0;
  }
  const CopiedUString<UTF8> written = DownloadRequestTargetToString(*target);
  try {
    (void)DownloadRequestTargetHash(*target);
  } catch (const NumeralTooLarge&) {
    // Sizes of 2^63 and more have no JSON form.
  }
  std::optional<DownloadRequestTarget> again;
  try {
    again.emplace(ParseDownloadRequestTarget(written.Ref()));
  } catch (const NotADownloadRequestTarget&) {
    // An empty digest is not written, which can leave no kind of target.
    for (const auto& h : target->Hashes()) {
      if (h.IsEmpty()) return 0;
    }
    FuzzFailure("written text does not read back");
  }
  if (!(DownloadRequestTargetToString(*again).Ref() == written.Ref())) FuzzFailure("text changed on the way back");
  return 0;
}

// The download request file that a parent serves for an action. A read either
// fails with one of the documented exceptions or gives downloads that the
// writer writes and the reader reads back unchanged.
#include <cstddef>
#include <cstdint>

#include "crypto/digests/HashValue.h"
#include "downloads/cache/DownloadRequestFile.h"
#include "foundation/streams/Codecs.h"
#include "foundation/numbers/Numerals.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DownloadRequestFileContents contents;
  try {
    contents = ReadDownloadRequestText(UStringRef<UTF8>(data, data + size));
  } catch (const InvalidDownloadRequestFile&) {
    return 0;
  } catch (const NotANumeral&) {
    return 0;
  } catch (const NumeralTooLarge&) {
    return 0;
  } catch (const InvalidHexDigit&) {
    return 0;
  }
  for (const auto& t : contents.downloads) {
    // An empty digest ("sha1:") is written as no hash at all.
    if (t.HasHash() && t.FirstHash().IsEmpty()) return 0;
  }
  const CopiedUString<UTF8> written = MakeDownloadRequestFile(contents.actionID, contents.downloads);
  const DownloadRequestFileContents back = ReadDownloadRequestText(written.Ref());
  if (!back.flag || back.actionID != contents.actionID) FuzzFailure("head changed on the way back");
  if (back.downloads != contents.downloads) FuzzFailure("downloads changed on the way back");
  return 0;
}

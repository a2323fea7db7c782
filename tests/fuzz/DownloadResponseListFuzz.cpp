// The parent's answer to a download request. Reading never fails other than
// with InvalidDownloadResponseList; what it reads writes back to a text that
// reads to the same answers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "downloads/upstream/DownloadRequestList.h"
#include "foundation/streams/ByteStreams.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<DownloadResponse> answers;
  try {
    answers = ReadDownloadResponseList(text);
  } catch (const InvalidDownloadResponseList&) {
    return 0;
  }
  std::string written;
  StringReceiver sink(&written);
  WriteDownloadResponseList(answers, sink);
  if (ReadDownloadResponseList(written) != answers) FuzzFailure("answers change through writing and reading");
  return 0;
}

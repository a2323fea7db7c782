// A message file a download plug-in drops into the inbox. Reading either
// gives a message whose members fit its kind or fails with one of the
// reader's own exceptions; nothing else escapes.
#include <cstddef>
#include <cstdint>

#include "downloads/upstream/DownloadPluginManager.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const DownloadPluginMessage message = ParseDownloadPluginMessage(data, data + size);
    const std::string_view kind = AsStringView(message.kind.Ref());
    if (kind != "status" && !message.reports.empty()) FuzzFailure("reports in a message that is no status");
    if (kind != "add" && !message.location.IsEmpty()) FuzzFailure("a location outside an add message");
  } catch (const DebuggableException&) {
  }
  return 0;
}

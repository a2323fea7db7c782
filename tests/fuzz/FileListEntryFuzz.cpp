// One file-list entry block (the field lines of one part of a list body),
// fed in pieces through the entry reader: whatever it makes must have a kind,
// a URL and no separator in its name unless it keeps a path.
#include <cstddef>
#include <cstdint>

#include "foundation/errors/Exceptions.h"
#include "foundation/streams/LineFraming.h"
#include "fuzz/support/FuzzSupport.h"
#include "sites/filelists/FileListMessages.h"

namespace {

class Check : public FileListEntryReceiver {
 public:
  void ReceiveEntry(const STDFile& entry) override {
    if (entry.kind.empty() || entry.url.empty()) FuzzFailure("an entry without kind or URL");
    if (entry.kind != "NONCLIENTFILEPATH" && !entry.path.empty()) FuzzFailure("a path on a plain entry");
    if (entry.name.find_first_of("/\\") != std::string::npos) FuzzFailure("a separator in a name");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Check check;
  FileListEntryMaker maker;
  LineMaker lines(maker.SetReceiver(check));
  try {
    lines.Begin();
    FeedInPieces(data, size, [&](const std::uint8_t* b, const std::uint8_t* e) { lines.ReceiveRange(b, e); });
    lines.End();
  } catch (const DebuggableException&) {
  }
  return 0;
}

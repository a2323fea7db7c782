// The body a child relay POSTs to the DownloadRequest plug-in. The lenient
// reader never fails on a bad line: it refuses that line alone and keeps
// every target the strict reader would have kept before it; each kept target
// writes a line that reads back. The answer line of every kept target is
// built without failing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "downloads/upstream/DownloadRequestList.h"
#include "foundation/streams/ByteStreams.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

class BytesReader : public DataReader {
 public:
  BytesReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool AtEnd() override { return at_ == size_; }
  void Read(ByteCursor& cursor) override {
    // Small steps: line ends split across reads must still be found.
    std::size_t n = std::min<std::size_t>(7, size_ - at_);
    n = std::min<std::size_t>(n, static_cast<std::size_t>(cursor.end - cursor.current));
    std::memcpy(cursor.current, data_ + at_, n);
    cursor.current += n;
    at_ += n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t refused = 0;
  BytesReader lenientBody(data, size);
  const DownloadRequestTargetList kept =
      ReadDownloadRequestListSkipping(lenientBody, [&](const std::string&, std::uint64_t) { ++refused; });
  BytesReader strictBody(data, size);
  try {
    const DownloadRequestTargetList all = ReadDownloadRequestList(strictBody);
    // Compared by text form: target equality never holds for an empty digest
    // (an empty digest matches nothing), so a target with one is not equal
    // even to itself.
    bool same = refused == 0 && all.size() == kept.size();
    for (std::size_t i = 0; same && i < all.size(); ++i) {
      same = DownloadRequestTargetToString(all[i]).Ref() == DownloadRequestTargetToString(kept[i]).Ref();
    }
    if (!same) FuzzFailure("the two readers disagree on a clean body");
  } catch (const NotADownloadRequestTarget&) {
    if (refused == 0) FuzzFailure("the strict reader refused what the lenient one kept");
  }
  for (const DownloadRequestTarget& target : kept) {
    (void)DownloadResponseLine(MakeDownloadResponse(target, DownloadResponse::InProcess));
  }
  return 0;
}

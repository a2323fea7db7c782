// An archive stream (uncompressed) read entry by entry: every entry's
// content is read in full or the read fails with the reader's exceptions.
#include <cstddef>
#include <cstdint>

#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "settings/ConstDataReader.h"
#include "sites/archives/Archives.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ConstDataReader source(data, data + size);
  ArchiveReader reader(source);
  ArchiveEntry entry;
  try {
    std::uint64_t total = 0;
    while (reader.Next(entry)) {
      std::uint64_t got = 0;
      class Count : public DataReceiver {
       public:
        explicit Count(std::uint64_t& n) : n_(&n) {}
        void Begin() override {}
        void ReceiveRange(const std::uint8_t* b, const std::uint8_t* e) override { *n_ += static_cast<std::uint64_t>(e - b); }
        void End() override {}

       private:
        std::uint64_t* n_;
      } count(got);
      reader.ReadContent(count);
      if (got != entry.size) FuzzFailure("content shorter than its size");
      total += got;
      if (total > size) FuzzFailure("more content than input");
    }
  } catch (const DebuggableException&) {
  }
  return 0;
}

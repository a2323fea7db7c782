// Entry archives as uploads and gathers deliver them: extracted into a
// scratch directory, nothing may crash and nothing may appear beside it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "settings/ConstDataReader.h"
#include "sites/archives/ArchiveExtraction.h"

namespace {

const std::string& Parent() {
  static const std::string parent = MakeFuzzScratchDirectory("/tmp/vlt-fuzz-extract-XXXXXX");
  return parent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string destination = Parent() + "/dest";
  // remove_all deletes links, never what they point at.
  std::error_code ignored;
  std::filesystem::remove_all(destination, ignored);
  std::filesystem::create_directory(destination, ignored);
  try {
    ConstDataReader reader(data, data + size);
    ExtractArchive(reader, FileLocation(MakeRef(destination)), 1 << 20);
  } catch (const DebuggableException&) {
  }
  if (DirectoryEntryCount(Parent()) != 1) FuzzFailure("an entry was written outside the destination");
  return 0;
}

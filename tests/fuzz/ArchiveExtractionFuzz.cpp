// Entry archives as uploads and gathers deliver them: extracted into a
// scratch directory, nothing may crash and nothing may appear beside it.
#include <dirent.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "sites/archives/ArchiveExtraction.h"
#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "settings/ConstDataReader.h"

namespace {

const std::string& Parent() {
  static const std::string parent = [] {
    char root[] = "/tmp/vlt-fuzz-extract-XXXXXX";
    if (::mkdtemp(root) == nullptr) std::abort();
    return std::string(root);
  }();
  return parent;
}

int EntriesOf(const std::string& directory) {
  int count = 0;
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (dirent* entry = ::readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
    ::closedir(dir);
  }
  return count;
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
  if (EntriesOf(Parent()) != 1) FuzzFailure("an entry was written outside the destination");
  return 0;
}

// Diff sites as a parent delivers them, expanded against a held version:
// nothing may crash, nothing may appear outside the new directory, and only
// files of the list whose content matches its hash may stay.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/digests/AllowedHashAlgorithms.h"
#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "gather/run/DiffSites.h"
#include "settings/ConstDataReader.h"
#include "sites/filelists/FileListMessages.h"

namespace {

const std::string& Parent() {
  static const std::string parent = [] {
    const std::string root = MakeFuzzScratchDirectory("/tmp/vlt-fuzz-diffsite-XXXXXX");
    std::filesystem::create_directory(root + "/old");
    std::ofstream(root + "/old/a.txt") << "held content of a";
    return root;
  }();
  return parent;
}

// A list of two files; "a.txt" holds "abc" (its SHA-256 below).
const STDFileList& List() {
  static const STDFileList list = [] {
    const std::string message =
        "Content-Type: multipart/x-directory2; boundary=\"b\"\r\nVersion: 2\r\n\r\n--b\r\n"
        "Content-Type: text/plain\r\n\r\ntype: FILE\r\nname: a.txt\r\nurl: http://h/a.txt\r\n"
        "modified: Sun, 13 Dec 2026 10:00:00 +0000\r\nsize: 3\r\n"
        "hashinfo: sha256,ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\ntype: FILE\r\nname: b.txt\r\nurl: http://h/b.txt\r\n"
        "modified: Sun, 13 Dec 2026 10:00:00 +0000\r\nsize: 1\r\n--b--\r\n";
    STDFileList l(false);
    ReadFileListMessage(ByteRange(message), l, nullptr);
    return l;
  }();
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string fresh = Parent() + "/new";
  std::error_code ignored;
  std::filesystem::remove_all(fresh, ignored);
  std::filesystem::create_directory(fresh, ignored);
  try {
    ConstDataReader reader(data, data + size);
    ExpandDiffSiteStream(reader, FileLocation(MakeRef(Parent() + "/old")), FileLocation(MakeRef(fresh)), List(),
                         AllowedHashAlgorithms::DefaultDownloadAlgorithms());
  } catch (const DebuggableException&) {
  }
  if (DirectoryEntryCount(Parent()) != 2) FuzzFailure("an entry was written outside the new directory");
  // b.txt has no hash: it is never kept; a.txt only with its listed content.
  if (std::filesystem::exists(fresh + "/b.txt")) FuzzFailure("a file without a hash was kept");
  if (std::filesystem::exists(fresh + "/a.txt")) {
    std::ifstream in(fresh + "/a.txt");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content != "abc") FuzzFailure("a file that does not match its hash was kept");
  }
  if (DirectoryEntryCount(fresh) > 1) FuzzFailure("a file the list does not name was written");
  return 0;
}

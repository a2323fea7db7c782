// A site file list as it arrives from a parent or sits in storage: read in
// unsigned mode (plain or "##SC001"), and in signed mode under a policy that
// has no masthead, so that the signature path is walked too. A list that
// reads must come out sorted by name with only client files.
#include <cstddef>
#include <cstdint>

#include "foundation/text/AsciiText.h"
#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "sites/filelists/FileListMessages.h"
#include "sites/trust/SiteContentPolicies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  STDFileList list(true);
  try {
    ReadFileListMessage(ByteRange(data, data + size), list, nullptr);
    for (std::size_t i = 0; i < list.EntryCount(); ++i) {
      if (list.GetEntry(i).kind != "FILE") FuzzFailure("a non-client entry in a client list");
      if (i > 0 && Ascii::CompareIgnoringCase(MakeRef(list.GetEntry(i - 1).name), MakeRef(list.GetEntry(i).name)) > 0) {
        FuzzFailure("entries out of name order");
      }
    }
  } catch (const DebuggableException&) {
    if (list.EntryCount() != 0) FuzzFailure("a failed read left entries");
  }
  try {
    FileListSignaturePolicy policy(false, 0, false, false, "");
    STDFileList checked(true);
    ReadFileListMessage(ByteRange(data, data + size), checked, &policy);
  } catch (const DebuggableException&) {
  }
  return 0;
}

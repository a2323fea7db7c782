// The two files of the mirror inbox as the relay reads them at start-up (any
// bytes may be there after a damaged disk or an older relay): the site URL
// map as its XML file and as the legacy record file, and the gather state
// file. Reading never throws; a map that was read saves and reads back to the
// same pairs.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/errors/LogSeam.h"
#include "fuzz/support/FuzzSupport.h"
#include "gather/GatherState.h"
#include "gather/URLToGatherIDMap.h"

namespace {

class SilentSink : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { return false; }
  void Dispatch(UStringRef<UTF8>, UStringRef<UTF8>, bool) override {}
};

const std::string& Inbox() {
  static const std::string inbox = [] {
    InstallLogSink(std::make_shared<SilentSink>());
    char pattern[] = "/tmp/vlt-fuzz-inbox-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) FuzzFailure("no scratch directory");
    return std::string(made);
  }();
  return inbox;
}

void Put(const std::string& name, const std::uint8_t* data, std::size_t size) {
  std::ofstream(Inbox() + "/" + name, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const FileLocation inbox(MakeRef(Inbox()));
  try {
    // The XML map file.
    ::unlink((Inbox() + "/vxemapfile").c_str());
    Put("vxemapfile.xml", data, size);
    URLToGatherIDMap fromXML(inbox);
    const URLToGatherIDMap::Pairs pairs = fromXML.GetAll();
    URLToGatherIDMap reread(inbox);
    if (reread.GetAll() != pairs) FuzzFailure("the map does not read back as saved");

    // The legacy file, with no XML file beside it.
    ::unlink((Inbox() + "/vxemapfile.xml").c_str());
    Put("vxemapfile", data, size);
    URLToGatherIDMap fromLegacy(inbox);
    URLToGatherIDMap converted(inbox);
    if (converted.GetAll() != fromLegacy.GetAll()) FuzzFailure("the converted map does not read back");
  } catch (...) {
    FuzzFailure("reading the map file threw");
  }

  Put("GatherState.xml", data, size);
  GatherState::Sites sites;
  DateTime epoch;
  GatherState::ReadStateFile(FileLocation::Child(inbox, MakeRef("GatherState.xml")), sites, epoch);
  return 0;
}

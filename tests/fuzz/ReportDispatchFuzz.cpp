// Report bodies as clients and child relays POST them: taken apart into
// stored reports by the archive dispatch. Nothing may crash, and (without
// keys nothing is decrypted or expanded) the stored reports never hold more
// bytes than the body.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "forwarding/reports/PostResultsConfiguration.h"
#include "forwarding/reports/ReportArchives.h"
#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "settings/ConfigurationFiles.h"
#include "settings/ConstDataReader.h"

namespace {

class CountingReceiver : public DataReceiver {
 public:
  explicit CountingReceiver(std::uint64_t& total) : total_(total) {}
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override {
    total_ += static_cast<std::uint64_t>(end - begin);
  }

 private:
  std::uint64_t& total_;
};

class MemoryWriter : public PostResultsWriter {
 public:
  std::unique_ptr<DataReceiver> NewReport(PostResultsConfiguration&, bool) override {
    return std::make_unique<CountingReceiver>(total);
  }
  std::uint64_t total = 0;
};

// The configuration needs a storage path; it lives in a private root made
// once per process.
PostResultsConfiguration& Configuration() {
  static PostResultsConfiguration* configuration = [] {
    char root[] = "/tmp/vlt-fuzz-reports-XXXXXX";
    if (::mkdtemp(root) == nullptr) std::abort();
    ::setenv("VLT_ROOT", root, 1);
    const std::string directory = std::string(root) + "/var/opt/VLTRelay";
    std::system(("mkdir -p '" + directory + "'").c_str());
    std::ofstream(directory + "/vltrelay.config")
        << "[Software\\Veltro\\Keystone Server\\GlobalOptions]\nStoragePath = " << root << "/storage\n";
    ResetConfigFilesForTesting();
    return new PostResultsConfiguration();
  }();
  return *configuration;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryWriter writer;
  try {
    ConstDataReader body(data, data + size);
    ReportArchiveProcessor processor(Configuration(), {});
    processor.DispatchReport(writer, body);
  } catch (const DebuggableException&) {
  }
  if (writer.total > size) FuzzFailure("stored more bytes than were received");
  return 0;
}

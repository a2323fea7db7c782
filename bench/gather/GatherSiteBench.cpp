// bench_gather_site: one gather of the action site from a parent's gather
// service, run as the relay's gather loop runs it (queue, take, gather
// thread), in a private VLT_ROOT under DIR.
//
//   bench_gather_site DIR PARENT_GATHER_URL PKI_DIR
//
// DIR keeps the relay's gather state between calls, so a second call after
// the parent published the next version gathers it as a diff. The action
// masthead is made from the test PKI the parent signs with. Output: "key
// value" lines (elapsed milliseconds, the committed version, the status and
// the bytes of the version's files); exit status 1 when the gather failed.
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "crypto/setup/CryptoSetup.h"
#include "deployment/DeploymentMaker.h"
#include "gather/GatherOptions.h"
#include "gather/GatherState.h"
#include "gather/URLToGatherIDMap.h"
#include "gather/run/SiteGatherRun.h"
#include "http/client/HTTPRequester.h"
#include "platform/threads/Event.h"
#include "settings/ConfigurationFiles.h"
#include "settings/SettingsStore.h"
#include "sites/masthead/MastheadRegistry.h"

namespace {

constexpr const char* ActionSite = "http://127.0.0.1:52311/cgi-bin/vxgather/actionsite";

std::uint64_t FileBytes(const std::string& directory) {
  std::uint64_t total = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.rfind("__", 0) != 0) total += entry.file_size();
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_gather_site DIR PARENT_GATHER_URL PKI_DIR\n");
    return 2;
  }
  const std::string dir = std::filesystem::absolute(argv[1]).string();
  const std::string parentURL = argv[2];
  const std::string pki = argv[3];
  const std::string storage = dir + "/storage";
  std::filesystem::create_directories(dir + "/var/opt/VLTRelay");
  std::filesystem::create_directories(storage);
  if (!std::filesystem::exists(dir + "/var/opt/VLTRelay/vltrelay.config")) {
    std::ofstream(dir + "/var/opt/VLTRelay/vltrelay.config")
        << "[Software\\Veltro\\Keystone Server\\GlobalOptions]\nStoragePath = " << storage << "\n";
  }
  ::setenv("VLT_ROOT", dir.c_str(), 1);
  ::setenv("VLT_LIBPATH", "/nonexistent/vlt-bench-module-directory", 1);
  ResetConfigFilesForTesting();
  SetFIPSMode(FIPSMode::Off, false);

  deployment::MastheadOptions mastheadOptions;
  mastheadOptions.pkiDirectory = pki;
  Masthead masthead;
  masthead.LoadFromData(deployment::MakeMasthead(mastheadOptions), ActionSiteMastheads);
  MastheadRegistry::Instance().Add(masthead);
  GetSettingStore().SetValue(MakeRef("Client"), MakeRef("_VLTGather_Comm_ParentRelayURL"), MakeRef(parentURL),
                             1736080496000000LL);

  GatherOptionsManager options;
  URLToGatherIDMap map(GetMirrorInboxFolder());
  GatherState state(GetMirrorInboxFolder(), options, map);
  state.QueueSiteGatherRequest(MakeRef(ActionSite), ExpectedVersion(), 0, false, nullptr);
  std::unique_ptr<SiteGatherParams> next = state.PopNextRequest();
  if (!next) {
    std::fprintf(stderr, "no gather request queued\n");
    return 1;
  }
  HTTPRequester requester;
  Event stop;
  const auto start = std::chrono::steady_clock::now();
  SiteGatherThread(std::shared_ptr<SiteGatherParams>(std::move(next)), options, stop, state, requester);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

  std::lock_guard<std::mutex> hold(state.Mutex());
  const SiteStatus& record = state.SitesUnderLock().at(map.GetID(MakeRef(ActionSite)));
  const std::string location(AsStringView(record.committedLocation.Text().Ref()));
  std::printf("elapsed_ms %lld\n", static_cast<long long>(elapsed));
  std::printf("committed_version %u\n", record.committedVersion);
  std::printf("status %s\n", record.status == GatherComplete ? "complete" : "not-complete");
  std::printf("site_bytes %llu\n", static_cast<unsigned long long>(location.empty() ? 0 : FileBytes(location)));
  if (!record.errorMessage.IsEmpty()) std::printf("error %s\n", std::string(AsStringView(record.errorMessage.Ref())).c_str());
  return record.status == GatherComplete ? 0 : 1;
}

// The relay's download road for bench/downloads/transfer.sh: a stand-in
// parent serving the files of a folder, and a relay (download manager,
// downloader, cache and the download mirror plug-in on its own loopback
// port) that fetches each named file from the parent, verifies it and caches
// it. Prints "parent PORT", "relay PORT", then per file "fetched NAME
// SECONDS" (request to verified file in the cache), then "ready", and
// serves until SIGTERM or SIGINT.
//
//   bench_relay_download WORK_DIR NAME:SHA256:SIZE...
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSignals.h"
#include "StandInParent.h"
#include "crypto/setup/CryptoSetup.h"
#include "crypto/digests/HashValue.h"
#include "downloads/cache/DownloadCache.h"
#include "downloads/manager/ServiceDownloadManager.h"
#include "http/client/HTTPRequester.h"
#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPServer.h"
#include "http/tls/ContentTypeTable.h"
#include "platform/threads/Event.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/net/ListeningSocket.h"
#include "relay/subsystems/DownloadStartup.h"
#include "settings/ConfigurationFiles.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_relay_download WORK_DIR NAME:SHA256:SIZE...\n";
    return 2;
  }
  const std::string work = argv[1];
  // SIGTERM and SIGINT end the serving; blocked here so every thread started
  // later leaves them to the sigwait at the end.
  const sigset_t stopSignals = BlockStopSignals();
  std::filesystem::create_directories(work + "/root/var/opt/VLTRelay");
  std::filesystem::create_directories(work + "/relay");
  ::setenv("VLT_ROOT", (work + "/root").c_str(), 1);
  ::setenv("VLT_LIBPATH", "/nonexistent/vlt-bench-module-directory", 1);
  SetFIPSMode(FIPSMode::Off, false);

  standin::StandInParent parent(work + "/parent");
  {
    std::ofstream config(work + "/root/var/opt/VLTRelay/vltrelay.config");
    config << "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1]\nvalue = "
           << parent.URL("/") << "\n";
  }
  ResetConfigFilesForTesting();

  Event stop;
  HTTPRequester requester;
  RelayDownloadSettings settings;
  settings.downloadsFolder = FileLocation(MakeRef(work + "/relay/downloads"));
  settings.stateDatabase = FileLocation(MakeRef(work + "/relay/DownloadState.db"));
  settings.cacheDatabase = FileLocation(MakeRef(work + "/relay/DownloadCache.db"));
  settings.whitelist = FileLocation(MakeRef(work + "/relay/DownloadWhitelist.txt"));
  settings.cacheSizeLimit = 1ull << 40;
  RelayDownloads downloads(settings, requester, stop);

  HTTPServerConfiguration configuration;
  configuration.BindAddressList = CopiedUString<UTF8>(MakeRef("127.0.0.1"));
  configuration.PortNumber = 0;
  configuration.ServerRootPath = FileLocation(MakeRef(work + "/relay/www"));
  configuration.HttpLogDirectoryPath.reset();
  std::filesystem::create_directories(work + "/relay/www");
  HTTPPlugInTable plugIns;
  downloads.RegisterPlugIns(plugIns);
  ContentTypeTable types;
  std::vector<ListeningSocket> listeners;
  listeners.emplace_back(IPAddress(MakeRef("127.0.0.1")), configuration);
  HTTPServer server(configuration, plugIns, stop, &types, &listeners);
  std::thread serving([&] { server.Run(); });
  downloads.Start();
  std::cout << "parent " << parent.Port() << "\nrelay " << listeners.front().LocalPort() << std::endl;

  for (int i = 2; i < argc; ++i) {
    const std::string spec = argv[i];
    const std::size_t a = spec.find(':'), b = spec.rfind(':');
    const std::string name = spec.substr(0, a);
    OpenSSLHashValue sha256(MakeRef("sha256"));
    std::vector<std::uint8_t> bytes;
    for (std::size_t k = a + 1; k + 1 < b; k += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoul(spec.substr(k, 2), nullptr, 16)));
    sha256.SetBytes(ByteRange(bytes.data(), bytes.data() + bytes.size()));
    const std::uint64_t size = std::stoull(spec.substr(b + 1));
    // The parent's mirror does not hold it; its own URL on the parent does.
    parent.Answer("/vxmirror/downloads/sha256/" + std::string(AsStringView(sha256.ToHexString().Ref())),
                  {.status = 404});
    DownloadRequestTargetList targets{
        DownloadRequestTarget(static_cast<std::uint32_t>(i), sha256, size, MakeRef(parent.URL("/files/" + name)))};
    const auto start = std::chrono::steady_clock::now();
    downloads.Manager().QueueDownloadRequests(targets, 0);
    while (!downloads.Cache().HasFile(sha256)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "fetched " << name << " " << seconds << std::endl;
  }
  std::cout << "ready" << std::endl;
  WaitForStopSignal(stopSignals);
  stop.Signal();
  serving.join();
  downloads.Stop();
  return 0;
}

// vlt-stand-in-root: a stand-in root server on 127.0.0.1 that serves one
// content site to gathering relays, for the demo deployment and the gather
// benchmark.
//
//   vlt-stand-in-root --pki DIR --www DIR --site URL [--id N] [--port N]
//                     [--signer NAME [--chain NAME]...] --publish VERSION FOLDER [--publish ...]
//
// Publishes each version in order (its files from FOLDER) and serves the
// last; prints "port <n>" once it listens. Each line "publish VERSION FOLDER"
// read from the standard input then publishes and serves the next version
// ("published <version>" when done). Relays are pointed at
// http://127.0.0.1:<n>/cgi-bin/zodudiveve/VLTGatherMirror.exe. Stops at the
// end of its input or on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "StandInRoot.h"
#include "deployment/SitePublisher.h"

namespace {

int Usage() {
  std::cerr << "usage: vlt-stand-in-root --pki DIR --www DIR --site URL [--id N] [--port N]\n"
               "                         [--signer NAME [--chain NAME]...] --publish VERSION FOLDER...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  deployment::SiteSigner signer;
  std::string www, site;
  std::uint32_t id = 1;
  int port = 0;
  std::vector<std::pair<std::uint32_t, std::string>> versions;
  bool chainGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--pki") {
      signer.pkiDirectory = value;
    } else if (arg == "--www") {
      www = value;
    } else if (arg == "--site") {
      site = value;
    } else if (arg == "--id") {
      id = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (arg == "--port") {
      port = std::atoi(value.c_str());
    } else if (arg == "--signer") {
      signer.signerName = value;
    } else if (arg == "--chain") {
      if (!chainGiven) signer.chainNames.clear();
      chainGiven = true;
      signer.chainNames.push_back(value);
    } else if (arg == "--publish" && i + 1 < argc) {
      versions.emplace_back(static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10)), argv[++i]);
    } else {
      return Usage();
    }
  }
  if (signer.pkiDirectory.empty() || www.empty() || site.empty() || versions.empty()) return Usage();
  signal(SIGPIPE, SIG_IGN);
  try {
    standin::StandInParent parent("", "", "", "", port);
    parent.KeepUploadBodies = false;
    standin::StandInRoot root(parent, www);
    deployment::SitePublisher publisher(www, site, id, signer, parent.URL());
    for (const auto& [version, folder] : versions) root.Serve(publisher.Publish(version, folder));
    std::cout << "port " << parent.Port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string command, folder;
      std::uint32_t version = 0;
      if (!(words >> command >> version >> folder) || command != "publish") {
        std::cerr << "vlt-stand-in-root: expected \"publish VERSION FOLDER\"\n";
        continue;
      }
      root.Serve(publisher.Publish(version, folder));
      std::cout << "published " << version << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "vlt-stand-in-root: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

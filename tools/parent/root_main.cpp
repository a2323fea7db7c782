// vlt-stand-in-root: a stand-in root server on 127.0.0.1 that serves content
// sites to gathering relays, for the demo deployment and the gather
// benchmark. Everything else a parent answers it answers as the stand-in
// parent does (registrations, reports, uploads).
//
//   vlt-stand-in-root --pki DIR --www DIR [--port N] [--tls CERT KEY [CA]] [--log-requests]
//                     [--until-signal] [--signer NAME [--chain NAME]...]
//                     --site URL [--id N] --publish VERSION FOLDER [--publish ...]
//                     [--site URL [--id N] --publish VERSION FOLDER ...]
//
// Each --site starts a site; its --id (default: its place in the list, from
// 1) and --publish options follow it. Publishes each site's versions in order
// (its files from FOLDER) and serves the last; prints "port <n>" once it
// listens, and with --log-requests one line per request with the status it
// answered, whatever answered it. Each line "publish VERSION FOLDER" read
// from the standard input then publishes and serves the next version of the
// first site ("published <version>" when done); with --until-signal the
// standard input is not read (a background job's is empty). Relays are
// pointed at http://127.0.0.1:<n>/cgi-bin/zodudiveve/VLTGatherMirror.exe.
// With --tls it speaks HTTPS on the same port too (client certificates
// verified against CA when given). Stops at the end of its input (unless
// --until-signal) or on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "StandInRoot.h"
#include "deployment/SitePublisher.h"

namespace {

int Usage() {
  std::cerr << "usage: vlt-stand-in-root --pki DIR --www DIR [--port N] [--tls CERT KEY [CA]] [--log-requests]\n"
               "                         [--until-signal] [--signer NAME [--chain NAME]...]\n"
               "                         --site URL [--id N] --publish VERSION FOLDER... [--site ...]\n";
  return 2;
}

struct Site {
  std::string url;
  std::uint32_t id = 0;
  std::vector<std::pair<std::uint32_t, std::string>> versions;
};

}  // namespace

int main(int argc, char** argv) {
  deployment::SiteSigner signer;
  std::string www, certificate, key, ca;
  int port = 0;
  bool logRequests = false;
  bool untilSignal = false;
  std::vector<Site> sites;
  bool chainGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--log-requests" || arg == "--until-signal") {
      (arg == "--log-requests" ? logRequests : untilSignal) = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--pki") {
      signer.pkiDirectory = value;
    } else if (arg == "--www") {
      www = value;
    } else if (arg == "--site") {
      sites.push_back(Site{value, static_cast<std::uint32_t>(sites.size() + 1), {}});
    } else if (arg == "--id" && !sites.empty()) {
      sites.back().id = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (arg == "--port") {
      port = std::atoi(value.c_str());
    } else if (arg == "--tls" && i + 1 < argc) {
      certificate = value;
      key = argv[++i];
      if (i + 1 < argc && argv[i + 1][0] != '-') ca = argv[++i];
    } else if (arg == "--signer") {
      signer.signerName = value;
    } else if (arg == "--chain") {
      if (!chainGiven) signer.chainNames.clear();
      chainGiven = true;
      signer.chainNames.push_back(value);
    } else if (arg == "--publish" && i + 1 < argc && !sites.empty()) {
      sites.back().versions.emplace_back(static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10)),
                                         argv[++i]);
    } else {
      return Usage();
    }
  }
  if (signer.pkiDirectory.empty() || www.empty() || sites.empty()) return Usage();
  for (const Site& site : sites)
    if (site.versions.empty()) return Usage();
  signal(SIGPIPE, SIG_IGN);
  // Blocked before the server's threads start, so that sigwait below gets
  // them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  if (untilSignal) pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    std::mutex output;
    standin::RequestHooks hooks;
    hooks.keepUploadBodies = false;
    if (logRequests) {
      hooks.onAnswered = [&output](const standin::AnsweredRequest& r) {
        std::lock_guard<std::mutex> hold(output);
        std::cout << standin::DescribeAnsweredRequest(r) << std::endl;
      };
    }
    // Given to the constructor: the server serves from the moment it listens.
    standin::StandInParent parent("", certificate, key, ca, port, "127.0.0.1", std::move(hooks));
    standin::StandInRoot root(parent, www);
    std::vector<std::unique_ptr<deployment::SitePublisher>> publishers;
    for (const Site& site : sites) {
      publishers.push_back(std::make_unique<deployment::SitePublisher>(www, site.url, site.id, signer, parent.URL()));
      for (const auto& [version, folder] : site.versions) root.Serve(publishers.back()->Publish(version, folder));
    }
    {
      std::lock_guard<std::mutex> hold(output);
      std::cout << "port " << parent.Port() << std::endl;
    }
    if (untilSignal) {
      int received = 0;
      sigwait(&signals, &received);
      return 0;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string command, folder;
      std::uint32_t version = 0;
      if (!(words >> command >> version >> folder) || command != "publish") {
        std::cerr << "vlt-stand-in-root: expected \"publish VERSION FOLDER\"\n";
        continue;
      }
      root.Serve(publishers.front()->Publish(version, folder));
      std::lock_guard<std::mutex> hold(output);
      std::cout << "published " << version << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "vlt-stand-in-root: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

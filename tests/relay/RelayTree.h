#pragma once
// A tree of real relays under a stand-in root: the root publishes signed
// content sites (tools/deployment's publisher, the test PKI), and each relay
// runs in its own VLT_ROOT on its own loopback address and port, as on a
// machine of its own, with its parent set for gathering. A relay's parent is
// the stand-in root (on an address of its own too) or another relay of the
// tree.
//
//   RelayTree tree;                              // the stand-in root, serving nothing yet
//   tree.Publish(1, {{"readme.txt", "one"}});
//   TreeRelay& upper = tree.AddRelay(tree.RootGatherURL());
//   TreeRelay& lower = tree.AddRelay(upper.GatherURL());
//   lower.Fetch(TreeRelay::MirrorPath(RelayTree::ActionSite));   // a client asks the lower relay
//
// Waits are on answers and log lines with a deadline as the failure guard;
// the relays pass every 100 ms so a gather cycle takes a fraction of a second.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HTTPExchange.h"
#include "RelayProcess.h"
#include "StandInParent.h"
#include "StandInRoot.h"
#include "deployment/SitePublisher.h"
#include "support/TestSupport.h"

namespace relaytest {

// One relay of the tree.
class TreeRelay : public AnotherRelay {
 public:
  // Gathers from the parent's gather-mirror URL; passes every 100 ms; no
  // internet check (the tests run without one).
  void StartBelow(const std::string& parentGatherURL, const std::string& more = "") {
    WriteMasthead();
    WriteConfig(Setting("VLTGather", "Comm", "ParentRelayURL", parentGatherURL) +
                Setting("VLTGather", "Use", "Https", "0") +
                Setting("VLTGather", "Download", "CheckInternetFlag", "0") +
                Setting("VLTGather", "Mirror", "InactiveLoopDelayMilliseconds", "100") +
                Setting("VLTGather", "Mirror", "ActiveLoopDelayMilliseconds", "100") + more);
    Start();
  }

  // Where a child relay asks this one for sites.
  std::string GatherURL() const { return BaseURL() + "/cgi-bin/zodudiveve/VLTGatherMirror.exe"; }

  // A request as a product agent sends it.
  HTTPAnswer Fetch(const std::string& target) const {
    return Exchange(Address(), GetRequest(target, "User-Agent: Veltro Keystone Client 11.0\r\n"), false);
  }
  static std::string QueryValue(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
      if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
      }
    }
    return out;
  }
  static std::string MirrorPath(const std::string& siteURL) {
    return "/cgi-bin/zodudiveve/VLTGatherMirror.exe?url=" + QueryValue(siteURL);
  }
  static std::string GatherLatestPath(const std::string& siteURL) {
    return "/VLTGatherMirrorNew/-gatherlatest?url=" + QueryValue(siteURL);
  }
};

// Settings of a relay below `parentBase`: registrations, reports and
// statuses go there, which is also its control server. `statusMinutes`: how
// often it sends the statuses up (0: every second).
inline std::string SettingsBelow(const std::string& parentBase, std::uint64_t id, const std::string& statusMinutes) {
  return AnotherRelay::Setting("Keystone Server", "ClientRegister", "ParentRelayURL",
                               parentBase + "/cgi-bin/zodudiveve/clientregister.exe") +
         AnotherRelay::Setting("VLTRelay", "PostResults", "ParentRelayURL",
                               parentBase + "/cgi-bin/zodudiveve/PostResults.exe") +
         AnotherRelay::Setting("VLTRelay", "IncomingRelayStatusPlugIn", "UpdateAndSendRelayStatus", statusMinutes) +
         "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1]\nvalue = " + parentBase +
         "/\n[Software\\Veltro\\KeystoneClient\\GlobalOptions]\nComputerId = " + std::to_string(id) + "\n";
}

// The frame of a test whose relays form a tree below a stand-in top, on an
// address of its own, which takes their registrations, reports and statuses
// (SettingsBelow its URL) and presents the deployment's certificate (pki_,
// the test PKI's folder). The stand-in reads its settings under the test's
// private root.
class UnderStandInTop : public RelayProcessTest {
 protected:
  UnderStandInTop()
      : pki_(VLT_TEST_PKI_DIR), top_("", pki_ + "/client.pem", pki_ + "/client.key", "", 0, kRootAddress) {}

  std::string pki_;
  PrivateEnvironment environment_{root_};
  standin::StandInParent top_;
};

class RelayTree {
 public:
  static constexpr const char* ActionSite = "http://127.0.0.1:52311/cgi-bin/vxgather/actionsite";

  RelayTree() : environment_(root_), root_www_(root_.Path() + "/www") {
    // HTTP and HTTPS on one port: relays holding the client's certificate
    // files speak HTTPS to it, with a certificate the deployment issued.
    const std::string pki = VLT_TEST_PKI_DIR;
    parent_ = std::make_unique<standin::StandInParent>("", pki + "/client.pem", pki + "/client.key", "", 0,
                                                       kRootAddress);
    standIn_ = std::make_unique<standin::StandInRoot>(*parent_, root_www_);
    deployment::SiteSigner signer;
    signer.pkiDirectory = VLT_TEST_PKI_DIR;
    publisher_ = std::make_unique<deployment::SitePublisher>(root_www_, ActionSite, 1, signer);
  }

  std::string RootGatherURL() const { return parent_->URL(standin::StandInRoot::GatherPath); }
  standin::StandInParent& Root() { return *parent_; }

  // The root publishes the files as the action site's version and serves
  // it from now on; a name with "/" puts its file in sub-folders.
  void Publish(std::uint32_t version, const std::map<std::string, std::string>& files) {
    const std::string folder = root_.Path() + "/content/v" + std::to_string(version);
    for (const auto& [name, content] : files) {
      const std::filesystem::path file = folder + "/" + name;
      std::filesystem::create_directories(file.parent_path());
      testsupport::WriteFileBytes(file.string(), content);
    }
    standIn_->Serve(publisher_->Publish(version, folder));
  }

  // A relay below the parent's gather URL, on the next address of the
  // tree's relays, started.
  TreeRelay& AddRelay(const std::string& parentGatherURL) {
    relays_.push_back(std::make_unique<TreeRelay>());
    relays_.back()->address_ = RelayAddress(static_cast<int>(relays_.size()) - 1);
    relays_.back()->StartBelow(parentGatherURL);
    return *relays_.back();
  }

  // Calls `poke` and then `done` until `done` holds or a minute has passed.
  template <class Poke, class Done>
  static bool Until(Poke poke, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
      poke();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  testsupport::ScratchDirectory root_;
  PrivateEnvironment environment_;
  std::string root_www_;
  std::unique_ptr<standin::StandInParent> parent_;
  std::unique_ptr<standin::StandInRoot> standIn_;
  std::unique_ptr<deployment::SitePublisher> publisher_;
  // Stopped (killed when still running) before the root goes.
  std::vector<std::unique_ptr<TreeRelay>> relays_;
};

}  // namespace relaytest

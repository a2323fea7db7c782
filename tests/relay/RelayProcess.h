#pragma once
// The real VLTRelay in a private VLT_ROOT on a free loopback port, the frame
// of the end-to-end tests: the relay's configuration (storage paths, port and
// bind address, plus what the test adds), a signed masthead from the test
// PKI, optionally the client's certificate files (with them the relay speaks
// HTTPS), start, SIGTERM stop; a relay still running at the end is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HTTPExchange.h"
#include "ProcessSupport.h"
#include "RelayTestSupport.h"
#include "deployment/DeploymentMaker.h"
#include "support/LoopbackPorts.h"
#include "support/TestPKI.h"
#include "support/TestSupport.h"

namespace relaytest {

// VLT_ROOT on the test's private root for this process too, for the
// stand-ins a test runs in-process (a stand-in parent reads its settings
// under the same root, never the machine's).
struct PrivateEnvironment {
  explicit PrivateEnvironment(const testsupport::ScratchDirectory& root) {
    ::setenv("VLT_ROOT", root.Path().c_str(), 1);
    ResetConfigFilesForTesting();
  }
  ~PrivateEnvironment() {
    ::unsetenv("VLT_ROOT");
    ResetConfigFilesForTesting();
  }
};

class RelayProcessTest : public ::testing::Test {
 protected:
  RelayProcessTest() : port_(portHold_.Port()) {
    std::filesystem::create_directories(root_ / "var/log");
    std::filesystem::create_directories(Storage());
  }
  ~RelayProcessTest() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)WaitForExit(pid_);
    }
  }

  std::string Storage() const { return root_ / "var/opt/VLTRelay"; }
  std::string Masthead() const { return root_ / "actionsite.afxm"; }
  std::string Log() const { return ReadIfThere(root_ / "var/log/VLTRelay.log"); }

  // One setting of the relay's configuration file.
  static std::string Setting(const std::string& application, const std::string& module, const std::string& variable,
                             const std::string& value) {
    return "[" + RelaySettingSection(application, module, variable) + "]\nvalue = " + value + "\n";
  }

  // The storage paths, this test's port on 127.0.0.1, then `more`.
  void WriteConfig(const std::string& more) const {
    configMore_ = more;
    testsupport::WriteFileBytes(
        root_ / "var/opt/VLTRelay/vltrelay.config",
        "[Software\\Veltro\\Keystone Server\\GlobalOptions]\nStoragePath = " + Storage() +
            "\n[Software\\Veltro\\KeystoneClient\\GlobalOptions]\nStoragePath = " + (root_ / "client") + "\n" +
            Setting("VLTRelay", "HTTPServer", "PortNumber", std::to_string(port_)) +
            Setting("VLTRelay", "HTTPServer", "BindAddressList", bindAddress_) + more);
  }

  void WriteMasthead(std::vector<std::pair<std::string, std::string>> headers = {}) const {
    deployment::MastheadOptions options;
    options.pkiDirectory = VLT_TEST_PKI_DIR;
    options.extraHeaders = std::move(headers);
    deployment::WriteMasthead(options, Masthead());
  }

  // The client's certificate, CA and key from the test PKI: the relay's
  // HTTPS identity and its client certificate towards the parent.
  void InstallClientCertificates() const {
    const std::string pki = VLT_TEST_PKI_DIR;
    const std::string keys = root_ / "client/KeyStorage";
    std::filesystem::create_directories(keys);
    std::filesystem::copy_file(pki + "/client.pem", keys + "/__ClientCertificate.crt");
    std::filesystem::copy_file(pki + "/actionsite.pem", keys + "/__ClientCACertificate.crt");
    std::filesystem::copy_file(pki + "/client.key", keys + "/__ClientKey.pvk");
    ::chmod((keys + "/__ClientKey.pvk").c_str(), 0600);
  }

  // Starts the relay and waits until it listens on its port. The port is
  // held for the relay from the fixture's start (see ReservedLoopbackPort),
  // so no other socket is given it while the relay starts or restarts. Should
  // a server elsewhere still bind it on purpose, the relay says so in its
  // log, and it is started again on another port (a configuration written by
  // WriteConfig follows it; a port already told to another relay does not).
  void Start() {
    const ProcessOptions options = RelayOptions();
    for (int attempt = 1;; ++attempt) {
      const std::size_t logBefore = Log().size();
      const std::string clash = "socket may already be in use on port " + std::to_string(port_) + ",";
      pid_ = StartProcess(VLT_RELAY_BINARY, options);
      bool clashed = false;
      ASSERT_TRUE(EventuallyTrue([&] {
        clashed = Log().find(clash, logBefore) != std::string::npos;
        return clashed || ListensOn(pid_, port_);
      })) << Log();
      if (!clashed || !configMore_ || attempt == 10) {
        ASSERT_FALSE(clashed) << Log();
        return;
      }
      Kill();
      portHold_ = testsupport::ReservedLoopbackPort();
      port_ = portHold_.Port();
      WriteConfig(*configMore_);
    }
  }

  // The relay in the foreground on the private root.
  ProcessOptions RelayOptions() const {
    ProcessOptions options;
    options.arguments = {"-noservice"};
    options.environment["VLT_ROOT"] = root_.Path();
    options.environment["VLT_LIBPATH"] = root_ / "modules";
    options.environment["VLTClientActionMastheadPath"] = Masthead();
    options.outputFile = root_ / "output";
    return options;
  }

  // SIGTERM; the exit status.
  int Stop() {
    const int status = SignalAndWaitForExit(pid_, SIGTERM);
    pid_ = -1;
    return status;
  }

  // SIGKILL, reaped.
  void Kill() {
    ::kill(pid_, SIGKILL);
    (void)WaitForExit(pid_);
    pid_ = -1;
  }

  bool EventuallyLogged(const std::string& line) {
    return EventuallyTrue([&] { return Log().find(line) != std::string::npos; });
  }

  testsupport::ScratchDirectory root_;
  // Keeps port_ from every other socket while the test runs: another relay's
  // settings may name it before this relay listens there.
  testsupport::ReservedLoopbackPort portHold_;
  int port_;
  // Where the relay listens: two relays may share a port on two addresses.
  std::string bindAddress_ = "127.0.0.1";
  pid_t pid_ = -1;
  // What WriteConfig last added, to write the configuration again for a new
  // port (kept by a const WriteConfig, which tests call from const helpers).
  mutable std::optional<std::string> configMore_;
};

// A second relay process beside the fixture's own, with its own VLT_ROOT
// and port, set up the same way.
class AnotherRelay : public RelayProcessTest {
 public:
  using RelayProcessTest::bindAddress_;
  using RelayProcessTest::InstallClientCertificates;
  using RelayProcessTest::Log;
  using RelayProcessTest::pid_;
  using RelayProcessTest::port_;
  using RelayProcessTest::root_;
  using RelayProcessTest::Setting;
  using RelayProcessTest::Start;
  using RelayProcessTest::Stop;
  using RelayProcessTest::WriteConfig;
  using RelayProcessTest::WriteMasthead;

 private:
  void TestBody() override {}
};

}  // namespace relaytest

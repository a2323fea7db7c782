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

// The loopback addresses of the machines a test plays. 127.0.0.1 is this
// machine: a relay's own agent, and the relay of a test with one relay. The
// relays of a tree each have their own (n from 0: 127.0.0.2, 127.0.0.3, ...),
// the stand-in root or top above them another, and clients of the tree
// theirs (n from 0: 127.0.1.2, ...).
inline std::string RelayAddress(int n) { return "127.0.0." + std::to_string(2 + n); }
inline constexpr char kRootAddress[] = "127.0.0.100";
inline std::string ClientAddress(int n) { return "127.0.1." + std::to_string(2 + n); }

// VLT_ROOT on the test's private root for this process too, for the
// stand-ins a test runs in-process (a stand-in parent reads its settings
// under the same root, never the machine's), or for a scope on another
// relay's root, to prepare its files before it starts. The root in force
// before comes back after.
class PrivateEnvironment {
 public:
  explicit PrivateEnvironment(const testsupport::ScratchDirectory& root) {
    if (const char* previous = ::getenv("VLT_ROOT")) previous_ = previous;
    ::setenv("VLT_ROOT", root.Path().c_str(), 1);
    ResetConfigFilesForTesting();
  }
  ~PrivateEnvironment() {
    if (previous_)
      ::setenv("VLT_ROOT", previous_->c_str(), 1);
    else
      ::unsetenv("VLT_ROOT");
    ResetConfigFilesForTesting();
  }
  PrivateEnvironment(const PrivateEnvironment&) = delete;
  PrivateEnvironment& operator=(const PrivateEnvironment&) = delete;

 private:
  std::optional<std::string> previous_;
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

  // The storage paths, this test's port on the relay's address, then `more`.
  void WriteConfig(const std::string& more) const {
    configMore_ = more;
    testsupport::WriteFileBytes(
        root_ / "var/opt/VLTRelay/vltrelay.config",
        "[Software\\Veltro\\Keystone Server\\GlobalOptions]\nStoragePath = " + Storage() +
            "\n[Software\\Veltro\\KeystoneClient\\GlobalOptions]\nStoragePath = " + (root_ / "client") + "\n" +
            Setting("VLTRelay", "HTTPServer", "PortNumber", std::to_string(port_)) +
            Setting("VLTRelay", "HTTPServer", "BindAddressList",
                    address_ + (alsoListenOn_.empty() ? "" : ";" + alsoListenOn_)) +
            more);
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
    options.openFileLimit = openFileLimit_;
    if (address_ != "127.0.0.1") {
      // A machine of its own: its connections to the other relays leave
      // from its address, not from 127.0.0.1 (this machine's own agent).
      options.environment["LD_PRELOAD"] = std::string(VLT_SOURCE_ADDRESS_PRELOAD);
      options.environment["VLT_TEST_SOURCE_ADDRESS"] = address_;
#ifdef __SANITIZE_ADDRESS__
      // The preloaded library comes before the sanitizer's runtime.
      const char* asan = ::getenv("ASAN_OPTIONS");
      options.environment["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
#endif
    }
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

  // Where a client reaches the relay.
  Endpoint Address() const { return Endpoint(address_, port_); }
  // Its URL for a relay below it or a client ("http://{address}:{port}").
  std::string BaseURL() const { return "http://" + address_ + ":" + std::to_string(port_); }

  bool EventuallyLogged(const std::string& line) {
    return EventuallyTrue([&] { return Log().find(line) != std::string::npos; });
  }

  testsupport::ScratchDirectory root_;
  // Keeps port_ from every other socket while the test runs: another relay's
  // settings may name it before this relay listens there.
  testsupport::ReservedLoopbackPort portHold_;
  int port_;
  // The loopback address of the machine the relay plays: it listens there,
  // and its connections to other loopback addresses leave from there (the
  // preload library of tools/sourceaddress binds them). 127.0.0.1, the
  // default, is this machine, where a relay takes a peer for its own agent;
  // each relay of a tree has an address of its own (RelayAddress). Two
  // relays may share a port on two addresses.
  std::string address_ = "127.0.0.1";
  // Further addresses it listens on (";"-separated): 127.0.0.1 for a relay
  // whose own parts connect to it there, as on a machine where it listens
  // on every address.
  std::string alsoListenOn_;
  pid_t pid_ = -1;
  // The limit on open files (soft, hard) the relay starts with; the test's
  // own when empty.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> openFileLimit_;
  // What WriteConfig last added, to write the configuration again for a new
  // port (kept by a const WriteConfig, which tests call from const helpers).
  mutable std::optional<std::string> configMore_;
};

// A second relay process beside the fixture's own, with its own VLT_ROOT
// and port, set up the same way.
class AnotherRelay : public RelayProcessTest {
 public:
  using RelayProcessTest::Address;
  using RelayProcessTest::address_;
  using RelayProcessTest::alsoListenOn_;
  using RelayProcessTest::BaseURL;
  using RelayProcessTest::InstallClientCertificates;
  using RelayProcessTest::Kill;
  using RelayProcessTest::Log;
  using RelayProcessTest::openFileLimit_;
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

// The real VLTRelay takes reports at "PostResults" and forwards them to its
// parent (a stand-in): also after SIGKILL while the parent was down, the
// restarted relay delivers what it had accepted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "HTTPExchange.h"
#include "ProcessSupport.h"
#include "RelayTestSupport.h"
#include "StandInParent.h"
#include "deployment/DeploymentMaker.h"
#include "support/TestPKI.h"
#include "support/TestSupport.h"

namespace {

using namespace relaytest;

constexpr char kParentPath[] = "/cgi-bin/zodudiveve/PostResults.exe";

class RelayReports : public ::testing::Test {
 protected:
  RelayReports() : port_(testsupport::UnusedLoopbackPort()) {
    std::filesystem::create_directories(root_ / "var/log");
    std::filesystem::create_directories(Storage());
    const std::string pki = VLT_TEST_PKI_DIR;
    // Without the client's certificate files the requester speaks plain HTTP
    // to the parent, as the stand-in does.
    deployment::MastheadOptions options;
    options.pkiDirectory = pki;
    deployment::WriteMasthead(options, Masthead());
  }
  ~RelayReports() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)WaitForExit(pid_);
    }
  }

  std::string Storage() const { return root_ / "var/opt/VLTRelay"; }
  std::string Masthead() const { return root_ / "actionsite.afxm"; }
  std::string Log() const { return ReadIfThere(root_ / "var/log/VLTRelay.log"); }

  void WriteConfig(const std::string& parentURL) const {
    const auto setting = [](const std::string& module, const std::string& variable, const std::string& value) {
      return "[" + RelaySettingSection("VLTRelay", module, variable) + "]\nvalue = " + value + "\n";
    };
    testsupport::WriteFileBytes(
        root_ / "var/opt/VLTRelay/vltrelay.config",
        "[Software\\Veltro\\Keystone Server\\GlobalOptions]\nStoragePath = " + Storage() +
            "\n[Software\\Veltro\\KeystoneClient\\GlobalOptions]\nStoragePath = " + (root_ / "client") + "\n" +
            setting("HTTPServer", "PortNumber", std::to_string(port_)) +
            setting("HTTPServer", "BindAddressList", "127.0.0.1") + setting("PostResults", "ResultTimeLimit", "1") +
            setting("PostResults", "ParentRelayURL", parentURL));
  }

  void Start() {
    ProcessOptions options;
    options.arguments = {"-noservice"};
    options.environment["VLT_ROOT"] = root_.Path();
    options.environment["VLT_LIBPATH"] = root_ / "modules";
    options.environment["VLTClientActionMastheadPath"] = Masthead();
    options.outputFile = root_ / "output";
    pid_ = StartProcess(VLT_RELAY_BINARY, options);
    ASSERT_TRUE(EventuallyTrue([&] { return AcceptsConnections(port_); })) << Log();
  }

  HTTPAnswer PostReport(const std::string& body) {
    return Exchange(port_,
                    "POST /PostResults HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 10.0.0.5\r\n"
                    "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                    false);
  }

  // Whether a document that reached the parent holds the report (documents
  // are "##SN001" files of compressed archives, so the raw bytes are not
  // searched; the stand-in's recorded body is taken apart).
  bool Delivered(const std::string& report) {
    for (const standin::RecordedRequest& request : parent_.Requests()) {
      if (request.path != kParentPath || request.body.compare(0, 7, "##SN001") != 0) continue;
      const std::string file = root_ / "document";
      testsupport::WriteFileBytes(file, request.body.substr(12));
      // Each section's content is a "##SC001" archive: expand it with the
      // same zlib the relay used, through python, to stay independent of it.
      const std::string out = root_ / "expanded";
      const std::string script =
          "import struct,zlib,sys\n"
          "d=open(sys.argv[1],'rb').read();o=b'';i=0\n"
          "while i+15<=len(d):\n"
          " n=struct.unpack('>Q',d[i+7:i+15])[0];o+=zlib.decompress(d[i+15+12:i+15+n]);i+=15+n\n"
          "open(sys.argv[2],'wb').write(o)\n";
      testsupport::WriteFileBytes(root_ / "expand.py", script);
      if (std::system(("python3 '" + (root_ / "expand.py") + "' '" + file + "' '" + out + "'").c_str()) != 0)
        continue;
      if (Contains(ReadIfThere(out), report)) return true;
    }
    return false;
  }

  testsupport::ScratchDirectory root_;
  standin::StandInParent parent_;
  int port_;
  pid_t pid_ = -1;
};

TEST_F(RelayReports, AcceptedReportsReachTheParent) {
  WriteConfig(parent_.URL(kParentPath));
  Start();
  const HTTPAnswer answer = PostReport("report through the real relay");
  EXPECT_EQ(answer.status, 200) << answer.head;
  EXPECT_EQ(answer.Header("x-veltro-zorezazo-status"), "1");
  EXPECT_TRUE(EventuallyTrue([&] { return Delivered("report through the real relay"); })) << Log();
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(WaitForExit(pid_), 0);
  pid_ = -1;
}

TEST_F(RelayReports, AReportSurvivesAKillWhileTheParentIsDown) {
  WriteConfig("http://127.0.0.1:1/cgi-bin/zodudiveve/PostResults.exe");
  Start();
  EXPECT_EQ(PostReport("accepted before the kill").status, 200);
  ::kill(pid_, SIGKILL);
  (void)WaitForExit(pid_);
  pid_ = -1;
  WriteConfig(parent_.URL(kParentPath));
  Start();
  EXPECT_TRUE(EventuallyTrue([&] { return Delivered("accepted before the kill"); })) << Log();
}

}  // namespace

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
#include "RelayProcess.h"
#include "RelayTestSupport.h"
#include "StandInParent.h"
#include "deployment/DeploymentMaker.h"
#include "support/TestPKI.h"
#include "support/TestSupport.h"

namespace report_end_to_end_test {

namespace {

using namespace relaytest;

constexpr char kParentPath[] = "/cgi-bin/zodudiveve/PostResults.exe";

class RelayReports : public RelayProcessTest {
 protected:
  // Without the client's certificate files the requester speaks plain HTTP
  // to the parent, as the stand-in does.
  RelayReports() { WriteMasthead(); }

  void WriteReportConfig(const std::string& parentURL) const {
    WriteConfig(Setting("VLTRelay", "PostResults", "ResultTimeLimit", "1") +
                Setting("VLTRelay", "PostResults", "ParentRelayURL", parentURL));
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

  standin::StandInParent parent_;
};

TEST_F(RelayReports, AcceptedReportsReachTheParent) {
  WriteReportConfig(parent_.URL(kParentPath));
  Start();
  const HTTPAnswer answer = PostReport("report through the real relay");
  EXPECT_EQ(answer.status, 200) << answer.head;
  EXPECT_EQ(answer.Header("x-veltro-zorezazo-status"), "1");
  EXPECT_TRUE(EventuallyTrue([&] { return Delivered("report through the real relay"); })) << Log();
  EXPECT_EQ(Stop(), 0);
}

TEST_F(RelayReports, AReportSurvivesAKillWhileTheParentIsDown) {
  WriteReportConfig("http://127.0.0.1:1/cgi-bin/zodudiveve/PostResults.exe");
  Start();
  EXPECT_EQ(PostReport("accepted before the kill").status, 200);
  Kill();
  WriteReportConfig(parent_.URL(kParentPath));
  Start();
  EXPECT_TRUE(EventuallyTrue([&] { return Delivered("accepted before the kill"); })) << Log();
}

}  // namespace

}  // namespace report_end_to_end_test

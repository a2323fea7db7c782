#include <gtest/gtest.h>

#include "http/server/ServerTestSupport.h"
#include "sites/filelists/SiteFilePlugIn.h"

namespace {

class SiteFilePlugInTest : public servertest::ServerFixture {
 protected:
  void SetUp() override {
    RegisterSiteFilePlugIn(plugIns_);
    ::mkdir((scratch_ / "root/vxsites").c_str(), 0755);
    ::mkdir((scratch_ / "root/vxsites/a").c_str(), 0755);
    WriteFile("vxsites/a/b", "site file");
    WriteFile("secret.txt", "outside the site folder");
    Start();
  }
};

TEST_F(SiteFilePlugInTest, ServesGatheredFilesAndRefusesTheRest) {
  servertest::Client client(port_);
  servertest::Response r = client.Get("/vxsites/a/b");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "site file");
  r = client.Get("/vxsites/a/b", "Range: bytes=5-\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "file");

  struct Case {
    std::string method, target;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/vxsites/a/missing", 404},
      {"GET", "/vxsites/a/..", 400},
      {"GET", "/vxsites/../secret.txt", 400},
      {"GET", "/vxsites/a%2Fb", 400},
      {"GET", "/vxsites/..%2Fsecret.txt", 400},
      {"GET", "/vxsites/a%5C..%5C..%5Csecret.txt", 400},
      {"PUT", "/vxsites/a/b", 405},
      {"POST", "/vxsites/a/b", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    servertest::Client one(port_);
    one.Send(c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    const servertest::Response answer = one.Read();
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body.find("outside"), std::string::npos);
  }
}

}  // namespace

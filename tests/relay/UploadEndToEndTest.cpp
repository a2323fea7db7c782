// Uploads on the real VLTRelay: a file posted in ranges to "PostFile" is
// checked, buffered and sent on by the upload manager to a stand-in parent,
// and the upload clean-up task announces itself at start-up.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "../../tools/parent/StandInParent.h"
#include "HTTPExchange.h"
#include "ProcessSupport.h"
#include "RelayTestSupport.h"
#include "deployment/DeploymentMaker.h"
#include "support/TestPKI.h"
#include "support/TestSupport.h"

namespace {

using namespace relaytest;

std::string SHA1Hex(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha1(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += {digits[out[i] >> 4], digits[out[i] & 15]};
  return hex;
}

class RelayUploads : public ::testing::Test {
 protected:
  RelayUploads() : port_(testsupport::UnusedLoopbackPort()) {
    std::filesystem::create_directories(root_ / "var/log");
    std::filesystem::create_directories(root_ / "var/opt/VLTRelay");
    deployment::MastheadOptions options;
    options.pkiDirectory = VLT_TEST_PKI_DIR;
    deployment::WriteMasthead(options, root_ / "actionsite.afxm");
    const auto setting = [](const std::string& module, const std::string& variable, const std::string& value) {
      return "[" + RelaySettingSection("VLTRelay", module, variable) + "]\nvalue = " + value + "\n";
    };
    const std::string text =
        "[Software\\Veltro\\Keystone Server\\GlobalOptions]\nStoragePath = " + (root_ / "var/opt/VLTRelay") +
        "\n[Software\\Veltro\\KeystoneClient\\GlobalOptions]\nStoragePath = " + (root_ / "client") + "\n" +
        setting("HTTPServer", "PortNumber", std::to_string(port_)) + setting("HTTPServer", "BindAddressList", "127.0.0.1") +
        setting("UploadManager", "ParentRelayHost", parent_.URL()) +
        setting("UploadManager", "BufferDirectory", Buffer()) + setting("UploadManager", "MinFreeDiskSpaceMB", "0") +
        "[" + RelaySettingSection("VLTRelay", "Log", "Verbose") + "]\nvalue = 1\n";
    testsupport::WriteFileBytes(root_ / "var/opt/VLTRelay/vltrelay.config", text);
  }
  ~RelayUploads() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)WaitForExit(pid_);
    }
  }
  std::string Buffer() const { return root_ / "buffer"; }
  std::string Log() const { return ReadIfThere(root_ / "var/log/VLTRelay.log"); }

  void Start() {
    ProcessOptions options;
    options.arguments = {"-noservice"};
    options.environment["VLT_ROOT"] = root_.Path();
    options.environment["VLT_LIBPATH"] = root_ / "modules";
    options.environment["VLTClientActionMastheadPath"] = root_ / "actionsite.afxm";
    options.outputFile = root_ / "output";
    pid_ = StartProcess(VLT_RELAY_BINARY, options);
    ASSERT_TRUE(EventuallyTrue([&] { return AcceptsConnections(port_); })) << Log();
  }

  HTTPAnswer Post(const std::string& query, const std::string& body) {
    return Exchange(port_,
                    "POST /cgi-bin/zodudiveve/PostFile.exe?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                    false);
  }

  testsupport::ScratchDirectory root_;
  standin::StandInParent parent_;
  int port_;
  pid_t pid_ = -1;
};

TEST_F(RelayUploads, UploadInRangesIsCheckedBufferedAndForwardedToTheParent) {
  Start();
  std::string file(300000, '\0');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7 + i / 251);
  const std::string h = SHA1Hex(file);
  for (std::size_t start = 0; start < file.size(); start += 100000) {
    const std::size_t end = start + 99999;
    const HTTPAnswer answer = Post("sha1=" + h + "&range=" + std::to_string(start) + "," + std::to_string(end) + ",300000",
                                   file.substr(start, 100000));
    ASSERT_TRUE(answer.received) << Log();
    EXPECT_EQ(answer.body, "Success: " + std::to_string(end + 1) + ",0,0\r\n");
    EXPECT_EQ(answer.Header("x-vlt-upload-result"), "Success=" + std::to_string(end + 1) + ",0,0");
  }
  // A wrong digest is refused with its text and nothing is kept.
  const HTTPAnswer refused = Post("sha1=" + SHA1Hex("other") + "&range=0,4,5", "abcde");
  EXPECT_EQ(refused.body, "Hash mismatch.  File may have been corrupted.");

  EXPECT_TRUE(EventuallyTrue([&] { return parent_.CompletedUploads().count(h) != 0; })) << Log();
  EXPECT_EQ(parent_.CompletedUploads()[h], h);
  EXPECT_TRUE(EventuallyTrue([&] { return !std::filesystem::exists(Buffer() + "/sha1/" + h); }));
  EXPECT_FALSE(std::filesystem::exists(Buffer() + "/Temp/_" + SHA1Hex("other")));
  const std::string log = Log();
  EXPECT_TRUE(Contains(log, "PostFileCleanup enabled, delete files older than 72 hours")) << log;
  EXPECT_TRUE(Contains(log, "PassThrough disabled")) << log;
  EXPECT_TRUE(EventuallyTrue([&] {
    return Contains(Log(), "UploadManager: Successfully uploaded file '" + Buffer() + "/sha1/" + h + "'");
  })) << Log();
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(WaitForExit(pid_), 0);
  pid_ = -1;
}

}  // namespace

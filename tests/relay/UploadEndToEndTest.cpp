// Uploads on the real VLTRelay: a file posted in ranges to "PostFile" is
// checked, buffered and sent on by the upload manager to a stand-in parent,
// and the upload clean-up task announces itself at start-up. In ingest mode
// an archive marked "transient" is unpacked into the transient directory.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "../../tools/parent/StandInParent.h"
#include "HTTPExchange.h"
#include "ProcessSupport.h"
#include "RelayProcess.h"
#include "RelayTestSupport.h"
#include "deployment/DeploymentMaker.h"
#include "forwarding/uploads/UploadTestSupport.h"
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

class RelayUploads : public RelayProcessTest {
 protected:
  RelayUploads() {
    WriteMasthead();
    WriteConfig(Setting("VLTRelay", "UploadManager", "ParentRelayHost", parent_.URL()) +
                Setting("VLTRelay", "UploadManager", "BufferDirectory", Buffer()) +
                Setting("VLTRelay", "UploadManager", "MinFreeDiskSpaceMB", "0") +
                Setting("VLTRelay", "Log", "Verbose", "1"));
  }
  std::string Buffer() const { return root_ / "buffer"; }

  HTTPAnswer Post(const std::string& query, const std::string& body) {
    return Exchange(port_,
                    "POST /cgi-bin/zodudiveve/PostFile.exe?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                    false);
  }

  standin::StandInParent parent_;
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
  EXPECT_EQ(SignalAndWaitForExit(pid_, SIGTERM), 0);
  pid_ = -1;
}

// Two computers upload the same file, one over a slow link (or a stranger
// that knows the file's digest sends it as slowly as it may): the other
// one's upload is taken and answered at once, and the slow one is answered
// too when its chunk is done, with what the relay holds.
TEST_F(RelayUploads, AComputerUploadingAFileSlowlyKeepsNobodyElseFromUploadingIt) {
  Start();
  std::string file(100000, '\0');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 13 + i / 97);
  const std::string h = SHA1Hex(file);
  const std::string head = "POST /cgi-bin/zodudiveve/PostFile.exe?sha1=" + h + "&range=0,99999,100000 HTTP/1.1\r\n"
                           "Host: 127.0.0.1\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n";
  const int slow = ConnectLoopback(port_, "127.0.0.2");
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(SendPaced(slow, head + file.substr(0, 30000), 1 << 20, std::chrono::milliseconds(0)));
  // The relay is reading the slow computer's chunk.
  ASSERT_TRUE(EventuallyTrue([&] {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(Buffer() + "/Temp", error))
      if (entry.path().filename().string().rfind("_" + h, 0) == 0) return true;
    return false;
  })) << Log();
  const HTTPAnswer other = Exchange(port_, head + file, false, "", "", "127.0.0.3");
  ASSERT_TRUE(other.received) << "the other computer's upload waited for the slow one" << Log();
  EXPECT_EQ(other.body, "Success: 100000,0,0\r\n");

  ASSERT_TRUE(SendPaced(slow, file.substr(30000), 1 << 20, std::chrono::milliseconds(0)));
  const HTTPAnswer late = ParseAnswer(ReadToClose(slow));
  ::close(slow);
  EXPECT_EQ(late.body, "Success: 100000,0,0\r\n");
  EXPECT_TRUE(EventuallyTrue([&] { return parent_.CompletedUploads().count(h) != 0; })) << Log();
  EXPECT_EQ(Stop(), 0);
}

// A relay killed while chunks arrived left them beside the part files: the
// next start removes them before it serves, and keeps the part files, whose
// uploads go on where they stopped.
TEST_F(RelayUploads, ChunksOfAKilledRelayGoAtStartItsPartFilesStay) {
  const std::string file = uploadtest::Payload(20);
  const std::string h = SHA1Hex(file);
  const std::string part = Buffer() + "/Temp/_" + h;
  std::filesystem::create_directories(Buffer() + "/Temp");
  testsupport::WriteFileBytes(part, file.substr(0, 10));
  testsupport::WriteFileBytes(part + ".Ab12Cd", "received before the kill");
  Start();
  EXPECT_FALSE(std::filesystem::exists(part + ".Ab12Cd")) << Log();
  const HTTPAnswer answer = Post("sha1=" + h + "&range=10,19,20", file.substr(10));
  ASSERT_TRUE(answer.received) << Log();
  EXPECT_EQ(answer.body, "Success: 20,0,0\r\n");
  EXPECT_TRUE(EventuallyTrue([&] { return parent_.CompletedUploads().count(h) != 0; })) << Log();
  EXPECT_EQ(Stop(), 0);
}

// Ingest mode: the archive's index is checked by the parent, then its files
// land in the transient directory under the index's appdir and unique-id.
TEST_F(RelayUploads, IngestedArchiveIsDeliveredIntoTheTransientDirectory) {
  const std::string transient = root_ / "transient";
  WriteConfig(Setting("VLTRelay", "UploadManager", "ParentRelayHost", parent_.URL()) +
              Setting("VLTRelay", "UploadManager", "BufferDirectory", Buffer()) +
              Setting("VLTRelay", "UploadManager", "TransientDirectory", transient) +
              Setting("VLTRelay", "UploadManager", "MinFreeDiskSpaceMB", "0") +
              Setting("VLTRelay", "PostFile", "Ingest", "1"));
  Start();
  deployment::FileListOptions index;
  index.headers = {{"archive-source", "2"}, {"appdir", "inbox"}, {"unique-id", "42"}};
  const std::string file =
      uploadtest::CompressedArchive({{"report.xml", "<r/>"}, {"Index.txt", deployment::MakeFileList(index)}});
  const HTTPAnswer answer =
      Exchange(port_,
               "POST /cgi-bin/zodudiveve/PostFile.exe?sha1=" + SHA1Hex(file) + "&range=0," +
                   std::to_string(file.size() - 1) + "," + std::to_string(file.size()) +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\ntransient: 1\r\nContent-Length: " + std::to_string(file.size()) +
                   "\r\nConnection: close\r\n\r\n" + file,
               false);
  ASSERT_TRUE(answer.received) << Log();
  EXPECT_EQ(answer.body, "Success: " + std::to_string(file.size()) + ",0,0\r\n") << Log();
  EXPECT_EQ(answer.Header("transient-result"), "0:relay");
  EXPECT_EQ(testsupport::ReadFileBytes(transient + "/inbox/42-report.xml"), "<r/>");
  EXPECT_FALSE(std::filesystem::exists(transient + "/inbox/42-Index.txt"));
  EXPECT_FALSE(std::filesystem::exists(Buffer() + "/Temp/_" + SHA1Hex(file)));
  bool checked = false;
  for (const standin::RecordedRequest& r : parent_.Requests()) checked |= r.path == "/check-signature";
  EXPECT_TRUE(checked);
  EXPECT_EQ(Stop(), 0);
}

}  // namespace

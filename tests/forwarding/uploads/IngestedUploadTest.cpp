// Ingest mode: a complete upload marked "transient" is unpacked, its index
// goes to the parent's "/check-signature", and an index with
// "archive-source: 2" delivers the archive's files into the transient
// directory. The uploads are made with the relay's own archive, compression
// and envelope writers; the parent is the stand-in.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../tools/parent/StandInParent.h"
#include "crypto/setup/BIO.h"
#include "crypto/x509/Certificates.h"
#include "deployment/DeploymentMaker.h"
#include "forwarding/uploads/PostFilePlugIn.h"
#include "forwarding/reports/ReportArchives.h"
#include "forwarding/uploads/UploadManager.h"
#include "forwarding/uploads/UploadTestSupport.h"
#include "http/client/HTTPRequester.h"
#include "http/server/ServerTestSupport.h"

namespace ingested_upload_test {

namespace {

using uploadtest::CompressedArchive;
using uploadtest::Exists;
using uploadtest::SHA1;
using Files = std::vector<std::pair<std::string, std::string>>;

class QuietLog : public UploadManagerLog {
 public:
  void LogError(UStringRef<UTF8>) override {}
  void LogDebug(UStringRef<UTF8>) override {}
};

// The index of an ingested archive: a file list whose headers say where
// its files go.
std::string Index(const std::string& archiveSource, const std::string& appdir, const std::string& uniqueID = "7",
                  bool sign = false) {
  deployment::FileListOptions o;
  o.headers = {{"archive-source", archiveSource}, {"appdir", appdir}, {"unique-id", uniqueID}};
  if (sign) {
    o.pkiDirectory = VLT_TEST_PKI_DIR;
    o.signerName = "actionsite";
    o.chainNames = {"actionsite-registrar-sha256"};
  }
  return deployment::MakeFileList(o);
}

X509Ptr Certificate(const std::string& name) {
  BIOPtr in = OpenFileBIOForReading(FileLocation(MakeRef(std::string(VLT_TEST_PKI_DIR) + "/" + name + ".pem")));
  return PEMReadX509(in.get());
}

// "##SE001" and an envelope of the payload for the certificate's key.
std::string Encrypted(const std::string& payload, const std::string& recipient) {
  const X509Ptr certificate = Certificate(recipient);
  std::string out;
  StringReceiver sink(&out);
  EncryptedFileWriter writer;
  writer.Open(sink, certificate.get(), EVP_aes_256_cbc());
  writer.ReceiveAll(payload);
  return out;
}

bool Logged(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool LoggedStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// The server logs a failure that left the handler only after the client saw
// the connection end: waits for the line (generous deadline).
bool EventuallyLoggedStarting(relaytest::CapturedLog& log, const std::string& prefix) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!LoggedStarting(log.Lines(), prefix)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Every regular file below the directory, as paths relative to it.
std::vector<std::string> Tree(const std::string& directory) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(directory)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory))
    if (entry.is_regular_file() || entry.is_symlink())
      out.push_back(entry.path().lexically_relative(directory).string());
  std::sort(out.begin(), out.end());
  return out;
}

class IngestedUploadTest : public servertest::ServerFixture {
 protected:
  void SetUp() override {
    root_.SetEntry("Software\\Veltro\\Keystone Server\\GlobalOptions", "StoragePath", root_.Path("storage"));
    root_.Set("UploadManager", "MinFreeDiskSpaceMB", "0");
    root_.Set("UploadManager", "TransientDirectory", Transient());
    root_.Set("PostFile", "Ingest", "1");
    std::filesystem::create_directories(Keys());
    // Paused: only the plug-in talks to the parent here.
    manager_ = std::make_unique<UploadManager>(log_, true);
    manager_->SetParentHost(MakeRef(parent_.URL()));
    plugIns_.Register(std::make_unique<RelayPostFilePlugIn>(options_, requester_));
    Start();
  }
  void TearDown() override { Stop(); }

  // The relay's decryption key: the test PKI's encryption key and certificate.
  void InstallKey() {
    const std::string pki = VLT_TEST_PKI_DIR;
    testsupport::WriteFileBytes(Keys() + "/relay.pvk", testsupport::ReadFileBytes(pki + "/encryption.key") +
                                                           testsupport::ReadFileBytes(pki + "/encryption.pem"));
    ::chmod((Keys() + "/relay.pvk").c_str(), 0600);
  }

  // The whole file in one range, marked for the transient directory.
  servertest::Response Upload(const std::string& file) {
    servertest::Client client(port_);
    client.Send("POST /PostFile?sha1=" + SHA1(file) + "&range=0," + std::to_string(file.size() - 1) + "," +
                std::to_string(file.size()) + " HTTP/1.1\r\nHost: 127.0.0.1\r\ntransient: yes\r\nContent-Length: " +
                std::to_string(file.size()) + "\r\n\r\n" + file);
    return client.Read();
  }
  static std::string Success(const std::string& file) {
    return "Success: " + std::to_string(file.size()) + ",0,0\r\n";
  }

  std::string Transient() const { return root_.Path("transient"); }
  std::string Keys() const { return root_.Path("storage/Encryption Keys"); }
  std::string Temp() const { return root_.Buffer() + "/Temp"; }
  std::string Part(const std::string& file) const { return Temp() + "/_" + SHA1(file); }
  std::vector<std::string> CheckSignatureRequests() {
    std::vector<std::string> bodies;
    for (const standin::RecordedRequest& r : parent_.Requests())
      if (r.path == "/check-signature" && r.method == "POST") bodies.push_back(r.body);
    return bodies;
  }

  uploadtest::UploadRoot root_;
  standin::StandInParent parent_;
  QuietLog log_;
  std::unique_ptr<UploadManager> manager_;
  PostFileOptionsManager options_;
  HTTPRequester requester_;
};

TEST_F(IngestedUploadTest, ArchiveForTheTransientDirectoryIsDeliveredAfterTheParentAcceptedItsIndex) {
  // A signed index, as senders make them: the relay reads it unchecked and
  // leaves the check to the parent.
  const std::string index = Index("2", "inbox", "7", true);
  const Files files = {{"a.txt", "ay"}, {"b.bin", std::string("\0\1\2bee", 6)}, {"Index.txt", index}};
  const std::string plain = CompressedArchive(files);
  InstallKey();
  for (const std::string& file : {plain, Encrypted(plain, "encryption")}) {
    SCOPED_TRACE(file.substr(0, 7));
    std::filesystem::remove_all(Transient() + "/inbox");
    const std::size_t before = CheckSignatureRequests().size();
    const servertest::Response r = Upload(file);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, Success(file));
    EXPECT_EQ(r.Header("transient-result"), "0:relay");
    EXPECT_EQ(Tree(Transient()), (std::vector<std::string>{"inbox/7-a.txt", "inbox/7-b.bin"}));
    EXPECT_EQ(testsupport::ReadFileBytes(Transient() + "/inbox/7-a.txt"), "ay");
    EXPECT_EQ(testsupport::ReadFileBytes(Transient() + "/inbox/7-b.bin"), files[1].second);
    // The index went to the parent as it was in the archive.
    const std::vector<std::string> checks = CheckSignatureRequests();
    ASSERT_EQ(checks.size(), before + 1);
    EXPECT_EQ(checks.back(), index);
    // Neither the part file nor the scratch directory is left.
    EXPECT_TRUE(std::filesystem::is_empty(Temp())) << Tree(Temp()).size();
  }
}

// What happens to an upload that is not delivered, by the parent's answer
// and by what the upload holds.
TEST_F(IngestedUploadTest, UndeliveredUploadsAreAnsweredAndKeptOrDroppedByOutcome) {
  const std::string deliverable = CompressedArchive({{"a.txt", "ay"}, {"Index.txt", Index("2", "inbox")}});
  struct Case {
    std::string name;
    std::string file;
    std::vector<standin::ScriptedAnswer> parentAnswers;
    bool withKey;
    bool answered;   // the success answer for the whole file
    bool partKept;
    std::string logLine;  // a line that starts so
  } cases[] = {
      {"archive not for the transient directory", CompressedArchive({{"a.txt", "ay"}, {"Index.txt", Index("1", "inbox")}}),
       {}, false, true, true, ""},
      {"signature refused", deliverable, {{.status = 401, .body = "no"}}, false, true, false, "critical: Unauthorized"},
      {"parent refuses to check", deliverable, {{.status = 405}}, false, true, false,
       "critical: Unable to check client signature"},
      // A passing fault of the parent: nothing answered, nothing lost; the
      // sender's next attempt asks the parent again.
      {"parent fails", deliverable, {{.status = 503}}, false, false, true,
       "critical: Uncaught exception in plugin PostFile"},
      {"parent unreachable", deliverable, {{.cutConnection = true}}, false, false, true,
       "critical: Uncaught exception in plugin PostFile"},
      {"encrypted without keys", Encrypted(deliverable, "encryption"), {}, false, true, false,
       "debug: Received an encrypted file that cannot be decrypted"},
      {"encrypted for another key", Encrypted(deliverable, "client"), {}, true, true, true,
       "debug: Received an encrypted file that cannot be decrypted: NoMatchingRecipient"},
      {"damaged envelope", Encrypted(deliverable, "encryption").substr(0, 200), {}, true, true, true,
       "debug: Received an encrypted file that cannot be decrypted: "},
      {"not a compressed file", "PRFILE:" + std::string(40, 'x'), {}, false, false, true,
       "critical: Uncaught exception in plugin PostFile"},
      {"no index", CompressedArchive({{"a.txt", "ay"}}), {}, false, false, true,
       "critical: Uncaught exception in plugin PostFile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parent_.ClearAnswers();
    for (const standin::ScriptedAnswer& a : c.parentAnswers) parent_.Answer("/check-signature", a);
    std::filesystem::remove_all(Keys());
    std::filesystem::create_directories(Keys());
    if (c.withKey) InstallKey();
    relaytest::CapturedLog log;
    const servertest::Response r = Upload(c.file);
    if (c.answered) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, Success(c.file));
    } else {
      EXPECT_EQ(r.status, 0) << r.body;
    }
    EXPECT_EQ(Exists(Part(c.file)), c.partKept);
    ::unlink(Part(c.file).c_str());
    EXPECT_TRUE(Tree(Transient()).empty());
    // Scratch directories never outlive the request.
    EXPECT_TRUE(std::filesystem::is_empty(Temp()));
    if (!c.logLine.empty()) { EXPECT_TRUE(EventuallyLoggedStarting(log, c.logLine)) << c.logLine; }
  }
  // The 401's reason phrase is the whole critical line.
  parent_.ClearAnswers();
  parent_.Answer("/check-signature", {.status = 401});
  relaytest::CapturedLog log;
  EXPECT_EQ(Upload(deliverable).status, 200);
  EXPECT_TRUE(Logged(log.Lines(), "critical: Unauthorized"));
}

TEST_F(IngestedUploadTest, UploadKeptThroughAParentFaultIsDeliveredWhenTheSenderTriesAgain) {
  const std::string file = CompressedArchive({{"a.txt", "ay"}, {"Index.txt", Index("2", "inbox")}});
  parent_.Answer("/check-signature", {.status = 502, .times = 1});
  EXPECT_EQ(Upload(file).status, 0);
  EXPECT_TRUE(Exists(Part(file)));
  EXPECT_TRUE(Tree(Transient()).empty());
  const servertest::Response again = Upload(file);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, Success(file));
  EXPECT_EQ(Tree(Transient()), (std::vector<std::string>{"inbox/7-a.txt"}));
  EXPECT_FALSE(Exists(Part(file)));
}

TEST_F(IngestedUploadTest, ArchiveExpandingBeyondTheLimitIsKeptAndAnsweredWithCode13) {
  root_.Set("UploadManager", "CompressedFileMaxSize", "1000");
  const std::string file = CompressedArchive({{"big", std::string(5000, 'z')}, {"Index.txt", Index("2", "inbox")}});
  relaytest::CapturedLog log;
  const servertest::Response r = Upload(file);
  EXPECT_EQ(r.body,
            "CompressedFileMaxSize limit of 1000 bytes reached. The file is stored but will be processed only after "
            "updating the limit and resending the first chunk.");
  EXPECT_EQ(r.Header("transient-result"), "13:relay");
  EXPECT_TRUE(Logged(log.Lines(), "critical: CompressedFileMaxSize limit of 1000 bytes reached decompressing file '" +
                                      Part(file) + "'"));
  EXPECT_TRUE(Exists(Part(file)));
  EXPECT_TRUE(CheckSignatureRequests().empty());
  // With the limit raised, resending the first chunk delivers the kept file.
  root_.Set("UploadManager", "CompressedFileMaxSize", "0");
  EXPECT_EQ(Upload(file).body, Success(file));
  EXPECT_EQ(testsupport::ReadFileBytes(Transient() + "/inbox/7-big"), std::string(5000, 'z'));
  EXPECT_FALSE(Exists(Part(file)));
}

// Nothing an archive or its index says can place a file outside
// <TransientDirectory>/<appdir>: such an upload is refused without an
// answer and kept, and nothing is delivered.
TEST_F(IngestedUploadTest, HostileAppdirsAndNamesDeliverNothing) {
  const std::string outside = root_.Path("outside");
  std::filesystem::create_directories(outside);
  struct Case {
    std::string name;
    Files files;
  } cases[] = {
      {"appdir ..", {{"a", "1"}, {"Index.txt", Index("2", "..")}}},
      {"appdir .", {{"a", "1"}, {"Index.txt", Index("2", ".")}}},
      {"empty appdir", {{"a", "1"}, {"Index.txt", Index("2", "")}}},
      {"appdir with a separator", {{"a", "1"}, {"Index.txt", Index("2", "../outside")}}},
      {"absolute appdir", {{"a", "1"}, {"Index.txt", Index("2", outside)}}},
      {"appdir with a backslash", {{"a", "1"}, {"Index.txt", Index("2", "..\\outside")}}},
      {"appdir with a NUL byte", {{"a", "1"}, {"Index.txt", Index("2", std::string("in\0box", 6))}}},
      {"name climbing out", {{"../../outside/a", "1"}, {"Index.txt", Index("2", "inbox")}}},
      {"absolute name", {{outside + "/a", "1"}, {"Index.txt", Index("2", "inbox")}}},
      {"appdir planted as a link", {{"a", "1"}, {"Index.txt", Index("2", "linked")}}},
  };
  std::filesystem::create_directories(Transient());
  std::filesystem::create_directory_symlink(outside, Transient() + "/linked");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = CompressedArchive(c.files);
    relaytest::CapturedLog log;
    EXPECT_EQ(Upload(file).status, 0);
    EXPECT_TRUE(EventuallyLoggedStarting(log, "critical: Uncaught exception in plugin PostFile"));
    EXPECT_TRUE(Exists(Part(file)));
    ::unlink(Part(file).c_str());
    EXPECT_TRUE(Tree(outside).empty());
    EXPECT_EQ(Tree(Transient()), std::vector<std::string>{"linked"});
  }
  // A file in a sub-directory of the archive is not delivered; the others are.
  const std::string file = CompressedArchive({{"sub/", ""}, {"sub/deep", "1"}, {"top", "2"}, {"Index.txt", Index("2", "inbox")}});
  EXPECT_EQ(Upload(file).status, 200);
  EXPECT_EQ(Tree(Transient() + "/inbox"), std::vector<std::string>{"7-top"});
}

// Without an upload manager there is no parent to ask: nothing is
// delivered unchecked and the upload is kept for a later attempt.
TEST_F(IngestedUploadTest, WithoutAParentNothingIsDeliveredAndTheUploadIsKept) {
  manager_.reset();
  const std::string file = CompressedArchive({{"a", "1"}, {"Index.txt", Index("2", "inbox")}});
  relaytest::CapturedLog log;
  EXPECT_EQ(Upload(file).status, 0);
  EXPECT_TRUE(Exists(Part(file)));
  EXPECT_TRUE(Tree(Transient()).empty());
  EXPECT_TRUE(EventuallyLoggedStarting(log, "critical: Uncaught exception in plugin PostFile with client 127.0.0.1: "
                                             "Ingested upload kept: no parent relay is configured"));
}

}  // namespace

}  // namespace ingested_upload_test

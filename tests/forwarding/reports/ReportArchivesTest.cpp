#include "forwarding/reports/ReportArchives.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "crypto/setup/BIO.h"
#include "crypto/x509/Certificates.h"
#include "crypto/digests/ChecksumReceiver.h"
#include "crypto/x509/Keys.h"
#include "forwarding/reports/PostResultsConfiguration.h"
#include "forwarding/reports/ReportTestSupport.h"
#include "foundation/streams/ByteStreams.h"
#include "platform/files/FileReaders.h"
#include "forwarding/reports/ReportStorage.h"
#include "support/TestPKI.h"

namespace report_archives_test {

using namespace reporttest;

namespace {

std::string ReadFile(const std::string& path) { return testsupport::ReadFileBytes(path); }

// Files of both directories after one dispatch.
struct Stored {
  std::vector<std::string> data;    // contents of the data directory's files
  std::vector<std::string> buffer;  // contents of the forwarding buffer's files
};

class ReportArchivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configuration_ = std::make_unique<PostResultsConfiguration>();
    configuration_->PrepareTemporaryDirectory();
    MakeDirectories(configuration_->GetForwardingBufferDirectory(), 0700);
  }

  Stored Dispatch(const std::string& body, DecryptionKeyList keys = {}) {
    StringReader reader(body);
    PostResultsCollectionDirectoryWriter writer;
    ReportArchiveProcessor processor(*configuration_, std::move(keys));
    processor.DispatchReport(writer, reader);
    return Contents();
  }
  void Clear() {
    for (const std::string& dir : {root_.DataDirectory(), root_.BufferDirectory()})
      for (const auto& name : Files(dir)) std::remove((dir + "/" + name).c_str());
  }
  Stored Contents() {
    Stored stored;
    for (const auto& name : Files(root_.DataDirectory())) stored.data.push_back(ReadFile(root_.DataDirectory() + "/" + name));
    for (const auto& name : Files(root_.BufferDirectory()))
      stored.buffer.push_back(ReadFile(root_.BufferDirectory() + "/" + name));
    return stored;
  }

  ReportRoot root_;
  std::unique_ptr<PostResultsConfiguration> configuration_;
};

TEST_F(ReportArchivesTest, DispatchStoresEachPieceWhereItBelongs) {
  const std::string compressed = Compress(Section("inner"));
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> data;
    std::vector<std::string> buffer;
  } cases[] = {
      {"plain report", "a plain report of some length", {"a plain report of some length"}, {}},
      {"one section of three bytes", Section("abc"), {"abc"}, {}},
      {"plain archive with a report and a compressed file",
       Marker("SN") + std::string(4, '\x7f') + Section("report one") + Section(compressed),
       {"report one"},
       {compressed}},
      {"compressed file stored whole", compressed, {}, {compressed}},
      {"nested archives taken apart", Section(Section("deep") + Section(Marker("SN") + "zzzz" + Section("deeper"))),
       {"deep", "deeper"},
       {}},
      {"encrypted report without keys stored whole", Marker("SE") + "envelope bytes", {}, {Marker("SE") + "envelope bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    const Stored stored = Dispatch(c.body);
    EXPECT_EQ(stored.data, c.data);
    EXPECT_EQ(stored.buffer, c.buffer);
    // Nothing half-written is left in the scratch directories either.
    for (int i = 0; i < 256; ++i) {
      char name[3];
      std::snprintf(name, sizeof name, "%02x", i);
      ASSERT_TRUE(Files(root_.DataDirectory() + "/TemporaryDir/" + name).empty());
    }
  }
}

TEST_F(ReportArchivesTest, MalformedBodiesFailAndKeepEarlierSections) {
  EXPECT_THROW(Dispatch("short"), NoMoreData);
  EXPECT_THROW(Dispatch(""), NoMoreData);
  // A broken second section: the first one is stored, the failure passes on.
  EXPECT_THROW(Dispatch(Section("first") + "PRFILX:" + BigEndian(1, 8) + "x"), FormatError);
  EXPECT_EQ(Contents().data, std::vector<std::string>{"first"});
  // A section longer than what follows.
  EXPECT_THROW(Dispatch("PRFILE:" + BigEndian(100, 8) + "only a few"), NoMoreData);
}

TEST_F(ReportArchivesTest, NestingDeeperThanTheLimitIsRefused) {
  std::string body = "leaf";
  for (std::uint32_t i = 0; i < ReportArchiveProcessor::MaxNesting + 1; ++i) body = Section(body);
  EXPECT_THROW(Dispatch(body), ReportNestingTooDeep);
  std::string fine = "leaf";
  for (std::uint32_t i = 0; i < ReportArchiveProcessor::MaxNesting - 1; ++i) fine = Section(fine);
  EXPECT_EQ(Dispatch(fine).data, std::vector<std::string>{"leaf"});
}

TEST_F(ReportArchivesTest, WritersProduceTheFramings) {
  // Result archive sections, "##SN001" bound to a receiver (checksum 0) and
  // to a file (checksum of the payload).
  std::string viaReceiver;
  StringReceiver sink(&viaReceiver);
  UncompressedFileWriter plain;
  plain.SetInner(sink);
  ResultArchiveWriter archive;
  archive.SetInner(plain);
  archive.Begin();
  const std::string report = "report bytes";
  archive.AddData(ByteRange(report));
  archive.End();
  EXPECT_EQ(viaReceiver, Marker("SN") + std::string(4, '\0') + Section(report));

  const std::string path = root_.Root() / "plain";
  {
    UnixPlatform::FileWritingPath file(FileLocation(MakeRef(path)), UnixPlatform::FileWritingPath::kTruncate);
    UncompressedFileWriter bound;
    bound.Open(file);
    ResultArchiveWriter onFile;
    onFile.SetInner(bound);
    onFile.Begin();
    onFile.AddData(ByteRange(report));
    onFile.End();
  }
  ChecksumReceiver crc;
  const std::string payload = Section(report);
  crc.ReceiveAll(payload);
  EXPECT_EQ(ReadFile(path), Marker("SN") + BigEndian(crc.Checksum(), 4) + payload);
}

class EncryptedReportTest : public ReportArchivesTest {
 protected:
  void SetUp() override {
    recipient_ = MakeRSACertificate(root_.Root() / "reports");
    other_ = MakeRSACertificate(root_.Root() / "other");
    MakeDirectories(FileLocation(MakeRef(root_.KeysDirectory())), 0700);
    testsupport::WriteFileBytes(root_.KeysDirectory() + "/reports.pvk",
                                ReadFile(recipient_.key) + ReadFile(recipient_.certificate));
    BIOPtr in = OpenFileBIOForReading(FileLocation(MakeRef(recipient_.certificate)));
    certificate_ = PEMReadX509(in.get());
    BIOPtr otherIn = OpenFileBIOForReading(FileLocation(MakeRef(other_.certificate)));
    otherCertificate_ = PEMReadX509(otherIn.get());
    SetEncryptionCertificateSource([this] { return DuplicateX509(certificate_.get()); });
    ReportArchivesTest::SetUp();
  }
  void TearDown() override { SetEncryptionCertificateSource({}); }

  std::string Encrypt(const std::string& payload, X509* to) {
    std::string out;
    StringReceiver sink(&out);
    EncryptedFileWriter writer;
    writer.Open(sink, to, EVP_aes_256_cbc());
    writer.ReceiveAll(payload);
    return out;
  }

  testsupport::TestCertificate recipient_, other_;
  X509Ptr certificate_, otherCertificate_;
};

TEST_F(EncryptedReportTest, DecryptsWithALoadedKey) {
  // Decrypted content that is a compressed archive is opened too.
  const std::string envelope = Encrypt(Compress(Section("secret one") + Section("secret two")), certificate_.get());
  EXPECT_EQ(envelope.substr(0, 8), Marker("SE"));
  relaytest::CapturedLog log;
  const Stored stored = Dispatch(envelope, configuration_->GetDecryptionKeys());
  EXPECT_EQ(stored.data, (std::vector<std::string>{"secret one", "secret two"}));
  EXPECT_TRUE(stored.buffer.empty());
}

TEST_F(EncryptedReportTest, AReportForAnUnknownKeyIsKeptWholeAndLogged) {
  const std::string envelope = Encrypt(std::string(5000, 'r'), otherCertificate_.get());
  relaytest::CapturedLog log;
  const Stored stored = Dispatch(envelope, configuration_->GetDecryptionKeys());
  EXPECT_TRUE(stored.data.empty());
  EXPECT_EQ(stored.buffer, std::vector<std::string>{envelope});
  const auto lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "debug: Received an encrypted report that cannot be decrypted: NoMatchingRecipient"),
            lines.end())
      << ::testing::PrintToString(lines);
}

TEST_F(EncryptedReportTest, WithoutAWayToEncryptAgainReportsStayEncrypted) {
  SetEncryptionCertificateSource({});
  const std::string envelope = Encrypt(Section("secret"), certificate_.get());
  const Stored stored = Dispatch(envelope, configuration_->GetDecryptionKeys());
  EXPECT_TRUE(stored.data.empty());
  EXPECT_EQ(stored.buffer, std::vector<std::string>{envelope});
}

}  // namespace

}  // namespace report_archives_test

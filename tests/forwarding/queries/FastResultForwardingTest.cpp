#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "StandInParent.h"
#include "crypto/setup/BIO.h"
#include "crypto/x509/Certificates.h"
#include "crypto/digests/ChecksumReceiver.h"
#include "forwarding/queries/FastQueryStore.h"
#include "forwarding/queries/PostFastResultsForwarder.h"
#include "forwarding/reports/PostResultsConfiguration.h"
#include "forwarding/reports/PostResultsPlugIn.h"
#include "forwarding/reports/ReportArchives.h"
#include "forwarding/reports/ReportStorage.h"
#include "forwarding/reports/ReportTestSupport.h"
#include "http/client/HTTPRequester.h"
#include "http/server/CGIParameterMgr.h"
#include "http/server/ServerTestSupport.h"
#include "platform/files/BufferDirCounter.h"
#include "sites/archives/CompressedFiles.h"

using namespace reporttest;

namespace {

constexpr char kParentPath[] = "/cgi-bin/zodudiveve/PostResults.exe";
constexpr char kQueryType[] = "application/x-veltro-zorezazo-query";

std::string ReadFile(const std::string& path) { return testsupport::ReadFileBytes(path); }

// A "##SC001" file's content through the relay's own reader.
std::string ReadCompressed(const std::string& file) {
  StringReader source(file);
  CompressedFileReader reader(source);
  std::string content;
  std::uint8_t buffer[512];
  while (!reader.AtEnd()) {
    ByteCursor cursor(buffer, buffer + sizeof buffer);
    reader.Read(cursor);
    content.append(reinterpret_cast<char*>(buffer), cursor.current - buffer);
  }
  return content;
}

// --- collection -------------------------------------------------------------

class FastCollectionTest : public ::testing::Test {
 protected:
  void SetUpWith(const relaytest::PrivateRoot::Sections& sections) {
    root_.Configure(sections);
    configuration_ = std::make_unique<PostResultsConfiguration>();
    configuration_->PrepareTemporaryDirectory();
    MakeDirectories(configuration_->GetForwardingBufferDirectory(), 0700);
  }
  void SetUp() override { SetUpWith({}); }

  std::vector<FastResult> Collect(const std::string& body) {
    StringReader reader(body);
    PostFastResultsCollectionWriter writer;
    ReportArchiveProcessor processor(*configuration_, {});
    processor.DispatchReport(writer, reader);
    return writer.Collected();
  }
  bool BuffersEmpty() { return Files(root_.DataDirectory()).empty() && Files(root_.BufferDirectory()).empty(); }

  ReportRoot root_;
  std::unique_ptr<PostResultsConfiguration> configuration_;
};

TEST_F(FastCollectionTest, ResultsStayInMemoryWithRawFlagsForReportsPassedOnWhole) {
  const std::string compressed = Compress(Section("inner"));
  const std::string envelope = Marker("SE") + "envelope for a key held elsewhere";
  struct Case {
    const char* name;
    std::string body;
    std::vector<FastResult> results;
  } cases[] = {
      {"plain result", "a plain query result", {{false, "a plain query result"}}},
      {"archive of two", Marker("SN") + "0000" + Section("one") + Section("two"), {{false, "one"}, {false, "two"}}},
      {"compressed report passed whole", compressed, {{true, compressed}}},
      {"undecryptable report passed whole", envelope, {{true, envelope}}},
      {"both kinds in one archive",
       Section("plain") + Section(compressed),
       {{false, "plain"}, {true, compressed}}},
  };
  for (const Case& c : cases) {
    const std::vector<FastResult> collected = Collect(c.body);
    ASSERT_EQ(collected.size(), c.results.size()) << c.name;
    for (std::size_t i = 0; i < collected.size(); ++i) {
      EXPECT_EQ(collected[i].raw, c.results[i].raw) << c.name << " " << i;
      EXPECT_EQ(collected[i].bytes, c.results[i].bytes) << c.name << " " << i;
    }
    EXPECT_TRUE(BuffersEmpty()) << c.name;
  }
}

TEST_F(FastCollectionTest, OnlyPlainResultsGetACarbonCopy) {
  const std::string copies = root_.Root() / "querycopies";
  SetUpWith({{"Software\\Veltro\\Keystone Server\\PostResults",
              {{"QueryCarbonCopyPath", copies}}}});
  ASSERT_TRUE(configuration_->GetQueryCarbonCopyPath().has_value());
  const std::string compressed = Compress(Section("inner"));
  EXPECT_EQ(Collect(Section("copied") + Section(compressed)).size(), 2u);
  const std::vector<std::string> names = Files(copies);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(ReadFile(copies + "/" + names[0]), "copied");
  EXPECT_TRUE(BuffersEmpty());
}

// --- forwarding -------------------------------------------------------------

// The configuration's settings, with an encryption certificate of the test's
// choosing.
class CertificateSettings : public PostResultsForwardingSettings {
 public:
  explicit CertificateSettings(PostResultsConfiguration& inner) : inner_(inner) {}
  TimeInterval GetResultTimeLimit() override { return inner_.GetResultTimeLimit(); }
  std::uint32_t GetResultSizeLimit() override { return inner_.GetResultSizeLimit(); }
  std::uint32_t GetQueryResultSizeLimit() override { return inner_.GetQueryResultSizeLimit(); }
  CopiedUString<UTF8> GetParentRelayURL() override { return inner_.GetParentRelayURL(); }
  TimeInterval GetPostTimeout() override { return inner_.GetPostTimeout(); }
  X509Ptr GetEncryptionCertificate() override {
    return certificate ? DuplicateX509(certificate.get()) : X509Ptr();
  }
  const evp_cipher_st* GetReportCipher() override { return EVP_aes_256_cbc(); }

  X509Ptr certificate;

 private:
  PostResultsConfiguration& inner_;
};

class FastForwarderTest : public ::testing::Test {
 protected:
  void StartWith(relaytest::PrivateRoot::Sections sections = {}) {
    sections.insert(ReportRoot::Relay("PostResults", "ParentRelayURL", parent_.URL(kParentPath)));
    root_.Configure(sections);
    configuration_ = std::make_unique<PostResultsConfiguration>();
    settings_ = std::make_unique<CertificateSettings>(*configuration_);
    forwarder_ = std::make_unique<PostFastResultsForwarder>(*configuration_, *settings_, stop_, failed_, requester_,
                                                            store_);
  }
  // The documents the parent received.
  std::vector<std::string> Bodies() {
    std::vector<std::string> bodies;
    for (const standin::RecordedRequest& request : parent_.Requests()) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.path, kParentPath);
      EXPECT_EQ(request.Header("Content-type"), kQueryType);
      bodies.push_back(request.body);
    }
    return bodies;
  }
  // A plain document's entries, with its checksum checked.
  static std::vector<std::string> PlainEntries(const std::string& body) {
    EXPECT_EQ(body.substr(0, 8), Marker("SN"));
    ChecksumReceiver sum;
    sum.Begin();
    sum.ReceiveRange(reinterpret_cast<const std::uint8_t*>(body.data()) + 12,
                     reinterpret_cast<const std::uint8_t*>(body.data()) + body.size());
    EXPECT_EQ(body.substr(8, 4), BigEndian(sum.Checksum(), 4));
    bool ok = false;
    std::vector<std::string> entries = Sections(body.substr(12), &ok);
    EXPECT_TRUE(ok);
    return entries;
  }

  standin::StandInParent parent_;
  ReportRoot root_;
  Event stop_;
  ParentPostFailedFlag failed_{false};
  HTTPRequester requester_;
  FastResultStore store_;
  std::unique_ptr<PostResultsConfiguration> configuration_;
  std::unique_ptr<CertificateSettings> settings_;
  std::unique_ptr<PostFastResultsForwarder> forwarder_;
};

TEST_F(FastForwarderTest, PlainResultsShareOneCompressedEntryAndRawOnesStandAlone) {
  StartWith();
  const std::string raw = Compress(Section("raw report"));
  store_.AddAll({{false, "first"}, {true, raw}, {false, "second"}});
  forwarder_->ForwardAll();
  EXPECT_TRUE(forwarder_->PendingBody().empty());
  const std::vector<std::string> bodies = Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const std::vector<std::string> entries = PlainEntries(bodies[0]);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].substr(0, 8), Marker("SC"));
  EXPECT_EQ(Sections(Expand(entries[0])), (std::vector<std::string>{"first", "second"}));
  // The inner archive carries the checksum of its content, which the
  // reader checks.
  EXPECT_NE(entries[0].substr(8, 4), std::string(4, '\0'));
  EXPECT_EQ(Sections(ReadCompressed(entries[0])), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(entries[1], raw);
  EXPECT_EQ(store_.Count(), 0u);

  // Nothing waiting: no request.
  forwarder_->ForwardAll();
  EXPECT_EQ(parent_.Requests().size(), 1u);
}

TEST_F(FastForwarderTest, ABatchOfRawResultsHasNoCompressedEntry) {
  StartWith();
  store_.AddAll({{true, "raw one"}, {true, "raw two"}});
  forwarder_->ForwardAll();
  const std::vector<std::string> bodies = Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(PlainEntries(bodies[0]), (std::vector<std::string>{"raw one", "raw two"}));
}

TEST_F(FastForwarderTest, WithAnEncryptionCertificateTheDocumentIsAnEnvelopeForIt) {
  StartWith();
  const testsupport::TestCertificate recipient = MakeRSACertificate(root_.Root() / "reports");
  MakeDirectories(FileLocation(MakeRef(root_.KeysDirectory())), 0700);
  testsupport::WriteFileBytes(root_.KeysDirectory() + "/reports.pvk",
                              ReadFile(recipient.key) + ReadFile(recipient.certificate));
  BIOPtr in = OpenFileBIOForReading(FileLocation(MakeRef(recipient.certificate)));
  settings_->certificate = PEMReadX509(in.get());
  store_.AddAll({{false, "secret answer"}, {true, "raw secret"}});
  forwarder_->ForwardAll();
  const std::vector<std::string> bodies = Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].substr(0, 8), Marker("SE"));
  EXPECT_EQ(bodies[0].find("secret"), std::string::npos);

  StringReader reader(bodies[0]);
  PKCS7Decryptor decryptor;
  OpenEncryptedArchive(decryptor, configuration_->GetDecryptionKeys(), reader);
  std::string content;
  std::uint8_t buffer[512];
  while (!decryptor.AtEnd()) {
    ByteCursor cursor(buffer, buffer + sizeof buffer);
    decryptor.Read(cursor);
    content.append(reinterpret_cast<char*>(buffer), cursor.current - buffer);
  }
  const std::vector<std::string> entries = Sections(content);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(Sections(Expand(entries[0])), std::vector<std::string>{"secret answer"});
  EXPECT_EQ(entries[1], "raw secret");
}

TEST_F(FastForwarderTest, ARefusedBodyIsSentAgainBeforeAnyNewResult) {
  parent_.Answer(kParentPath, {.status = 500, .times = 1});
  StartWith();
  store_.Add({false, "answer one"});
  relaytest::CapturedLog log;
  forwarder_->ForwardAll();
  EXPECT_FALSE(forwarder_->PendingBody().empty());
  bool logged = false;
  for (const std::string& line : log.Lines()) {
    logged |= line.find("POST of query result failed with status: 500") != std::string::npos;
  }
  EXPECT_TRUE(logged);

  store_.Add({false, "answer two"});
  forwarder_->ForwardAll();  // the same body again, accepted now
  forwarder_->ForwardAll();  // then the new result
  const std::vector<std::string> bodies = Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[1], bodies[0]);
  EXPECT_EQ(Sections(Expand(PlainEntries(bodies[1])[0])), std::vector<std::string>{"answer one"});
  EXPECT_EQ(Sections(Expand(PlainEntries(bodies[2])[0])), std::vector<std::string>{"answer two"});
  EXPECT_TRUE(forwarder_->PendingBody().empty());
}

TEST_F(FastForwarderTest, DocumentsStayNearTheSizeLimitAndCarryEveryResultOnce) {
  StartWith({ReportRoot::Relay("PostResults", "QueryResultSizeLimit", "2000")});
  std::mt19937 random(7);
  std::vector<std::string> sent;
  for (int i = 0; i < 30; ++i) {
    std::string text(300, '\0');
    for (char& c : text) c = static_cast<char>(random());  // incompressible
    sent.push_back(text);
    store_.Add({i % 3 == 0, text});
  }
  for (int pass = 0; pass < 30 && store_.Count() != 0; ++pass) forwarder_->ForwardAll();
  EXPECT_EQ(store_.Count(), 0u);
  std::vector<std::string> received;
  const std::vector<std::string> bodies = Bodies();
  EXPECT_GT(bodies.size(), 3u);
  for (const std::string& body : bodies) {
    // The limit is passed by at most the entries of the result that reached it.
    EXPECT_LT(body.size(), 2000u + 2 * (300 + FastResult::Overhead));
    std::vector<std::string> plain, raw;
    for (const std::string& entry : PlainEntries(body)) {
      if (entry.compare(0, 8, Marker("SC")) == 0) {
        for (const std::string& text : Sections(Expand(entry))) plain.push_back(text);
      } else {
        raw.push_back(entry);
      }
    }
    received.insert(received.end(), plain.begin(), plain.end());
    received.insert(received.end(), raw.begin(), raw.end());
  }
  std::sort(sent.begin(), sent.end());
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, sent);
}

TEST_F(FastForwarderTest, ADocumentPastTheBodySizeLimitIsDroppedWhole) {
  StartWith({{relaytest::RelaySettingSection("VLTRelay", "HTTPServer", "BodySizeLimit"), {{"value", "1"}}}});
  std::string big((1 << 20) + 10, '\0');
  std::mt19937 random(3);
  for (char& c : big) c = static_cast<char>(random());
  store_.AddAll({{true, "small"}, {true, big}});
  EXPECT_THROW(forwarder_->CollectResults(), HTTPBodyTooLarge);
  EXPECT_TRUE(forwarder_->PendingBody().empty());
  forwarder_->SendResults();
  EXPECT_TRUE(parent_.Requests().empty());
}

// --- through the report path -------------------------------------------------

struct PlugInDependencies {
  standin::StandInParent parent;
  ReportRoot root;
  Event forwarderStop;
  HTTPRequester requester;
  BufferDirCounter bufferEstimate;
  BufferDirCounter fastEstimate;
};

class FastReportPathTest : public PlugInDependencies, public servertest::ServerFixture {
 protected:
  void StartPlugIn() {
    root.Configure({ReportRoot::Relay("PostResults", "ParentRelayURL", parent.URL(kParentPath)),
                    ReportRoot::Relay("PostResults", "ResultTimeLimit", "1")});
    plugIns_.Register(std::make_unique<PostResultsPlugIn>(bufferEstimate, fastEstimate, forwarderStop, requester));
    Start();
  }
  servertest::Response PostQueryResult(const std::string& body) {
    servertest::Client client(port_);
    client.Send("POST /PostResults HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 10.1.2.3\r\nContent-Type: " +
                std::string(kQueryType) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return client.Read();
  }
  // The plain results of every query document the parent received, in order.
  std::vector<std::string> Delivered() {
    std::vector<std::string> results;
    for (const standin::RecordedRequest& request : parent.Requests()) {
      for (const std::string& entry : Sections(request.body.substr(12))) {
        for (const std::string& result : Sections(Expand(entry))) results.push_back(result);
      }
    }
    return results;
  }
};

TEST_F(FastReportPathTest, ABodyThatFailsPartWayAddsNoneOfItsResults) {
  StartPlugIn();
  // The second section claims more bytes than the body holds.
  const std::string broken = Section("partial answer") + "PRFILE:" + BigEndian(1000, 8) + "short";
  EXPECT_EQ(PostQueryResult(broken).status, 500);
  EXPECT_EQ(PostQueryResult(Section("complete answer")).status, 200);
  // Results leave the store oldest first: once the later one arrived, an
  // earlier one would have too.
  ASSERT_TRUE(parent.WaitForRequests(1));
  EXPECT_EQ(Delivered(), std::vector<std::string>{"complete answer"});
}

TEST_F(FastReportPathTest, AQueryResultGoesToTheParentOnTheFastPathAndNeverToABuffer) {
  StartPlugIn();
  const std::string result = Marker("SN") + "0000" + Section("query answer one") + Section("query answer two");
  const servertest::Response answer = PostQueryResult(result);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("x-veltro-zorezazo-status"), "1");
  EXPECT_TRUE(Files(root.DataDirectory()).empty());
  EXPECT_TRUE(Files(root.BufferDirectory()).empty());

  ASSERT_TRUE(parent.WaitForRequests(1));
  const standin::RecordedRequest request = parent.Requests()[0];
  EXPECT_EQ(request.path, kParentPath);
  EXPECT_EQ(request.Header("Content-type"), kQueryType);
  ASSERT_EQ(request.body.substr(0, 8), Marker("SN"));
  const std::vector<std::string> entries = Sections(request.body.substr(12));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(Sections(Expand(entries[0])), (std::vector<std::string>{"query answer one", "query answer two"}));
}

}  // namespace

// Mailbox sites through the gather-mirror plug-in, with a real mailbox state
// and database in a private root: a computer's mailbox the relay does not
// hold yet is asked for upstream, a held one is answered with its signed
// listing (compressed for signed requesters), a requester that holds it
// already gets an empty answer, and a newer version a client reports is
// passed on to the mailbox state.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "crypto/setup/CryptoOwners.h"
#include "gather/GatherTestSupport.h"
#include "gather/plugins/RecordingPlugInContext.h"
#include "gather/plugins/VLTGatherMirrorPlugIn.h"
#include "http/client/HTTPRequester.h"
#include "mailbox/MailboxFileStore.h"
#include "mailbox/MailboxState.h"
#include "mailbox/MailboxTestSupport.h"
#include "notifications/NotificationTestSupport.h"
#include "sites/archives/CompressedFiles.h"
#include "sites/filelists/SitePaths.h"
#include "support/TestSupport.h"

namespace gather_mirror_mailbox_test {

namespace {

constexpr const char* Mirror = "/cgi-bin/zodudiveve/VLTGatherMirror.exe";
constexpr const char* BrowserUA = "Mozilla/5.0";
constexpr std::uint64_t Held = 42;
constexpr std::uint32_t CertificateNumber = 17;
constexpr std::int64_t Timestamp = 1797048568LL * 1000000;
constexpr std::int64_t Epoch = 1700000000LL * 1000000;

class NoAnnouncements : public MailboxAnnouncer {
 public:
  void NotifyMailboxes(const std::vector<MailboxVersionEntry>&) override {}
};

class GatherMirrorMailboxTest : public GatherStateRoot {
 protected:
  void SetUp() override {
    GatherStateRoot::SetUp();
    directory_ = FileLocation::Child(GetWWWRootFolder(), MakeRef("mailbox"));
    database_ = std::make_unique<RelayMailboxDatabase>(directory_);
    list_ = notifytest::OpenRegistrationList(root_.Path(), 1);
    for (std::uint64_t id : {Held, std::uint64_t{43}}) notifytest::RegisterComputer(*list_, id, 1, "127.0.0.2");
    StoreHeldMailbox();
    mailbox_ = std::make_unique<MailboxState>(directory_, *database_, *list_, announcer_, requester_);
    // The start-up poll queues every registered computer; the tests watch
    // what the requests queue.
    mailbox_->QueueEvent().Reset();
    plugIn_ = std::make_unique<VLTGatherMirrorPlugIn>(options_, *state_, requester_, MakeRef("11.0.7.61"),
                                                      mailbox_.get());
  }
  void TearDown() override {
    plugIn_.reset();
    mailbox_.reset();
    GatherStateRoot::TearDown();
  }

  // Computer 42 holds version 3,1 with one file, signed by the test signer.
  void StoreHeldMailbox() {
    const std::string pem = signer_.PEM();
    const FileLocation certificate = MailboxCertificateLocation(directory_, CertificateNumber);
    std::filesystem::create_directories(std::filesystem::path(certificate.ToPathString().CStr()).parent_path());
    testsupport::WriteFileBytes(certificate.ToPathString().CStr(), pem);
    MailboxResponse response;
    response.actionSiteEpoch = Epoch;
    OpenSSLHashReceiver sha1(64);
    const std::string content = "file content";
    sha1.ReceiveAll(reinterpret_cast<const std::uint8_t*>(content.data()),
                    reinterpret_cast<const std::uint8_t*>(content.data()) + content.size());
    response.files[1] = {1, sha1.GetHashValue(), {{"Type", "FILE"}, {"Name", "a"}}};
    ComputerMailbox record;
    record.computerID = Held;
    record.version = HeldVersion();
    record.timestamp = Timestamp;
    record.certificate = CertificateNumber;
    record.files = {{1, {}}};
    std::string listing;
    StringReceiver out(&listing);
    MailboxDirList::Write(out, Epoch, Timestamp, record.version, record.files, response.files);
    record.signature = signer_.Sign(Held, listing, Timestamp, record.signatureAlgorithm);
    response.computers.push_back(record);
    database_->StoreMailboxes(response);
  }
  static ManyVersion HeldVersion() { return ManyVersion{3, 1}; }

  static std::string Target(std::uint64_t computer, const std::string& query = "") {
    return std::string(Mirror) + "?url=http%3A%2F%2Fparent%3A52311%2Fcgi-bin%2Fvxgather%2Fmailboxsite" +
           std::to_string(computer) + query;
  }
  std::unique_ptr<RecordingContext> Ask(std::uint64_t computer, const std::string& query,
                                        FakeRequest::Headers headers = {}) {
    auto context =
        std::make_unique<RecordingContext>(FakeRequest{HTTPMethod::Get, Target(computer, query), std::move(headers)});
    plugIn_->ProcessRequest(*context);
    return context;
  }

  FileLocation directory_;
  std::unique_ptr<RelayMailboxDatabase> database_;
  std::unique_ptr<RelayRegistrationList> list_;
  NoAnnouncements announcer_;
  HTTPRequester requester_;
  mailboxtest::TestSigner signer_;
  std::unique_ptr<MailboxState> mailbox_;
  std::unique_ptr<VLTGatherMirrorPlugIn> plugIn_;
};

// A mailbox the relay does not hold answers "not found" even to a browser;
// only a computer below the relay gets a placeholder and is queued.
TEST_F(GatherMirrorMailboxTest, AMailboxNotHeldYetIsAskedForOnlyForAComputerBelow) {
  struct Case {
    std::uint64_t computer;
    bool queued;
  };
  for (const Case& c : {Case{43, true}, Case{77, false}}) {
    SCOPED_TRACE(c.computer);
    mailbox_->QueueEvent().Reset();
    const auto answer = Ask(c.computer, "", {{"User-Agent", BrowserUA}});
    EXPECT_EQ(answer->response.status, 404u);
    EXPECT_EQ(answer->response.Header("x-vlt-gather-mirror-status"), "19");
    EXPECT_NE(answer->response.body.find("Site not yet available: initiating first gather of site.(19)"),
              std::string::npos);
    EXPECT_EQ(database_->HasComputer(c.computer), c.queued);
    EXPECT_EQ(mailbox_->QueueEvent().Wait(0), c.queued);
  }
}

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// What the requester gets for a held mailbox, by what it says it holds and
// whether it takes the signed (compressed) form.
TEST_F(GatherMirrorMailboxTest, AHeldMailboxIsAnsweredWithItsListingUnlessTheRequesterHoldsIt) {
  struct Case {
    const char* name;
    std::string query;
    FakeRequest::Headers headers;
    const char* contentType;  // null: empty body
    bool compressed;
  };
  const std::string heldDigest = HashNumberList(HeldVersion());
  const std::string olderDigest = HashNumberList(ManyVersion{3});
  const Case cases[] = {
      {"holds it (digest in capitals)", "&manyVersionSHA1=" + Upper(heldDigest), {}, nullptr, false},
      {"holds an older one", "&manyVersionSHA1=" + olderDigest, {}, "text/plain", false},
      {"holds none, plain", "", {}, "text/plain", false},
      {"holds none, signed", "", {{"x-veltro-directory", "signed"}}, "application/octet-stream", true},
      {"signed, underscore spelling", "", {{"x_veltro_directory", "signed"}}, "application/octet-stream", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = Ask(Held, c.query, c.headers);
    const RecordingReceiver& r = answer->response;
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.Header("x-vlt-gather-mirror-status"), "1,0");
    EXPECT_EQ(r.Header("x-vlt-http-local-addr"), "http://127.0.0.1:52311/mailbox/files/");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    if (c.contentType == nullptr) {
      EXPECT_TRUE(r.body.empty());
      EXPECT_EQ(r.Header("Content-type"), "text/plain");
      continue;
    }
    // One content type: the listing's own, not joined to the plain text of
    // the success set.
    EXPECT_EQ(r.Header("Content-type") + r.Header("Content-Type"), c.contentType);
    std::string listing = r.body;
    if (c.compressed) {
      ASSERT_EQ(r.body.rfind("##SC001", 0), 0u);
      listing.clear();
      StringReceiver plain(&listing);
      CompressionRemover remover(plain);
      remover.ReceiveAll(reinterpret_cast<const std::uint8_t*>(r.body.data()),
                         reinterpret_cast<const std::uint8_t*>(r.body.data()) + r.body.size());
    }
    EXPECT_EQ(listing.rfind("MIME-Version: 1.0\r\n", 0), 0u) << listing.substr(0, 80);
    EXPECT_NE(listing.find("application/x-pkcs7-signature"), std::string::npos);
  }
}

// Only a version that strictly dominates the held one after their first
// difference is handed to the mailbox state, which queues the computer.
TEST_F(GatherMirrorMailboxTest, ANewerClientVersionIsPassedOnToTheMailboxState) {
  struct Case {
    const char* version;
    bool passedOn;
  };
  for (const Case& c : {Case{"3,2", true}, Case{"4,1", true}, Case{"4", false}, Case{"3,1", false}, Case{"3", false}, Case{"2,9", false}}) {
    SCOPED_TRACE(c.version);
    mailbox_->QueueEvent().Reset();
    const auto answer = Ask(Held, "", {{"x-veltro-client-site-many-version", c.version}});
    EXPECT_EQ(answer->response.status, 200u);
    EXPECT_EQ(mailbox_->QueueEvent().Wait(0), c.passedOn);
  }
}

// A request context whose connection presented a client certificate.
class CertifiedContext : public RecordingContext {
 public:
  CertifiedContext(FakeRequest request, X509* certificate)
      : RecordingContext(std::move(request)), certificate_(certificate) {}
  X509* GetPeerCertificate() override {
    if (certificate_ != nullptr) X509_up_ref(certificate_);
    return certificate_;
  }

 private:
  X509* certificate_;
};

// A certificate naming the computer the way the relay's client
// certificates do.
X509Ptr ComputerCertificate(std::uint64_t computer, EVP_PKEY* key) {
  X509Ptr certificate(X509_new());
  X509_set_version(certificate.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  const std::string field = "ComputerID:" + std::to_string(computer);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_NID(name, NID_name, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(field.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key);
  X509_sign(certificate.get(), key, EVP_sha256());
  return certificate;
}

// A computer that proved who it is gets only its own mailbox; a certificate
// the relay did not verify proves nothing and changes nothing.
TEST_F(GatherMirrorMailboxTest, AVerifiedComputerGetsOnlyItsOwnMailbox) {
  struct Case {
    std::uint64_t certified;
    bool verified;
    std::uint32_t status;
  };
  for (const Case& c : {Case{Held, true, 200}, Case{43, true, 403}, Case{43, false, 200}}) {
    SCOPED_TRACE(std::to_string(c.certified) + (c.verified ? " verified" : " unverified"));
    const X509Ptr certificate = ComputerCertificate(c.certified, signer_.key.get());
    FakeRequest request{HTTPMethod::Get, Target(Held), {}};
    request.verified = c.verified;
    CertifiedContext context(std::move(request), certificate.get());
    plugIn_->ProcessRequest(context);
    EXPECT_EQ(context.response.status, c.status);
    EXPECT_EQ(context.response.body.find("MIME-Version") != std::string::npos, c.status == 200);
  }
}

// A relay built without a mailbox state refuses mailbox sites whole.
TEST_F(GatherMirrorMailboxTest, WithoutAMailboxStateMailboxSitesAreRefused) {
  plugIn_ = std::make_unique<VLTGatherMirrorPlugIn>(options_, *state_, requester_, MakeRef("11.0.7.61"));
  const auto answer = Ask(Held, "");
  EXPECT_EQ(answer->response.status, 500u);
  EXPECT_EQ(answer->response.body, "Mailbox sites are not served by this relay.");
}

}  // namespace

}  // namespace gather_mirror_mailbox_test

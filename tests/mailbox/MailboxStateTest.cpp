/*
 * Runs a MailboxState through gather passes against a test parent that answers over HTTP, then
 * checks the files on disk, the database rows, the requests the parent recorded and the computers
 * announced. A typical test registers computers, puts files, certificates and signed records at
 * the parent, and calls ProcessMailboxQueue, whose effects are asserted as soon as it returns. A
 * further pass is preceded by something that queues work again, such as PollAllMailboxes or a
 * reported client version. Other tests write straight to the database to see when a written site
 * is kept or rebuilt, and the rest cover answers to child relays, clean-up and recovery.
 */
#include "mailbox/MailboxState.h"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <utility>

#include "../tools/parent/StandInMailbox.h"
#include "encoding/TimeText.h"
#include "http/client/HTTPRequester.h"
#include "mailbox/MailboxFileStore.h"
#include "mailbox/MailboxTestSupport.h"
#include "notifications/NotificationTestSupport.h"
#include "relay/RelayTestSupport.h"
#include "support/TestSupport.h"

namespace mailbox_state_test {

namespace {

namespace fs = std::filesystem;

// Keeps the IDs in the order they are announced, across calls, and drops the versions. A computer
// announced by two passes would appear twice, so comparing the whole vector also shows that
// nothing was announced too early or again.
class RecordingAnnouncer : public MailboxAnnouncer {
 public:
  void NotifyMailboxes(const std::vector<MailboxVersionEntry>& entries) override {
    for (const MailboxVersionEntry& entry : entries) announced.push_back(entry.computerID);
    // Runs once per call, not once per entry, and after the IDs are recorded. The check is needed
    // because calling an empty std::function throws, and most tests leave the hook unset.
    if (afterEach) afterEach();
  }
  std::vector<std::uint64_t> announced;
  std::function<void()> afterEach;
};

// Whole seconds scaled by 1,000,000. The LL suffix makes the product 64-bit; 1,797,048,568,000,000
// is far beyond a 32-bit int. Tests that move the epoch add 86'400'000'000, which is 86,400
// seconds, or one day, on the same scale.
constexpr std::int64_t kTimestamp = 1797048568LL * 1000000;
// The epoch the parent names by default and also the one SignedRecord writes into the listing it
// signs. The two have to agree, or the signature would not match the site the relay rebuilds from
// its own stored epoch.
constexpr std::int64_t kParentEpoch = 1700000000LL * 1000000;

class MailboxStateTest : public ::testing::Test {
 protected:
  // The member objects already exist when this body runs, so parent_ can give its URL for the
  // relay configuration. No MailboxState is made here: a test can still rewrite the configuration
  // or register computers before its first call of State().
  MailboxStateTest() {
    // By default, writing to a connection the other side has closed raises SIGPIPE and ends the
    // process. Ignored, the write fails with an error instead, which matters where a transfer is
    // broken off on purpose.
    std::signal(SIGPIPE, SIG_IGN);
    testsupport::EnsureCryptoSetUp();
    root_.WriteRelayConfig(
        {{relaytest::RelaySettingSection("Keystone Server", "ClientRegister", "ParentRelayURL"),
          {{"value", parent_.URL("/cgi-bin/zodudiveve/clientregister.exe")}}}});
    list_ = notifytest::OpenRegistrationList(root_.Path(), 1);
    mailboxes_.SetEpoch(kParentEpoch);
  }

  std::string Dir() const { return root_ / "www/mailbox"; }
  FileLocation DirLocation() const { return FileLocation(MakeRef(Dir())); }

  // Writes to the registration list directly, not through MailboxState. Being registered is what
  // makes a computer a descendant of this relay; IDs left out, such as 8 and 11 in later tests,
  // are neither answered nor queued.
  void Register(std::initializer_list<std::uint64_t> ids) {
    for (std::uint64_t id : ids) notifytest::RegisterComputer(*list_, id, 1, "127.0.0.2");
  }

  // Creates the database and the state on the first call and returns the same state afterwards.
  // Until then database_ is null, which is why tests that use database_ directly first call
  // State() for its side effect alone. The database has to come first because the state is given a
  // reference to it.
  MailboxState& State() {
    if (!state_) {
      database_ = std::make_unique<RelayMailboxDatabase>(DirLocation());
      state_ = std::make_unique<MailboxState>(DirLocation(), *database_, *list_, announcer_, requester_);
    }
    return *state_;
  }

  // A signed record whose listing is the one the relay rebuilds.
  ComputerMailbox SignedRecord(std::uint64_t id, ManyVersion version, std::vector<MailboxFileRef> files,
                               std::uint32_t certificate, std::int32_t algorithm,
                               const std::map<std::uint64_t, MailboxFileInfo>& fileInfo) {
    // The record names its certificate by number only. For a gather to succeed, the caller also
    // has to put signer_.PEM() at the parent under that number.
    ComputerMailbox record;
    record.computerID = id;
    record.version = version;
    record.timestamp = kTimestamp;
    record.signatureAlgorithm = algorithm;
    record.certificate = certificate;
    record.files = std::move(files);
    std::string listing;
    StringReceiver out;
    out.SetTarget(&listing);
    // Written from record.files because the parameter was moved from above. The signed text covers
    // the epoch, the timestamp, the version and the file attributes, so a change to any of them
    // here must match what WriteMailboxSite produces, or the PKCS#7 check of the first test fails.
    MailboxDirList::Write(out, kParentEpoch, kTimestamp, version, record.files, fileInfo);
    record.signature = signer_.Sign(id, listing, kTimestamp, algorithm);
    return record;
  }

  // Adds the comparison's result, 0 or 1, for each recorded request with exactly this path. Tests
  // use it to show that something was fetched once or not at all.
  std::size_t CountRequests(const std::string& path) {
    std::size_t n = 0;
    for (const standin::RecordedRequest& r : parent_.Requests()) n += r.path == path;
    return n;
  }

  // The order of the members matters: mailboxes_ is built on parent_, and since members are
  // destroyed in reverse, state_ goes before the database, requester, announcer and list it was
  // given, and the folder goes last of these.
  relaytest::PrivateRoot root_;
  standin::StandInParent parent_;
  standin::StandInMailbox mailboxes_{parent_};
  std::unique_ptr<RelayRegistrationList> list_;
  RecordingAnnouncer announcer_;
  HTTPRequester requester_;
  std::unique_ptr<RelayMailboxDatabase> database_;
  std::unique_ptr<MailboxState> state_;
  // Handed to each pass and left unsignalled, except in the test that stops a pass between two
  // batches.
  Event stop_;
  mailboxtest::TestSigner signer_;
};

// Computer 3 uses files 1 and 2, computer 9 uses file 2 as well, and both name certificate 17, so
// sharing is covered. Computer 5 is registered but has no record at the parent: it is asked for,
// yet gets neither a mailbox nor an announcement.
TEST_F(MailboxStateTest, APassFetchesFilesAndCertificatesStoresTheAnswerAndTellsTheComputers) {
  // Registered out of order, so that the ascending order in the request below cannot come from the
  // order of registration.
  Register({9, 3, 5});
  const OpenSSLHashValue a = mailboxes_.PutFile(1, "first file", {{"Type", "FILE"}, {"Name", "a"}});
  const OpenSSLHashValue b = mailboxes_.PutFile(2, "second file", {{"Type", "FILE"}});
  mailboxes_.PutCertificate(17, signer_.PEM());
  std::map<std::uint64_t, MailboxFileInfo> info;
  info[1] = {1, a, {{"Type", "FILE"}, {"Name", "a"}}};
  info[2] = {2, b, {{"Type", "FILE"}}};
  mailboxes_.PutComputer(SignedRecord(3, ManyVersion{1, 2}, {{1, {}}, {2, {4, 2}}}, 17, 672, info));
  mailboxes_.PutComputer(SignedRecord(9, ManyVersion{5}, {{2, {}}}, 17, 64, info));

  State().ProcessMailboxQueue(stop_);

  // One request naming every registered computer, ascending, zero versions, deflated.
  const std::vector<MailboxRequest> asked = mailboxes_.Requests();
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(asked[0].mailboxVersions.size(), 3u);
  EXPECT_EQ(asked[0].mailboxVersions[0].computerID, 3u);
  EXPECT_EQ(asked[0].mailboxVersions[1].computerID, 5u);
  EXPECT_EQ(asked[0].mailboxVersions[2].computerID, 9u);
  for (const MailboxVersionEntry& entry : asked[0].mailboxVersions) EXPECT_EQ(entry.version, ManyVersion());
  for (const standin::RecordedRequest& r : parent_.Requests())
    if (r.path == "/mailbox-request") {
      EXPECT_EQ(r.Header("Content-Encoding"), "deflate");
    }

  // Files under their digests, the shared certificate fetched once.
  EXPECT_EQ(testsupport::ReadFileBytes(Dir() + "/files/" + a.ToNarrowHexString().substr(0, 2) + "/" +
                                       a.ToNarrowHexString().substr(2, 2) + "/" + a.ToNarrowHexString()),
            "first file");
  // The check above spells out the layout by hand: a digest starting 0123 lies in files/01/23/
  // under its full hex name. This one goes through MailboxFileLocation, so later tests can use
  // that function for their paths.
  EXPECT_TRUE(fs::is_regular_file(std::string(AsStringView(MailboxFileLocation(DirLocation(), b).ToText().Ref()))));
  EXPECT_EQ(testsupport::ReadFileBytes(Dir() + "/certificates/17.crt"), signer_.PEM());
  EXPECT_EQ(CountRequests("/mailbox/certificates/17.crt"), 1u);

  EXPECT_EQ(State().GetMailboxVersion(3), (ManyVersion{1, 2}));
  EXPECT_EQ(State().GetMailboxVersion(9), (ManyVersion{5}));
  EXPECT_EQ(database_->ReadActionSiteEpoch(), MailboxEpoch(kParentEpoch));
  // Lists the computers whose mailboxes were stored, not those asked for: 5 was in the request but
  // is missing here.
  EXPECT_EQ(announcer_.announced, (std::vector<std::uint64_t>{3, 9}));

  // The rebuilt site verifies with the library's S/MIME reading and PKCS#7
  // verification, for both digest algorithms.
  for (std::uint64_t id : {3, 9}) {
    SCOPED_TRACE(id);
    std::string site;
    StringReceiver out;
    out.SetTarget(&site);
    State().WriteMailboxSite(out, id);
    // The memory BIO reads from the string's own buffer without copying it, so site must stay
    // alive and unchanged until the BIO is freed. Declaring site first ensures that order.
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(site.data(), static_cast<int>(site.size())), &BIO_free);
    BIO* content = nullptr;
    // For a multipart/signed message OpenSSL hands back the signed text separately through
    // content, and the caller has to free it; contentOwner below takes that over.
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> message(SMIME_read_PKCS7(in.get(), &content), &PKCS7_free);
    ASSERT_TRUE(message);
    std::unique_ptr<BIO, decltype(&BIO_free)> contentOwner(content, &BIO_free);
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    // PKCS7_NOVERIFY skips the check of the signer's certificate chain, so an empty store is
    // enough, while the signature over the content is still checked. With no extra certificates
    // passed, the signer's own has to come from inside the message. PKCS7_BINARY keeps line ends
    // from being translated before the digest is taken.
    EXPECT_EQ(PKCS7_verify(message.get(), nullptr, store.get(), content, nullptr, PKCS7_NOVERIFY | PKCS7_BINARY), 1);
  }
  std::string ignored;
  StringReceiver out;
  out.SetTarget(&ignored);
  // Computer 5 is registered and was asked for, but an unanswered request does not make a mailbox:
  // the writer throws instead of giving an empty site.
  EXPECT_THROW(State().WriteMailboxSite(out, 5), NoSuchMailbox);
}

// A site is written once per mailbox version: asked again it comes back
// byte for byte (its S/MIME boundary is drawn anew whenever it is built),
// and a newer version stored by a gather is what the very next ask gets.
TEST_F(MailboxStateTest, AWrittenSiteIsServedAgainUntilTheMailboxChanges) {
  Register({3});
  const OpenSSLHashValue a = mailboxes_.PutFile(1, "first file", {{"Type", "FILE"}, {"Name", "a"}});
  const OpenSSLHashValue b = mailboxes_.PutFile(2, "second file", {{"Type", "FILE"}, {"Name", "b"}});
  mailboxes_.PutCertificate(17, signer_.PEM());
  std::map<std::uint64_t, MailboxFileInfo> info;
  info[1] = {1, a, {{"Type", "FILE"}, {"Name", "a"}}};
  info[2] = {2, b, {{"Type", "FILE"}, {"Name", "b"}}};
  mailboxes_.PutComputer(SignedRecord(3, ManyVersion{1}, {{1, {}}}, 17, 672, info));
  State().ProcessMailboxQueue(stop_);

  // Captures only the fixture, so each call goes through WriteMailboxSite again and returns
  // whatever is served at that moment.
  const auto site = [this] {
    std::string bytes;
    StringReceiver out;
    out.SetTarget(&bytes);
    State().WriteMailboxSite(out, 3);
    return bytes;
  };
  const std::string first = site();
  EXPECT_NE(first.find("Name: a"), std::string::npos);
  // The first site must lack the second file; otherwise finding "Name: b" later would not show
  // that a new site was written.
  EXPECT_EQ(first.find("Name: b"), std::string::npos);
  EXPECT_EQ(site(), first) << "the same version is served as written";

  mailboxes_.PutComputer(SignedRecord(3, ManyVersion{2}, {{1, {}}, {2, {}}}, 17, 672, info));
  // Queues computer 3, because the reported version 2 is newer than the held version 1. Without a
  // report or a poll, the next pass would have no reason to ask for it.
  State().ReportClientMailboxVersion(3, ManyVersion{2});
  State().ProcessMailboxQueue(stop_);
  ASSERT_EQ(State().GetMailboxVersion(3), ManyVersion{2});
  const std::string second = site();
  EXPECT_NE(second.find("Name: b"), std::string::npos) << "the new version at once";
  EXPECT_NE(second.find("Source-versions: 2"), std::string::npos);
}

// Every computer of a fleet past a thousand keeps its written site: asked
// round the whole fleet twice, each site comes back byte for byte (a
// rebuilt one draws a new S/MIME boundary).
TEST_F(MailboxStateTest, WrittenSitesAreKeptForAWholeFleet) {
  // Above the batch size of a thousand, so the gather takes two requests, for 1000 and 500
  // computers.
  constexpr std::uint64_t kFleet = 1500;
  mailboxes_.PutCertificate(1, signer_.PEM());
  for (std::uint64_t id = 1; id <= kFleet; ++id) {
    notifytest::RegisterComputer(*list_, id, 1, "127.0.0.2");
    ComputerMailbox record;
    record.computerID = id;
    record.version = ManyVersion{1, static_cast<std::uint32_t>(id)};
    record.timestamp = kTimestamp;
    record.signatureAlgorithm = 672;
    record.certificate = 1;
    // Filler bytes are enough here: neither the gather nor the writing of a site checks the
    // signature against the listing, and this test only compares bytes.
    record.signature.assign(256, 0x5a);
    mailboxes_.PutComputer(record);
  }
  State().ProcessMailboxQueue(stop_);
  const auto site = [this](std::uint64_t id) {
    std::string bytes;
    StringReceiver out;
    out.SetTarget(&bytes);
    State().WriteMailboxSite(out, id);
    return bytes;
  };
  std::vector<std::string> first;
  // The whole fleet is written before any site is asked for again. If fewer sites were kept than
  // there are computers, some would have to be rebuilt in the second round; asking twice in a row
  // for each computer would not show that.
  for (std::uint64_t id = 1; id <= kFleet; ++id) first.push_back(site(id));
  std::size_t rebuilt = 0;
  // IDs start at 1 and the vector at 0, hence id - 1. Counting the differences gives one figure
  // for the fleet instead of up to 1500 separate failures.
  for (std::uint64_t id = 1; id <= kFleet; ++id) rebuilt += site(id) != first[id - 1];
  EXPECT_EQ(rebuilt, 0u);
}

// Whatever writes the database, the next ask gets the listing the change
// makes: a new version, another epoch (named by every listing), a file row
// another computer's answer wrote anew with other attributes, a clear or a
// deletion. A change that leaves a listing as it was keeps its site.
TEST_F(MailboxStateTest, AKeptSiteGivesWayToEveryChangeOfWhatItWasWrittenFrom) {
  Register({3, 4});
  // Called only to create database_, which the lambdas below write to without going through a
  // pass.
  State();
  // StoreMailboxes is called directly in this test, so no gather fetches the certificate. It is
  // put where the site writer looks for it, and its folder has to be made first.
  const std::string certificate(AsStringView(MailboxCertificateLocation(DirLocation(), 1).ToText().Ref()));
  fs::create_directories(fs::path(certificate).parent_path());
  testsupport::WriteFileBytes(certificate, signer_.PEM());
  // No file with this digest is put on disk. A site is written from the stored rows and the
  // certificate, so the file's content is not needed.
  const OpenSSLHashValue a = HashValueFromHex(MakeRef(std::string(40, 'a')), 64);
  std::map<std::uint64_t, MailboxFileInfo> info{{1, {1, a, {{"Type", "FILE"}, {"Name", "a"}}}}};
  // The same file number and digest as in info with another Name, so storing it rewrites a row
  // that computer 3 shares with computer 4.
  std::map<std::uint64_t, MailboxFileInfo> renamed{{1, {1, a, {{"Type", "FILE"}, {"Name", "renamed"}}}}};
  // Builds a parent's answer for one computer. SignedRecord signs with kParentEpoch whatever epoch
  // is passed here; that does no harm, as this test looks at the listing's text and does not
  // verify signatures.
  const auto answer = [&](std::uint64_t id, ManyVersion version, const std::map<std::uint64_t, MailboxFileInfo>& files,
                          MailboxEpoch epoch) {
    MailboxResponse response;
    response.actionSiteEpoch = epoch;
    response.files = files;
    response.computers.push_back(SignedRecord(id, version, {{1, {}}}, 1, 672, files));
    return response;
  };
  const auto site = [this] {
    std::string bytes;
    StringReceiver out;
    out.SetTarget(&bytes);
    State().WriteMailboxSite(out, 3);
    return bytes;
  };
  // Kept in a named string because the case table stores only its c_str() pointer, which has to
  // stay valid while the loop runs.
  const std::string otherEpoch = "ActionSiteEpoch: " + std::string(FormatTimePoint(kParentEpoch + 86'400'000'000LL, 0, 0).View());
  struct Case {
    const char* name;
    std::function<void()> change;
    bool kept;             // the same bytes come back
    const char* expected;  // else found in the new site; nullptr: no site
  };
  // Two cases write only computer 4 and still change the site of computer 3: one moves the epoch
  // that each listing names, the other rewrites the shared file row while computer 3 stays at
  // version 1. Comparing a computer's own version would miss both. The fourth case is the
  // opposite: the write repeats what is stored, so the site must survive.
  const Case cases[] = {
      {"new version", [&] { database_->StoreMailboxes(answer(3, ManyVersion{2}, info, kParentEpoch)); }, false,
       "Source-versions: 2"},
      {"other epoch", [&] { database_->StoreMailboxes(answer(4, ManyVersion{1}, info, kParentEpoch + 86'400'000'000LL)); },
       false, otherEpoch.c_str()},
      {"shared file renamed by another answer",
       [&] { database_->StoreMailboxes(answer(4, ManyVersion{2}, renamed, kParentEpoch)); }, false, "Name: renamed"},
      {"another computer stored as it was",
       [&] { database_->StoreMailboxes(answer(4, ManyVersion{1}, info, kParentEpoch)); }, true, nullptr},
      {"cleared", [&] { State().ClearMailboxes(); }, false, nullptr},
      {"deleted", [&] { database_->DeleteComputers({3}); }, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same two computers at version 1; without this, the epoch or file
    // name left by one case would leak into the next.
    database_->Clear();
    MailboxResponse base = answer(3, ManyVersion{1}, info, kParentEpoch);
    base.computers.push_back(answer(4, ManyVersion{1}, info, kParentEpoch).computers.front());
    database_->StoreMailboxes(base);
    const std::string before = site();
    // Shows that the site really was kept. If it were rebuilt on every ask, the bytes would differ
    // anyway and the comparison after the change would prove nothing.
    ASSERT_EQ(site(), before) << "kept before the change";
    ASSERT_NE(before.find("Name: a"), std::string::npos);

    c.change();
    if (c.kept) {
      EXPECT_EQ(site(), before);
    } else if (c.expected == nullptr) {
      EXPECT_THROW(site(), NoSuchMailbox);
      EXPECT_EQ(State().GetMailboxVersion(3), ManyVersion());
    } else {
      const std::string after = site();
      EXPECT_TRUE(after != before) << "the kept site was served";
      // Different bytes alone could come from a new boundary, so the text that the change brings
      // in is looked for as well.
      EXPECT_NE(after.find(c.expected), std::string::npos);
    }
  }
}

// The database stands in for another thread's write landing between the
// read a site is written from and the keeping of that site: the site
// written from what the write replaced is served once, never kept.
class WriteDuringReadDatabase : public MailboxDatabase, public MailboxChangeObserver {
 public:
  // Takes the place of the inner database's observer, so its change reports arrive here first. The
  // destructor withdraws that before inner_ is destroyed, so inner_ is left with no pointer to an
  // object that is going away.
  explicit WriteDuringReadDatabase(const FileLocation& directory) : inner_(directory) { inner_.SetChangeObserver(this); }
  ~WriteDuringReadDatabase() override { inner_.SetChangeObserver(nullptr); }
  // Run once, after the next read of whole mailboxes.
  std::function<void(RelayMailboxDatabase&)> afterNextRead;

  MailboxResponse ReadMailboxes(const std::vector<std::uint64_t>& computerIDs) override {
    MailboxResponse read = inner_.ReadMailboxes(computerIDs);
    // The order makes the race: the read is complete, then the write lands, then the outdated
    // result is returned. std::exchange empties the hook before it runs, so it fires once, even if
    // the write itself caused another read through this class.
    if (auto write = std::exchange(afterNextRead, nullptr)) write(inner_);
    return read;
  }
  bool HasComputer(std::uint64_t id) override { return inner_.HasComputer(id); }
  std::vector<MailboxVersionEntry> GetComputerVersions(const std::vector<std::uint64_t>& ids) override {
    return inner_.GetComputerVersions(ids);
  }
  MailboxRequest MakeMailboxRequest(const std::set<std::uint64_t>& ids, std::vector<MailboxVersionEntry>& pending) override {
    return inner_.MakeMailboxRequest(ids, pending);
  }
  void AddComputers(const std::vector<std::uint64_t>& ids) override { inner_.AddComputers(ids); }
  std::vector<std::uint64_t> ListComputers() override { return inner_.ListComputers(); }
  std::optional<std::uint64_t> FindComputerWithFile(const OpenSSLHashValue& digest) override {
    return inner_.FindComputerWithFile(digest);
  }
  std::optional<std::uint64_t> FindComputerWithCertificate(std::uint32_t number) override {
    return inner_.FindComputerWithCertificate(number);
  }
  void DeleteComputers(const std::vector<std::uint64_t>& ids) override { inner_.DeleteComputers(ids); }
  bool HasFile(const OpenSSLHashValue& digest) override { return inner_.HasFile(digest); }
  void StoreMailboxes(const MailboxResponse& response) override { inner_.StoreMailboxes(response); }
  void Clear() override { inner_.Clear(); }
  MailboxEpoch ReadActionSiteEpoch() override { return inner_.ReadActionSiteEpoch(); }

  // MailboxChangeObserver: the inner database's reports are this one's.
  void MailboxesChanged(const std::vector<std::uint64_t>& ids) override { ReportChanged(ids); }
  // Both overrides pass the inner reports on to whoever observes this object. Without them a write
  // made on inner_ would go unnoticed outside, and a site written from the older read could be
  // kept.
  void AllMailboxesChanged() override { ReportAllChanged(); }

 private:
  RelayMailboxDatabase inner_;
};

TEST_F(MailboxStateTest, ASiteWrittenFromWhatAWriteThenReplacedIsNotKept) {
  Register({3});
  WriteDuringReadDatabase database(DirLocation());
  // Uses its own state and database instead of State(), over the same folder and list. The
  // database is declared first so that it outlives the state that refers to it.
  MailboxState state(DirLocation(), database, *list_, announcer_, requester_);
  std::map<std::uint64_t, MailboxFileInfo> none;
  mailboxes_.PutCertificate(1, signer_.PEM());
  mailboxes_.PutComputer(SignedRecord(3, ManyVersion{1}, {}, 1, 672, none));
  state.ProcessMailboxQueue(stop_);
  const auto site = [&] {
    std::string bytes;
    StringReceiver out;
    out.SetTarget(&bytes);
    state.WriteMailboxSite(out, 3);
    return bytes;
  };

  // Set after the pass, so that reads made while gathering cannot use up the hook; the first call
  // of site() below triggers it.
  database.afterNextRead = [&](RelayMailboxDatabase& inner) {
    MailboxResponse newer;
    newer.actionSiteEpoch = kParentEpoch;
    newer.computers.push_back(SignedRecord(3, ManyVersion{2}, {}, 1, 672, none));
    inner.StoreMailboxes(newer);
  };
  EXPECT_NE(site().find("Source-versions: 1"), std::string::npos) << "written from the read before the write";
  // The first ask read version 1, and version 2 was stored before that site was finished. Had the
  // first site been kept, this ask would return version 1 again, although the database already
  // holds 2.
  EXPECT_NE(site().find("Source-versions: 2"), std::string::npos) << "the write's version at the next ask";
  EXPECT_EQ(state.GetMailboxVersion(3), ManyVersion{2});
}

TEST_F(MailboxStateTest, QueuedComputersGoUpInBatchesOfAThousand) {
  std::vector<std::uint64_t> ids;
  // IDs run from 101 to 2600, so the 2500 computers split into 1000, 1000 and 500, and the first
  // and last IDs checked below show that the order holds across batches.
  for (std::uint64_t id = 1; id <= 2500; ++id) notifytest::RegisterComputer(*list_, 100 + id, 1, "127.0.0.2");
  State().ReportClientMailboxVersion(101, ManyVersion{8});
  State().ProcessMailboxQueue(stop_);
  const std::vector<MailboxRequest> asked = mailboxes_.Requests();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].mailboxVersions.size(), 1000u);
  EXPECT_EQ(asked[1].mailboxVersions.size(), 1000u);
  EXPECT_EQ(asked[2].mailboxVersions.size(), 500u);
  EXPECT_EQ(asked[0].mailboxVersions.front().computerID, 101u);
  EXPECT_EQ(asked[2].mailboxVersions.back().computerID, 2600u);
  // Reported versions go with the first request only.
  ASSERT_EQ(asked[0].clientVersions.size(), 1u);
  EXPECT_EQ(asked[0].clientVersions[0].version, ManyVersion{8});
  EXPECT_TRUE(asked[1].clientVersions.empty());
}

TEST_F(MailboxStateTest, ClientVersionsPastWhatAParentTakesGoWithTheNextPass) {
  notifytest::RegisterComputer(*list_, 101, 1, "127.0.0.2");
  // The bound is inclusive, so this reports one version more than a request may carry: versions 1
  // to the limit plus one, all for the same computer. Reports for one computer are therefore sent
  // as separate entries, not merged into the newest.
  for (std::size_t n = 0; n <= MaxMailboxRequestClientVersions; ++n)
    State().ReportClientMailboxVersion(101, ManyVersion{static_cast<std::uint32_t>(n + 1)});
  State().ProcessMailboxQueue(stop_);
  ASSERT_EQ(mailboxes_.Requests().size(), 1u);
  EXPECT_EQ(mailboxes_.Requests()[0].clientVersions.size(), MaxMailboxRequestClientVersions);

  // The one left over is kept, not dropped: the next pass carries it.
  State().ReportClientMailboxVersion(101, ManyVersion{1'000'000});
  State().ProcessMailboxQueue(stop_);
  const std::vector<MailboxRequest> asked = mailboxes_.Requests();
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_EQ(asked[1].clientVersions.size(), 2u);
  // The version left over from the first pass is the last one reported then, and it goes ahead of
  // the newer report: reports leave in the order they came.
  EXPECT_EQ(asked[1].clientVersions[0].version,
            ManyVersion{static_cast<std::uint32_t>(MaxMailboxRequestClientVersions + 1)});
  EXPECT_EQ(asked[1].clientVersions[1].version, ManyVersion{1'000'000});
}

// 1500 computers need two requests. Only computer 1, in the first batch, has a record, so the
// announcement after that batch is what signals the stop, and the second request is never sent.
TEST_F(MailboxStateTest, AStopBetweenBatchesEndsThePass) {
  for (std::uint64_t id = 1; id <= 1500; ++id) notifytest::RegisterComputer(*list_, id, 1, "127.0.0.2");
  std::map<std::uint64_t, MailboxFileInfo> none;
  mailboxes_.PutCertificate(1, signer_.PEM());
  mailboxes_.PutComputer(SignedRecord(1, ManyVersion{1}, {}, 1, 672, none));
  announcer_.afterEach = [this] { stop_.Signal(); };
  State().ProcessMailboxQueue(stop_);
  EXPECT_EQ(mailboxes_.Requests().size(), 1u);
}

// Three rounds against one state: wrong file bytes, then right bytes with a bad certificate, then
// both right. The announcer is compared as a whole at the end, so the single entry also shows that
// the failed rounds announced nothing.
TEST_F(MailboxStateTest, AFailedDownloadLeavesNoFinalFileAndStoresNothing) {
  Register({4});
  const OpenSSLHashValue digest = mailboxes_.PutFile(1, "the content", {{"Type", "FILE"}});
  const std::string file = std::string(AsStringView(MailboxFileLocation(DirLocation(), digest).ToText().Ref()));
  std::map<std::uint64_t, MailboxFileInfo> info{{1, {1, digest, {{"Type", "FILE"}}}}};
  mailboxes_.PutComputer(SignedRecord(4, ManyVersion{1}, {{1, {}}}, 2, 672, info));
  // Has the PEM frame of a certificate but no certificate inside, so the download itself succeeds
  // and the parsing is what fails. The first round does not get to that error, because the file's
  // digest fails the pass.
  mailboxes_.PutCertificate(2, "-----BEGIN CERTIFICATE-----\nbm90IG9uZQ==\n-----END CERTIFICATE-----\n");

  // The parent's bytes do not match the digest it named.
  mailboxes_.ServeWrongBytes(1, "tampered");
  mailboxtest::LogCapture log;
  EXPECT_THROW(State().ProcessMailboxQueue(stop_), MailboxFileHashMismatch);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(database_->HasComputer(4));
  EXPECT_TRUE(log.Log().Has("critical: Mailbox file " + digest.ToNarrowHexString() +
                            " download failed: sha1 of downloaded file ("));
  EXPECT_TRUE(announcer_.announced.empty());

  // The file is right now, but the certificate is not one: the file stays,
  // the certificate is not kept and the answer is not stored.
  mailboxes_.ServeWrongBytes(1, "the content");
  // Queues the registered computers again, so that the next pass asks for computer 4 once more
  // after the failure.
  State().PollAllMailboxes();
  EXPECT_THROW(State().ProcessMailboxQueue(stop_), MailboxCertificateInvalid);
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_FALSE(fs::exists(Dir() + "/certificates/2.crt"));
  EXPECT_FALSE(database_->HasComputer(4));

  mailboxes_.PutCertificate(2, signer_.PEM());
  State().PollAllMailboxes();
  State().ProcessMailboxQueue(stop_);
  EXPECT_TRUE(database_->HasComputer(4));
  EXPECT_EQ(announcer_.announced, std::vector<std::uint64_t>{4});
}

// The parent's answer is read whole, so it is bounded by the batch it
// answers: past the bound the pass fails before anything is decoded,
// fetched or stored.
TEST_F(MailboxStateTest, AnAnswerPastTheBoundOfItsBatchFailsThePass) {
  Register({4});
  mailboxes_.PutCertificate(2, signer_.PEM());
  // The signature alone is made as large as the whole bound, so the rest of the record and the
  // answer's other fields take the total past it.
  ComputerMailbox huge = SignedRecord(4, ManyVersion{1}, {}, 2, 672, {});
  // One computer asked: the bound is twice the share of a computer.
  huge.signature.resize(2 * MailboxState::MaxAnswerBytesPerComputer);
  mailboxes_.PutComputer(huge);
  {
    mailboxtest::LogCapture log;
    EXPECT_THROW(State().ProcessMailboxQueue(stop_), MailboxAnswerTooLarge);
    EXPECT_TRUE(log.Has("critical: Mailbox gather: the parent's answer for 1 computers is larger than " +
                        std::to_string(2 * MailboxState::MaxAnswerBytesPerComputer) + " bytes"));
  }
  // No certificate request shows that the pass ended before it acted on any part of the answer.
  EXPECT_EQ(CountRequests("/mailbox/certificates/2.crt"), 0u);
  EXPECT_FALSE(database_->HasComputer(4));
  EXPECT_TRUE(announcer_.announced.empty());

  // Within the bound the same computer is gathered.
  mailboxes_.PutComputer(SignedRecord(4, ManyVersion{1}, {}, 2, 672, {}));
  State().PollAllMailboxes();
  State().ProcessMailboxQueue(stop_);
  EXPECT_EQ(State().GetMailboxVersion(4), ManyVersion{1});
}

// A file's digest is only checked at its end, so its size is bounded on the
// way: past the setting the transfer ends and nothing stays on disk.
TEST_F(MailboxStateTest, AFileDownloadPastTheSizeSettingFailsThePass) {
  // The configuration is written as a whole: an empty list leaves the relay without a parent, as
  // WithoutAParentURLEveryPassFails shows. The parent's URL is therefore repeated beside the size
  // limit, and both are set before State() is first called.
  root_.WriteRelayConfig({{relaytest::RelaySettingSection("Keystone Server", "ClientRegister", "ParentRelayURL"),
                           {{"value", parent_.URL("/cgi-bin/zodudiveve/clientregister.exe")}}},
                          {relaytest::RelaySettingSection("VLTRelay", "Mailbox", "FileSizeLimitMB"), {{"value", "1"}}}});
  Register({4});
  const OpenSSLHashValue digest = mailboxes_.PutFile(1, "ab", {{"Type", "FILE"}});
  const std::string file = std::string(AsStringView(MailboxFileLocation(DirLocation(), digest).ToText().Ref()));
  std::map<std::uint64_t, MailboxFileInfo> info{{1, {1, digest, {{"Type", "FILE"}}}}};
  mailboxes_.PutComputer(SignedRecord(4, ManyVersion{1}, {{1, {}}}, 2, 672, info));
  mailboxes_.PutCertificate(2, signer_.PEM());

  // 1,048,577 bytes, one more than the 1 MiB limit. The content is also wrong for the digest, but
  // the size error has to come first, since the digest is only known at the end.
  mailboxes_.ServeWrongBytes(1, std::string((1u << 20) + 1, 'x'));
  {
    mailboxtest::LogCapture log;
    EXPECT_THROW(State().ProcessMailboxQueue(stop_), MailboxFileTooLarge);
    EXPECT_TRUE(log.Has("critical: Mailbox file " + digest.ToNarrowHexString() +
                        " download failed: larger than 1 MiB (_VLTRelay_Mailbox_FileSizeLimitMB)"));
  }
  EXPECT_FALSE(fs::exists(file));
  // Reports each leftover by its path. The iterator throws if the folder is missing, so this also
  // needs the download to have got as far as creating it.
  for (const auto& entry : fs::directory_iterator(Dir() + "/incoming")) ADD_FAILURE() << entry.path();
  EXPECT_FALSE(database_->HasComputer(4));

  // A file of exactly the limit passes the bound (and fails only its digest);
  // the right bytes are gathered.
  mailboxes_.ServeWrongBytes(1, std::string(1u << 20, 'x'));
  State().PollAllMailboxes();
  // At exactly 1,048,576 bytes the error changes from size to digest, which shows that the limit
  // itself is still allowed.
  EXPECT_THROW(State().ProcessMailboxQueue(stop_), MailboxFileHashMismatch);
  mailboxes_.ServeWrongBytes(1, "ab");
  State().PollAllMailboxes();
  State().ProcessMailboxQueue(stop_);
  EXPECT_EQ(testsupport::ReadFileBytes(file), "ab");
}

// Downloads are written in "incoming" until whole: a relay killed mid-way
// leaves them there, and the next start empties the folder, links without
// what they point to.
TEST_F(MailboxStateTest, UnfinishedDownloadsAreRemovedAndNothingElse) {
  EXPECT_EQ(State().RemoveUnfinishedDownloads(), 0u);  // no folder yet
  const std::string incoming = Dir() + "/incoming";
  fs::create_directories(incoming + "/folder");
  fs::create_directories(Dir() + "/files/ab");
  testsupport::WriteFileBytes(incoming + "/veltroAb12Cd", "half a file");
  testsupport::WriteFileBytes(incoming + "/folder/inside", "x");
  testsupport::WriteFileBytes(Dir() + "/files/ab/kept", "a stored file");
  testsupport::WriteFileBytes(root_ / "outside", "not the mailbox's");
  fs::create_symlink(root_ / "outside", incoming + "/link");
  // Counts the entries directly in the folder: the half-written file, the subfolder and the link.
  // The file inside the subfolder goes with it and is not counted, hence 3 and not 4.
  EXPECT_EQ(State().RemoveUnfinishedDownloads(), 3u);
  EXPECT_TRUE(fs::is_empty(incoming));
  // The link was removed as a link; had it been followed, this file would be gone.
  EXPECT_EQ(testsupport::ReadFileBytes(root_ / "outside"), "not the mailbox's");
  EXPECT_EQ(testsupport::ReadFileBytes(Dir() + "/files/ab/kept"), "a stored file");
}

TEST_F(MailboxStateTest, FilesNamedWithOtherDigestsAreVerifiedWithThatDigest) {
  Register({6});
  // The last argument chooses the digest algorithm that names the file; the same value is expected
  // back from the answer to a child below.
  const OpenSSLHashValue digest = mailboxes_.PutFile(1, "sha-256 named", {{"Type", "FILE"}}, 672);
  std::map<std::uint64_t, MailboxFileInfo> info{{1, {1, digest, {{"Type", "FILE"}}}}};
  mailboxes_.PutCertificate(2, signer_.PEM());
  mailboxes_.PutComputer(SignedRecord(6, ManyVersion{1}, {{1, {}}}, 2, 672, info));
  State().ProcessMailboxQueue(stop_);
  EXPECT_EQ(testsupport::ReadFileBytes(std::string(AsStringView(MailboxFileLocation(DirLocation(), digest).ToText().Ref()))),
            "sha-256 named");
  EXPECT_TRUE(database_->HasComputer(6));
  // Passed on to a child as the digest it is, and kept by the clean-up.
  MailboxRequest child;
  // A zero version makes the relay's version 1 newer, so computer 6 and its file rows are included
  // in the answer.
  child.mailboxVersions = {{6, ManyVersion()}};
  EXPECT_EQ(State().AnswerMailboxRequest(child).files.at(1).sha1.GetAlgorithm(), 672);
  State().GarbageCollectMailboxes(stop_);
  EXPECT_TRUE(fs::exists(std::string(AsStringView(MailboxFileLocation(DirLocation(), digest).ToText().Ref()))));
}

// Two passes make three requests: one in the first, and two in the second, which notices the new
// epoch, empties the database and asks again by itself. The caller does not have to queue anything
// for the repeat.
TEST_F(MailboxStateTest, AnotherEpochAtTheParentEmptiesTheDatabaseAndAsksForEverythingAgain) {
  Register({2});
  mailboxes_.PutCertificate(1, signer_.PEM());
  std::map<std::uint64_t, MailboxFileInfo> none;
  mailboxes_.PutComputer(SignedRecord(2, ManyVersion{3}, {}, 1, 672, none));
  State().ProcessMailboxQueue(stop_);
  ASSERT_EQ(State().GetMailboxVersion(2), ManyVersion{3});

  mailboxes_.SetEpoch(kParentEpoch + 86'400'000'000LL);
  mailboxes_.PutComputer(SignedRecord(2, ManyVersion{4}, {}, 1, 672, none));
  State().PollAllMailboxes();
  State().ProcessMailboxQueue(stop_);
  const std::vector<MailboxRequest> asked = mailboxes_.Requests();
  ASSERT_EQ(asked.size(), 3u);
  // The second asks with what the relay held; the answer's epoch differs, so
  // the database is emptied and the third asks from scratch.
  EXPECT_EQ(asked[1].mailboxVersions.at(0).version, ManyVersion{3});
  EXPECT_EQ(asked[2].mailboxVersions.at(0).version, ManyVersion());
  // After the database is emptied there is no epoch to name, so the repeated request carries none
  // and cannot clash with the parent's new one.
  EXPECT_FALSE(asked[2].actionSiteEpoch);
  EXPECT_EQ(State().GetMailboxVersion(2), ManyVersion{4});
  EXPECT_EQ(database_->ReadActionSiteEpoch(), MailboxEpoch(kParentEpoch + 86'400'000'000LL));
}

TEST_F(MailboxStateTest, WithoutAParentURLEveryPassFails) {
  root_.WriteRelayConfig({});
  Register({2});
  EXPECT_THROW(State().ProcessMailboxQueue(stop_), ExceptionPL);
  // The pass fails before anything is sent, so the parent sees no request.
  EXPECT_TRUE(mailboxes_.Requests().empty());
}

// What a child relay is answered and what is asked of the parent for it.
TEST_F(MailboxStateTest, ChildRequestsAreAnsweredWithWhatTheRelayHoldsNewer) {
  Register({7});
  State();
  struct Case {
    const char* name;
    ManyVersion held;        // the relay's stored version of computer 7
    ManyVersion asked;       // the child's version
    ManyVersion client;      // the client list's version, or zero
    bool answered;           // 7 is in the answer
    ManyVersion pending;     // zero: nothing pending
  };
  // In "client newest" the relay holds 1.3, the child 1.2 and the client 1.4: the child is
  // answered with 1.3, because that is newer than its own, and 1.4 is still asked of the parent.
  // In "child newer" the child's 1.2 beats the held 1.1, so nothing is answered and the child's
  // own version becomes the pending one.
  const Case cases[] = {
      {"relay newer", ManyVersion{1, 3}, ManyVersion{1, 2}, ManyVersion(), true, ManyVersion()},
      {"child newer", ManyVersion{1, 1}, ManyVersion{1, 2}, ManyVersion(), false, ManyVersion{1, 2}},
      {"client newest", ManyVersion{1, 3}, ManyVersion{1, 2}, ManyVersion{1, 4}, true, ManyVersion{1, 4}},
      {"equal", ManyVersion{1, 3}, ManyVersion{1, 3}, ManyVersion(), false, ManyVersion()},
  };
  std::map<std::uint64_t, MailboxFileInfo> none;
  mailboxes_.PutCertificate(1, signer_.PEM());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    database_->Clear();
    MailboxResponse stored;
    stored.computers.push_back(SignedRecord(7, c.held, {}, 1, 672, none));
    database_->StoreMailboxes(stored);
    // A pass takes what earlier steps queued; the parent has nothing newer.
    mailboxes_.PutComputer(SignedRecord(7, c.held, {}, 1, 672, none));
    // Empties the queue before the request under test, so that a signal seen afterwards can only
    // come from AnswerMailboxRequest.
    State().ProcessMailboxQueue(stop_);
    if (!(c.pending == ManyVersion())) mailboxes_.PutComputer(SignedRecord(7, c.pending, {}, 1, 672, none));

    MailboxRequest request;
    request.mailboxVersions = {{7, c.asked}, {8, ManyVersion()}};
    // Computer 7 is listed twice on purpose. The pending version expected below is c.client and
    // the parent gets a single entry, so the first entry for a computer counts and the later 9.9
    // is ignored.
    if (!(c.client == ManyVersion())) request.clientVersions = {{7, c.client}, {7, ManyVersion{9, 9}}};
    const std::size_t before = mailboxes_.Requests().size();
    const MailboxResponse answer = State().AnswerMailboxRequest(request);
    EXPECT_EQ(answer.computers.size(), c.answered ? 1u : 0u);
    // Computer 8 is not below the relay: never answered, never queued.
    for (const ComputerMailbox& computer : answer.computers) EXPECT_EQ(computer.computerID, 7u);
    // A wait of zero returns at once, so this only reads whether the event is set.
    const bool queued = State().QueueEvent().Wait(0);
    EXPECT_EQ(queued, !(c.pending == ManyVersion()));
    if (queued) {
      State().ProcessMailboxQueue(stop_);
      const std::vector<MailboxRequest> asked = mailboxes_.Requests();
      ASSERT_EQ(asked.size(), before + 1);
      ASSERT_EQ(asked.back().clientVersions.size(), 1u);
      EXPECT_EQ(asked.back().clientVersions[0].version, c.pending);
    }
  }
}

// Each case uses a computer of its own, because an answered case leaves a placeholder in the
// database that would change the result for the same ID in the next one.
TEST_F(MailboxStateTest, ChildRequestsFromAnotherEpochGetOnlyTheRelaysEpoch) {
  Register({7, 8, 9});
  State();
  MailboxResponse stored;
  stored.actionSiteEpoch = 5'000'000;
  database_->StoreMailboxes(stored);
  struct Case {
    const char* name;
    MailboxEpoch epoch;
    std::uint64_t computer;
    bool onlyEpoch;
  };
  for (const Case& c : {Case{"other epoch", 6'000'000, 7, true}, Case{"same epoch", 5'000'000, 8, false},
                        Case{"no epoch", std::nullopt, 9, false}}) {
    SCOPED_TRACE(c.name);
    MailboxRequest request;
    request.actionSiteEpoch = c.epoch;
    request.mailboxVersions = {{c.computer, ManyVersion()}};
    // Creating the state or running the previous case may have left the event set, which would be
    // mistaken for this request's doing.
    State().QueueEvent().Reset();
    const MailboxResponse answer = State().AnswerMailboxRequest(request);
    EXPECT_EQ(answer.actionSiteEpoch, MailboxEpoch(5'000'000));
    if (c.onlyEpoch) {
      // With no computers or files the encoded answer is 18 bytes, which shows that the epoch is
      // all it carries. The child's versions belong to another epoch, so they cause no question to
      // the parent either.
      EXPECT_EQ(MailboxResponseBytes(answer).size(), 18u);
      EXPECT_FALSE(State().QueueEvent().Wait(0));
    } else {
      // Unknown to the relay: a placeholder is added and the parent asked.
      EXPECT_TRUE(State().QueueEvent().Wait(0));
      EXPECT_TRUE(database_->HasComputer(c.computer));
    }
  }
}

TEST_F(MailboxStateTest, NotificationsAndClientRequestsQueueOnlyWhatIsNeeded) {
  Register({9, 10});
  State();
  std::map<std::uint64_t, MailboxFileInfo> none;
  struct Case {
    const char* name;
    ManyVersion held;
    ManyVersion notified;
    bool queued;
  };
  // Version 2.0.0 covers a notified 2, since missing parts count as zero, so nothing is queued;
  // 1.5 is older than 2 and is.
  for (const Case& c : {Case{"held dominates", ManyVersion{2, 0, 0}, ManyVersion{2}, false},
                        Case{"held older", ManyVersion{1, 5}, ManyVersion{2}, true}}) {
    SCOPED_TRACE(c.name);
    MailboxResponse stored;
    stored.computers.push_back(SignedRecord(9, c.held, {}, 1, 672, none));
    database_->StoreMailboxes(stored);
    State().QueueEvent().Reset();
    // Computer 11 is not registered. It is notified in both cases, and in the first one queueing
    // it would set the event and fail the check.
    State().ProcessMailboxNotifications({{9, c.notified}, {11, ManyVersion{3}}});
    EXPECT_EQ(State().QueueEvent().Wait(0), c.queued);
  }

  mailboxtest::LogCapture log;
  State().QueueEvent().Reset();
  State().RequestMailboxGather(10);
  EXPECT_TRUE(State().QueueEvent().Wait(0));
  // Clears the signal of the first request, so that the check after the second one shows what that
  // call did by itself.
  State().QueueEvent().Reset();
  State().RequestMailboxGather(10);
  EXPECT_FALSE(State().QueueEvent().Wait(0));
  State().RequestMailboxGather(11);
  EXPECT_FALSE(State().QueueEvent().Wait(0));
  EXPECT_TRUE(log.Log().Has("Ignoring mailbox request for computer 10: the mailbox will be gathered at the next polling interval"));
  EXPECT_TRUE(log.Log().Has("Ignoring mailbox request for computer 11: the client is not a descendant"));
}

// The clean-up walks the files folder without ever following a link or
// touching anything outside it.
TEST_F(MailboxStateTest, CleanupRemovesUnreferencedFilesAndNeverLeavesTheFilesFolder) {
  Register({3});
  const OpenSSLHashValue kept = mailboxes_.PutFile(1, "kept", {{"Type", "FILE"}});
  std::map<std::uint64_t, MailboxFileInfo> info{{1, {1, kept, {{"Type", "FILE"}}}}};
  mailboxes_.PutCertificate(1, signer_.PEM());
  mailboxes_.PutComputer(SignedRecord(3, ManyVersion{1}, {{1, {}}}, 1, 672, info));
  State().ProcessMailboxQueue(stop_);
  const std::string keptPath = std::string(AsStringView(MailboxFileLocation(DirLocation(), kept).ToText().Ref()));
  ASSERT_TRUE(fs::exists(keptPath));

  // Outside the store: a folder with a digest-named file and a victim file.
  const std::string outside = root_ / "outside";
  // Forty hex digits, the form of a real digest name, so the clean-up cannot tell this file from a
  // stored one by its name; only the lack of a reference in the database marks it for removal.
  const std::string unreferenced = "0123456789abcdef0123456789abcdef01234567";
  fs::create_directories(outside);
  testsupport::WriteFileBytes(outside + "/" + unreferenced, "x");
  testsupport::WriteFileBytes(outside + "/victim", "y");
  const std::string files = Dir() + "/files";
  fs::create_directories(files + "/01/23");
  fs::create_directories(files + "/zz/odd dir");
  testsupport::WriteFileBytes(files + "/01/23/" + unreferenced, "stale");
  testsupport::WriteFileBytes(files + "/01/23/not-a-digest", "odd");
  // A name with a space, a leading dash and an asterisk has to be treated as plain text and
  // removed like any other odd entry.
  testsupport::WriteFileBytes(files + "/zz/odd dir/-rf *", "odd");
  // Named like a first-level digest folder and pointing to a folder that holds a digest-named
  // file. A walk that entered it would find an unreferenced file and delete it outside the store.
  fs::create_directory_symlink(outside, files + "/ab");
  fs::create_symlink(outside + "/victim", files + "/01/" + unreferenced);
  fs::create_symlink(root_ / "nowhere", files + "/01/dangling");

  State().GarbageCollectMailboxes(stop_);

  EXPECT_TRUE(fs::exists(keptPath));
  EXPECT_FALSE(fs::exists(files + "/01/23/" + unreferenced));
  EXPECT_FALSE(fs::exists(files + "/01/23/not-a-digest"));
  EXPECT_FALSE(fs::exists(files + "/zz"));
  // fs::exists on a path follows links, so a dangling link would look removed while it is still
  // there. symlink_status looks at the link itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(files + "/ab")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(files + "/01/" + unreferenced)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(files + "/01/dangling")));
  // Nothing outside was touched.
  EXPECT_EQ(testsupport::ReadFileBytes(outside + "/" + unreferenced), "x");
  EXPECT_EQ(testsupport::ReadFileBytes(outside + "/victim"), "y");

  // A computer that left the registration list loses its mailbox, and then
  // its files; the files folder itself stays.
  list_->DeleteRegistration(3);
  // One call does both steps in order: the mailbox of the unregistered computer is deleted first,
  // which leaves its file without a reference, and then the file goes too.
  State().GarbageCollectMailboxes(stop_);
  EXPECT_FALSE(database_->HasComputer(3));
  EXPECT_FALSE(fs::exists(keptPath));
  EXPECT_TRUE(fs::is_directory(files));
}

TEST_F(MailboxStateTest, RecoveryDeletesStrayItemsAndRegathersReferencedOnesWithVerification) {
  Register({5});
  const OpenSSLHashValue referenced = mailboxes_.PutFile(1, "good", {{"Type", "FILE"}});
  std::map<std::uint64_t, MailboxFileInfo> info{{1, {1, referenced, {{"Type", "FILE"}}}}};
  mailboxes_.PutCertificate(1, signer_.PEM());
  mailboxes_.PutComputer(SignedRecord(5, ManyVersion{1}, {{1, {}}}, 1, 672, info));
  State().ProcessMailboxQueue(stop_);
  const std::string path = std::string(AsStringView(MailboxFileLocation(DirLocation(), referenced).ToText().Ref()));
  // Changes only the bytes on disk. The database still names the file by its proper digest, so
  // nothing short of hashing it again can tell that it is bad.
  testsupport::WriteFileBytes(path, "corrupted");

  const OpenSSLHashValue stray = HashValueFromHex(MakeRef("0123456789abcdef0123456789abcdef01234567"), 64);
  const std::string strayPath = std::string(AsStringView(MailboxFileLocation(DirLocation(), stray).ToText().Ref()));
  fs::create_directories(fs::path(strayPath).parent_path());
  testsupport::WriteFileBytes(strayPath, "stray");
  testsupport::WriteFileBytes(Dir() + "/certificates/99.crt", "not a certificate");

  State().QueueEvent().Reset();
  // The two digests are treated differently. No mailbox refers to stray, so it is simply deleted,
  // as is certificate 99. Computer 5 refers to the other, so its mailbox is dropped and queued to
  // be gathered again.
  State().RecoverFromCorruption({stray, referenced}, {99});
  EXPECT_FALSE(fs::exists(strayPath));
  EXPECT_FALSE(fs::exists(Dir() + "/certificates/99.crt"));
  EXPECT_FALSE(database_->HasComputer(5));
  ASSERT_TRUE(State().QueueEvent().Wait(0));
  // The next pass checks files already on disk and fetches the bad one again.
  State().ProcessMailboxQueue(stop_);
  EXPECT_EQ(testsupport::ReadFileBytes(path), "good");
  EXPECT_TRUE(database_->HasComputer(5));
  // Without verification a present file is trusted as it is.
  testsupport::WriteFileBytes(path, "corrupted again");
  State().PollAllMailboxes();
  // Emptying the database makes the pass ask for computer 5 from version zero, so it handles file
  // 1 again. It finds a file under that name and leaves it as it is, which shows that the checking
  // asked for by the recovery ended with the pass before.
  database_->Clear();
  State().ProcessMailboxQueue(stop_);
  EXPECT_EQ(testsupport::ReadFileBytes(path), "corrupted again");
}

}  // namespace

}  // namespace mailbox_state_test

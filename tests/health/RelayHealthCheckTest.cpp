// The health check on planted trees: damaged mirrored sites and missing
// committed copies reach the gather state as re-gathers, damaged mailbox
// items reach the mailbox state's recovery, items that cannot be checked are
// deleted, and no odd entry ends the pass.
#include "health/RelayHealthCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "crypto/CryptoTestSupport.h"
#include "crypto/digests/HashValue.h"
#include "gather/GatherOptions.h"
#include "gather/GatherState.h"
#include "gather/URLToGatherIDMap.h"
#include "http/client/HTTPRequester.h"
#include "mailbox/MailboxState.h"
#include "mailbox/MailboxTestSupport.h"
#include "mailbox/MailboxDatabase.h"
#include "notifications/NotificationTestSupport.h"
#include "platform/locations/TemporaryLocations.h"
#include "relay/RelayTestSupport.h"
#include "support/TestSupport.h"

namespace relay_health_check_test {

namespace {

namespace fs = std::filesystem;

// MailboxState is constructed with an announcer; this one drops the notices, as no test here looks
// at them.
class NoAnnouncer : public MailboxAnnouncer {
 public:
  void NotifyMailboxes(const std::vector<MailboxVersionEntry>&) override {}
};

// The nid is OpenSSL's number for the algorithm: 64 is SHA-1 and gives 40 hex digits, 672 is
// SHA-256 and gives 64.
std::string HexDigest(const std::string& content, std::int32_t nid) {
  OpenSSLHashReceiver digest(nid);
  const auto* begin = reinterpret_cast<const std::uint8_t*>(content.data());
  digest.ReceiveAll(begin, begin + content.size());
  return digest.GetHashValue().ToNarrowHexString();
}

// Copies the text out at once, because the view points into the temporary that ToText returns and
// would dangle after the statement.
std::string Text(const FileLocation& location) { return std::string(AsStringView(location.ToText().Ref())); }

// Sets up a gather state and a mailbox state on private folders and runs the health check over
// both. Tests plant files, run one part of the check or a whole pass, and read the outcome from
// the queued re-gathers, the files left on disk and the captured log.
class RelayHealthCheckTest : public ::testing::Test {
 protected:
  RelayHealthCheckTest() {
    testsupport::EnsureCryptoSetUp();
    storage_ = root_ / "storage";
    fs::create_directories(storage_);
    // The configuration with the storage path is written before the managers are built and before
    // the first folder is asked for.
    Configure({});
    options_ = std::make_unique<GatherOptionsManager>();
    urlMap_ = std::make_unique<URLToGatherIDMap>(GetMirrorInboxFolder());
    // Built from the bottom up: the gather state takes the options and the URL map by reference,
    // so both have to exist by now.
    gather_ = std::make_unique<GatherState>(GetMirrorInboxFolder(), *options_, *urlMap_);
    list_ = notifytest::OpenRegistrationList(root_.Path(), 1);
    mailboxDir_ = root_ / "mailbox";
    fs::create_directories(mailboxDir_);
    database_ = std::make_unique<RelayMailboxDatabase>(FileLocation(MakeRef(mailboxDir_)));
    mailbox_ = std::make_unique<MailboxState>(FileLocation(MakeRef(mailboxDir_)), *database_, *list_, announcer_,
                                              requester_);
    check_ = std::make_unique<RelayHealthCheck>(*gather_, *mailbox_, stop_);
  }

  // The relay configuration: the storage folder plus the given relay settings.
  void Configure(const std::map<std::string, std::string>& healthSettings) {
    // Each relay setting is a section of its own with one entry called "value"; the setting's name
    // is part of the section's name.
    relaytest::PrivateRoot::Sections sections = {
        {"Software\\Veltro\\Keystone Server\\GlobalOptions", {{"StoragePath", storage_}}}};
    for (const auto& [name, value] : healthSettings)
      sections[relaytest::RelaySettingSection("VLTRelay", "HealthCheck", name)] = {{"value", value}};
    root_.WriteRelayConfig(sections);
  }

  // A gathered site with a record, so re-gathers of it can be queued.
  std::uint32_t AddSite(const std::string& url, const std::string& committed = "") {
    // The ID comes from the URL map and the record from the gather state, and the record is
    // touched only under that state's mutex. An empty committed path leaves the record without a
    // committed location.
    const std::uint32_t id = urlMap_->GetOrCreateID(MakeRef(url));
    std::lock_guard<std::mutex> hold(gather_->Mutex());
    SiteStatus& record = gather_->FindOrAddSiteStatus(id);
    if (!committed.empty()) record.committedLocation = FileLocation(MakeRef(committed));
    return id;
  }

  // The sites queued for a re-gather of a damaged copy.
  std::set<std::uint32_t> Regathered() {
    std::set<std::uint32_t> ids;
    // The request list may be read only while the gather mutex is held, so the IDs are copied out
    // before it is released.
    std::lock_guard<std::mutex> hold(gather_->Mutex());
    for (const SiteGatherParams& request : gather_->RequestsUnderLock())
      if (request.corrupted) ids.insert(request.siteID);
    return ids;
  }

  // The whole line must match, with its level prefix such as "debug: ". A line that merely
  // contains the text does not count.
  bool Logged(const std::string& line) {
    const std::vector<std::string> lines = log_.Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Members are destroyed in reverse order, so the private folder outlives everything that works
  // in it and check_ goes before the states it refers to. Keep announcer_, requester_ and
  // database_ ahead of mailbox_, which is built on them.
  relaytest::PrivateRoot root_;
  relaytest::CapturedLog log_{true};
  std::string storage_;
  std::string mailboxDir_;
  std::unique_ptr<GatherOptionsManager> options_;
  std::unique_ptr<URLToGatherIDMap> urlMap_;
  std::unique_ptr<GatherState> gather_;
  std::unique_ptr<RelayRegistrationList> list_;
  NoAnnouncer announcer_;
  HTTPRequester requester_;
  std::unique_ptr<RelayMailboxDatabase> database_;
  std::unique_ptr<MailboxState> mailbox_;
  Event stop_;
  std::unique_ptr<RelayHealthCheck> check_;
};

TEST_F(RelayHealthCheckTest, DamagedMirroredSitesAreGatheredAgainAndOddFoldersPassedOver) {
  const std::string sites = Text(GetMirrorSitesFolder());
  // The explicit length keeps the second byte, a zero; without it the string would end after the
  // underscore.
  const std::string emptyArchive("_\0", 2);
  struct Case {
    const char* name;
    std::string folder;  // under the sites folder
    const char* file;
    std::string content;
    // Says whether the damaged file is logged, which is not the same as its site being queued: a
    // folder without a usable site number is logged but cannot be queued.
    bool reported;  // the "Corrupted file: " line
  };
  std::vector<std::uint32_t> ids;
  // Sites 0 to 5 are used by the table's folder names and site 6 by the link below. The IDs are
  // whatever the map hands out, so names and expectations are built from them.
  for (int i = 0; i < 7; ++i) ids.push_back(AddSite("http://root.example:52311/cgi-bin/site" + std::to_string(i)));
  const auto id = [&](int i) { return std::to_string(ids[static_cast<std::size_t>(i)]); };
  // The rows show what is looked at: a folder of a known kind, and in it a file whose name starts
  // with underscores. The same "garbage" in "fullsite" or in a "gathercache_" folder goes
  // unnoticed. The "_x" folder does contain the number of site 5, but its bad version makes the
  // whole name unusable.
  const std::vector<Case> cases = {
      {"a stored list that does not read", "manydirlists_" + id(0), "__mdirlist_1", "garbage", true},
      {"a full-site archive that does not expand", "keystonemirror_" + id(1) + "_3", "__fullsite", "garbage", true},
      {"a sound archive", "keystonemirror_" + id(2) + "_3", "__fullsite", emptyArchive, false},
      {"a file without the leading underscores", "manydirlists_" + id(3), "fullsite", "garbage", false},
      {"a folder of another kind", "gathercache_" + id(4), "__fullsite", "garbage", false},
      // Sorted before the others: what follows it is still checked.
      {"a folder whose name carries no site number", "keystonemirror_", "__fullsite", "garbage", true},
      {"a version that is not a number", "keystonemirror_" + id(5) + "_x", "__fullsite", "garbage", true},
  };
  for (const Case& c : cases) {
    fs::create_directories(sites + "/" + c.folder);
    testsupport::WriteFileBytes(sites + "/" + c.folder + "/" + c.file, c.content);
  }
  // A link to a damaged folder leads nowhere: links are not followed.
  fs::create_directories(root_ / "elsewhere");
  testsupport::WriteFileBytes(root_ / "elsewhere/__fullsite", "garbage");
  // The link has the name of a real site's folder and leads to a damaged archive, so following it
  // would add site 6 to the re-gathers.
  fs::create_directory_symlink(root_ / "elsewhere", sites + "/manydirlists_" + id(6));

  check_->CheckMirroredSites();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Logged("debug: Corrupted file: " + sites + "/" + c.folder + "/" + c.file), c.reported);
  }
  // Exact equality covers the negative cases too: the sound archive, the ignored names, the
  // unusable version and the link must all stay out of the queue.
  EXPECT_EQ(Regathered(), (std::set<std::uint32_t>{ids[0], ids[1]}));
  EXPECT_TRUE(Logged("debug: Cleanup corrupted site: " + id(1)));
  EXPECT_TRUE(Logged("debug: Unable to find site id for current directory: keystonemirror_"));
  EXPECT_TRUE(Logged("debug: Unable to find site id for current directory: keystonemirror_" + id(5) + "_x"));
  EXPECT_TRUE(Logged("debug: Checking mirrored sites end"));
}

TEST_F(RelayHealthCheckTest, MailboxItemsThatDoNotMatchGoToRecoveryAndUncheckableOnesAreDeleted) {
  const std::string good = "good content";
  const std::string sha1 = HexDigest(good, 64);
  const std::string sha256 = HexDigest(good, 672);
  // A well-formed digest of other content: a file stored under this name can be checked and is
  // found not to match.
  const std::string wrong = HexDigest("what the file held once", 64);
  mailboxtest::TestSigner signer;
  struct Case {
    std::string path;  // under the mailbox directory
    std::string content;
    bool kept;
    std::string line;  // a debug line naming the path ("" for none)
  };
  // A stored file is named by the digest of its content and lies two folders deep, under the first
  // and the second pair of its hex digits. SHA-1 and SHA-256 names are both accepted. Forty times
  // "g" has the length of a SHA-1 but is not hex, so nothing can be compared. A readable
  // certificate is kept even under the odd name "odd.pem"; the name matters for the unreadable
  // ones, where it decides between "Corrupted" and "Unable to check".
  const std::vector<Case> cases = {
      {"files/" + sha1.substr(0, 2) + "/" + sha1.substr(2, 2) + "/" + sha1, good, true, ""},
      {"files/" + sha256.substr(0, 2) + "/" + sha256.substr(2, 2) + "/" + sha256, good, true, ""},
      // Not referenced by any stored mailbox, so the recovery removes it.
      {"files/" + wrong.substr(0, 2) + "/" + wrong.substr(2, 2) + "/" + wrong, good, false, "Corrupted file: "},
      {"files/aa/bb/not-a-digest", good, false, "Unable to check file: "},
      {"files/aa/bb/" + std::string(40, 'g'), good, false, "Unable to check file: "},
      {"certificates/17.crt", signer.PEM(), true, ""},
      {"certificates/18.crt", "no certificate", false, "Corrupted certificate: "},
      {"certificates/odd-name", "no certificate", false, "Unable to check certificate: "},
      {"certificates/odd.pem", signer.PEM(), true, ""},
  };
  for (const Case& c : cases) {
    fs::create_directories(fs::path(mailboxDir_ + "/" + c.path).parent_path());
    testsupport::WriteFileBytes(mailboxDir_ + "/" + c.path, c.content);
  }
  // A link in the store is neither checked nor followed to its target.
  testsupport::WriteFileBytes(root_ / "outside", "not what the name says");
  // The folder exists already, made for the two rows below files/aa/bb. The link's name does not
  // match the target's content, so a check that followed it would report damage.
  fs::create_symlink(root_ / "outside", mailboxDir_ + "/files/aa/bb/" + wrong);

  check_->CheckMailbox();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = mailboxDir_ + "/" + c.path;
    EXPECT_EQ(fs::exists(path), c.kept);
    // The uncheckable items are deleted by the check itself, and the same line says so. For the
    // corrupted ones the line ends with the path, and the removal is logged separately by the
    // recovery.
    if (c.line.rfind("Unable", 0) == 0) {
      EXPECT_TRUE(Logged("debug: " + c.line + path + ", removing it"));
    } else if (!c.line.empty()) {
      EXPECT_TRUE(Logged("debug: " + c.line + path));
    }
  }
  // Neither item is referenced by a stored mailbox, so recovery means removal here. The index 2
  // stands for the mismatched file's row and has to follow any change in the table's order.
  EXPECT_TRUE(Logged("debug: File not referenced: " + mailboxDir_ + "/" + cases[2].path + ", removing it"));
  EXPECT_TRUE(Logged("debug: Certificate not referenced: " + mailboxDir_ + "/certificates/18.crt, removing it"));
  // Looks at the link itself, so the test would notice it being removed even though its target is
  // still there.
  EXPECT_TRUE(fs::is_symlink(mailboxDir_ + "/files/aa/bb/" + wrong));
  EXPECT_EQ(testsupport::ReadFileBytes(root_ / "outside"), "not what the name says");
  EXPECT_TRUE(Logged("debug: Checking mailbox end"));
}

TEST_F(RelayHealthCheckTest, MissingCommittedCopiesAreGatheredAgain) {
  struct Case {
    const char* name;
    std::string url;
    bool folder;
    bool fullSite;
    bool manyVersionFile;
    std::string line;  // "" when nothing is missing
  };
  const std::string base = "http://root.example:52311/cgi-bin/vxgather/";
  // What must exist depends on the URL: the committed folder and its full-site file for each row,
  // and for the action site and the operator site a many-version file as well. The row "whole"
  // passes without that last file.
  const std::vector<Case> cases = {
      {"folder gone", base + "folder-gone", false, false, false, "Folder"},
      {"full-site file gone", base + "file-gone", true, false, false, "File"},
      {"all there", base + "whole", true, true, false, ""},
      {"action site without its many-version file", base + "actionsite", true, true, false, "File"},
      {"operator site whole", base + "opsite7", true, true, true, ""},
  };
  std::set<std::uint32_t> expected;
  std::vector<std::uint32_t> ids;
  for (const Case& c : cases) {
    // The number of sites added so far names the folder, so the first row gets committed/0 and the
    // second committed/1, which the log lines at the end rely on.
    const std::string folder = storage_ + "/committed/" + std::to_string(ids.size());
    if (c.folder) fs::create_directories(folder);
    if (c.fullSite) testsupport::WriteFileBytes(folder + "/__fullsite", "x");
    // The folder is recorded whether or not it was created; in the first row the record points to
    // a folder that is not there.
    ids.push_back(AddSite(c.url, folder));
    if (c.manyVersionFile)
      testsupport::WriteFileBytes(Text(gather_->GetManyVersionFullSitePath(MakeRef(c.url), nullptr)), "x");
    // The ID is known only after the site is added, so the expected set is filled along the way
    // from the rows that name something missing.
    if (!c.line.empty()) expected.insert(ids.back());
  }
  // A site the URL map knows without a committed copy is not looked at.
  AddSite(base + "never-gathered");

  check_->CheckGatherStateDirectories();

  // A missing folder, a missing full-site file and a missing many-version file all lead to the
  // same kind of re-gather.
  EXPECT_EQ(Regathered(), expected);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(Logged("debug: Checking site with gather URL " + cases[i].url));
  }
  // The site's ID is in the URL map and it has a record, but no committed location, so not even
  // the line that starts a check may appear.
  EXPECT_FALSE(Logged("debug: Checking site with gather URL " + base + "never-gathered"));
  EXPECT_TRUE(Logged("debug: Folder " + storage_ + "/committed/0 does not exist anymore."));
  EXPECT_TRUE(Logged("debug: File " + storage_ + "/committed/1/__fullsite is missing."));
  // The path comes from the gather state, as this file is not in the committed folder that the
  // test made.
  EXPECT_TRUE(Logged("debug: File " + Text(gather_->GetManyVersionFullSitePath(MakeRef(cases[3].url), nullptr)) +
                     " is missing."));
}

TEST_F(RelayHealthCheckTest, AStopRequestEndsThePassBetweenEntries) {
  const std::string sites = Text(GetMirrorSitesFolder());
  const std::uint32_t id = AddSite("http://root.example:52311/cgi-bin/stopped");
  fs::create_directories(sites + "/manydirlists_" + std::to_string(id));
  testsupport::WriteFileBytes(sites + "/manydirlists_" + std::to_string(id) + "/__mdirlist", "garbage");
  // The stop is requested before the pass begins, so the damaged list must be left unqueued.
  stop_.Signal();
  check_->Run();
  EXPECT_TRUE(Regathered().empty());
  // The event stays signalled until it is reset. The damage is still on disk, so the second pass
  // finds it and proves that the first one skipped it because of the stop.
  stop_.Reset();
  check_->Run();
  EXPECT_EQ(Regathered(), std::set<std::uint32_t>{id});
  EXPECT_TRUE(Logged("debug: Health Check end"));
}

// A temporary folder removed under the running relay (a clean-up of /tmp)
// is made again for the pass's scratch space instead of failing every pass.
TEST_F(RelayHealthCheckTest, APassGoesOnWhenTheTemporaryFolderWasRemoved) {
  const std::string sites = Text(GetMirrorSitesFolder());
  const std::uint32_t id = AddSite("http://root.example:52311/cgi-bin/tmpgone");
  fs::create_directories(sites + "/manydirlists_" + std::to_string(id));
  testsupport::WriteFileBytes(sites + "/manydirlists_" + std::to_string(id) + "/__mdirlist", "garbage");
  // Removed after the fixture is built, as would happen under a running relay; the path is asked
  // for while the folder still exists.
  fs::remove_all(Text(GetTemporaryDirectory()));
  check_->Run();
  // Reaching the end line is not enough: the damaged list must also have been examined and its
  // site queued.
  EXPECT_EQ(Regathered(), std::set<std::uint32_t>{id});
  EXPECT_TRUE(Logged("debug: Health Check end"));
}

TEST_F(RelayHealthCheckTest, TheScheduleFollowsItsSettings) {
  struct Case {
    std::map<std::string, std::string> settings;
    bool enabled;
    std::uint32_t interval;
    std::optional<std::uint32_t> firstRun;
    std::string line;  // the debug line, "" for none
    bool critical;
  };
  // "Enable" rules over the rest: with it off, "EnableAtStartup" has no effect. With it on but no
  // start-up run asked for, there is no first-run time. The start-up delay is 3 minutes unless
  // set, and a delay of 0 is raised to 1 with a critical line. The interval is 60 minutes unless
  // set.
  const std::vector<Case> cases = {
      {{}, false, 60, std::nullopt, "", false},
      {{{"Enable", "0"}, {"EnableAtStartup", "1"}}, false, 60, std::nullopt, "", false},
      {{{"Enable", "1"}}, true, 60, std::nullopt, "Health Check enabled every: 60", false},
      {{{"Enable", "1"}, {"EnableAtStartup", "1"}, {"IntervalMinutes", "5"}}, true, 5, 3u,
       "Health Check enabled every: 5 minute, starts in 3minute", false},
      {{{"Enable", "1"}, {"EnableAtStartup", "1"}, {"DelayedStartUpMinutes", "0"}}, true, 60, 1u,
       "Health Check enabled every: 60 minute, starts in 1minute", true},
  };
  for (const Case& c : cases) {
    // A fresh capture for each row, so that lines logged for an earlier row cannot satisfy or
    // spoil this one.
    relaytest::CapturedLog log(true);
    Configure(c.settings);
    const HealthCheckSchedule schedule = ReadHealthCheckSchedule();
    EXPECT_EQ(schedule.enabled, c.enabled);
    // The interval is compared only for an enabled schedule, so the 60 in the disabled rows is not
    // checked.
    if (c.enabled) {
      EXPECT_EQ(schedule.intervalMinutes, c.interval);
    }
    EXPECT_EQ(schedule.firstRunMinutes, c.firstRun);
    const std::vector<std::string> lines = log.Lines();
    const bool anyHealthLine = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("Health Check") != std::string::npos || l.find("DelayedStartUpMinutes") != std::string::npos;
    });
    // Works both ways: an enabled schedule must say something about itself, and a disabled one
    // must stay silent.
    EXPECT_EQ(anyHealthLine, c.enabled);
    if (!c.line.empty()) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), "debug: " + c.line), lines.end());
    }
    const std::string critical =
        "critical: Value for DelayedStartUpMinutes too low, reset to a minimum value of 1 minutes";
    // Compared with the row's flag and not just searched for, so the warning must also be absent
    // when the delay was acceptable or left unset.
    EXPECT_EQ(std::find(lines.begin(), lines.end(), critical) != lines.end(), c.critical);
  }
}

}  // namespace

}  // namespace relay_health_check_test

// What a committed action-site version's masthead sets off: a change of its
// TLS demands (TLS 1.3, cipher list) and the first signature through the
// built-in SHA-384 authority reach the attached callbacks, once each, after
// the gather state's lock is released.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "deployment/DeploymentMaker.h"
#include "gather/GatherState.h"
#include "gather/GatherTestSupport.h"
#include "gather/URLToGatherIDMap.h"
#include "sites/masthead/CurrentMasthead.h"
#include "support/TestSupport.h"

namespace action_site_masthead_test {

constexpr const char* Action = "http://parent:52311/cgi-bin/vxgather/actionsite";
constexpr const char* Operator = "http://parent:52311/cgi-bin/vxgather/opsite4";
constexpr const char* External = "http://parent:52311/cgi-bin/vxgather/avsite";

// A masthead of the test deployment: signed through the SHA-256 authority or
// the SHA-384 one, with or without the TLS headers.
struct MastheadSpec {
  bool sha384 = false;
  const char* requireTLS13 = nullptr;  // the header's value; null: no header
  const char* ciphers = nullptr;
};

deployment::MastheadOptions Options(const MastheadSpec& spec) {
  deployment::MastheadOptions options;
  options.pkiDirectory = VLT_TEST_PKI_DIR;
  if (spec.sha384) {
    options.signerName = "actionsite-sha384";
    options.chainNames = {"actionsite-registrar-sha384"};
    options.digest = "sha384";
  }
  if (spec.requireTLS13 != nullptr) options.extraHeaders.emplace_back("x-vlt-require-tls13", spec.requireTLS13);
  if (spec.ciphers != nullptr) options.extraHeaders.emplace_back("x-vlt-tls-ciphers", spec.ciphers);
  return options;
}

class ActionSiteMastheadTest : public GatherStateRoot {
 protected:
  // The relay starts with the deployment's plain masthead in force (no TLS
  // headers, the SHA-256 authority), whatever an earlier test left.
  void SetUp() override {
    GatherStateRoot::SetUp();
    ServeWith({}, 999999000);
    RebuildState();
  }
  void TearDown() override {
    ServeWith({}, 999999000);
    GatherStateRoot::TearDown();
  }

  // Puts the masthead in force as the relay's current one. Each masthead
  // file gets a time of its own: the current masthead is reloaded only
  // when the time of its file moves.
  void ServeWith(const MastheadSpec& spec, time_t seconds) {
    const std::string path = root_.Path() + "/ActionSite.afxm";
    deployment::WriteMasthead(Options(spec), path);
    const timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
    ::setenv("VLTClientActionMastheadPath", path.c_str(), 1);
    CurrentMasthead::Instance().Refresh();
    ::unsetenv("VLTClientActionMastheadPath");
  }

  // A gather state made now, as at the relay's start.
  void RebuildState() {
    state_.reset();
    state_ = std::make_unique<GatherState>(GetMirrorInboxFolder(), options_, *map_);
    state_->SetSiteVersionNotifier(&notifier_);
    Attach(*state_);
  }

  // Records every firing as "signer 1" or "tls {flag} {list}".
  void Attach(GatherState& state) {
    state.signerNotification.push_back(
        [this](bool value) { calls_.push_back(std::string("signer ") + (value ? "1" : "0")); });
    state.tlsSettingsNotification.push_back([this](bool requireTLS13, UStringRef<UTF8> list) {
      calls_.push_back(std::string("tls ") + (requireTLS13 ? "1 " : "0 ") + std::string(AsStringView(list)));
    });
  }

  std::uint32_t Site(const char* url) {
    const std::uint32_t id = map_->GetOrCreateID(MakeRef(url));
    std::lock_guard<std::mutex> hold(state_->Mutex());
    state_->FindOrAddSiteStatus(id);
    return id;
  }

  // A version directory holding the masthead as the site carries it.
  std::string VersionWith(const std::string& masthead) {
    const std::string folder = root_.Path() + "/mirror/v" + std::to_string(++folders_);
    std::filesystem::create_directories(folder);
    testsupport::WriteFileBytes(folder + "/ActionSite.aqdm", masthead);
    return folder;
  }

  // The gather run's report of a new committed version (many-version `version`).
  void Commit(std::uint32_t id, std::uint32_t version, const std::string& folder) {
    state_->SuccessfulSiteGather(id, MakeRef("Gather successful."), 0, ManyVersion{version}, ExpectedVersion(),
                                 FileLocation(MakeRef(folder)));
  }

  std::vector<std::string> Take() { return std::exchange(calls_, {}); }

  std::vector<std::string> calls_;
  int folders_ = 0;
};

// Version after version of the action site: only what differs from the
// values held is fired, the signer at most once and always first.
TEST_F(ActionSiteMastheadTest, EachCommittedVersionFiresWhatItChanges) {
  const std::uint32_t id = Site(Action);
  struct Step {
    const char* name;
    MastheadSpec masthead;
    std::vector<std::string> fired;
  };
  const Step steps[] = {
      {"nothing set, as the relay started", {}, {}},
      {"TLS 1.3 demanded", {false, "1", nullptr}, {"tls 1 "}},
      {"a cipher list added", {false, "1", "HIGH:!aNULL"}, {"tls 1 HIGH:!aNULL"}},
      {"the same again", {false, "1", "HIGH:!aNULL"}, {}},
      {"one byte of the list differs", {false, "1", "HIGH:!aNULl"}, {"tls 1 HIGH:!aNULl"}},
      {"TLS 1.3 no longer demanded", {false, "0", "HIGH:!aNULl"}, {"tls 0 HIGH:!aNULl"}},
      {"signed through SHA-384, TLS demanded again by any non-zero value", {true, "7", "HIGH:!aNULl"}, {"signer 1", "tls 1 HIGH:!aNULl"}},
      {"SHA-384 again, nothing else new", {true, "7", "HIGH:!aNULl"}, {}},
      {"back to SHA-256 and no TLS headers", {}, {"tls 0 "}},
      {"SHA-384 once more", {true, nullptr, nullptr}, {}},
  };
  std::uint32_t version = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Commit(id, ++version, VersionWith(deployment::MakeMasthead(Options(step.masthead))));
    EXPECT_EQ(Take(), step.fired);
  }
  const GatherState::ActionSiteTLS held = state_->GetActionSiteTLS();
  EXPECT_FALSE(held.requireTLS13);
  EXPECT_EQ(AsStringView(held.cipherList.Ref()), "");
  EXPECT_TRUE(held.sha384AuthoritySeen);
}

// Only a newly committed action-site copy counts: another site carrying such
// a file, a copy no newer than the held one, and a version without the file
// fire nothing.
TEST_F(ActionSiteMastheadTest, OnlyANewActionSiteVersionWithItsMastheadFires) {
  const std::string demanding = deployment::MakeMasthead(Options({true, "1", "HIGH"}));
  const std::uint32_t action = Site(Action);
  Commit(action, 5, root_.Path());  // held: version 5, no masthead there
  struct Case {
    const char* name;
    const char* url;
    std::uint32_t version;
    bool withMasthead;
  };
  const Case cases[] = {
      {"operator site", Operator, 9, true},
      {"external site", External, 9, true},
      {"action site, same version", Action, 5, true},
      {"action site, older version", Action, 4, true},
      {"action site, newer version without a masthead", Action, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = VersionWith(demanding);
    if (!c.withMasthead) std::filesystem::remove(folder + "/ActionSite.aqdm");
    Commit(Site(c.url), c.version, folder);
    EXPECT_TRUE(Take().empty());
  }
  // The next newer action-site version with it does.
  Commit(action, 7, VersionWith(demanding));
  EXPECT_EQ(Take(), (std::vector<std::string>{"signer 1", "tls 1 HIGH"}));
}

// The callbacks run after the lock is released and see the values already
// stored: a callback may ask the gather state anything.
TEST_F(ActionSiteMastheadTest, CallbacksRunOutsideTheLockAfterTheValuesAreStored) {
  const std::uint32_t id = Site(Action);
  std::vector<std::string> seen;
  const auto lockFree = [this] {
    // Asked from another thread: a lock held by the firing thread shows as taken.
    return std::async(std::launch::async, [this] {
             if (!state_->Mutex().try_lock()) return false;
             state_->Mutex().unlock();
             return true;
           }).get();
  };
  state_->signerNotification.push_back([&](bool) {
    seen.push_back(lockFree() ? "signer outside" : "signer under the lock");
    if (!lockFree()) return;
    seen.push_back(state_->GetActionSiteTLS().sha384AuthoritySeen ? "seen stored" : "seen not stored");
  });
  state_->tlsSettingsNotification.push_back([&](bool, UStringRef<UTF8>) {
    seen.push_back(lockFree() ? "tls outside" : "tls under the lock");
    if (!lockFree()) return;
    const GatherState::ActionSiteTLS held = state_->GetActionSiteTLS();
    seen.push_back(held.requireTLS13 && AsStringView(held.cipherList.Ref()) == "HIGH" ? "tls stored" : "tls not stored");
    // Calling back into the gather state's locked operations works too.
    seen.push_back("status " + std::to_string(state_->GetStatus(MakeRef(Action), nullptr).code));
  });
  Commit(id, 2, VersionWith(deployment::MakeMasthead(Options({true, "1", "HIGH"}))));
  EXPECT_EQ(seen, (std::vector<std::string>{"signer outside", "seen stored", "tls outside", "tls stored", "status 4"}));
}

// A masthead that does not verify raises to the gather run, after the new
// version was committed and clients were told; nothing is fired or stored.
TEST_F(ActionSiteMastheadTest, AMastheadThatFailsVerificationRaisesAfterTheCommit) {
  const std::uint32_t id = Site(Action);
  std::string masthead = deployment::MakeMasthead(Options({true, "1", "HIGH"}));
  const std::size_t at = masthead.find("HIGH");
  ASSERT_NE(at, std::string::npos);
  masthead[at] = 'L';  // the signed content no longer matches its signature
  EXPECT_ANY_THROW(Commit(id, 3, VersionWith(masthead)));
  {
    std::lock_guard<std::mutex> hold(state_->Mutex());
    EXPECT_EQ(state_->SitesUnderLock().at(id).committedManyVersion, (ManyVersion{3}));
  }
  EXPECT_EQ(notifier_.calls, (std::vector<std::string>{"action 3"}));
  EXPECT_TRUE(Take().empty());
  EXPECT_FALSE(state_->GetActionSiteTLS().sha384AuthoritySeen);
}

// A gather state built while the relay serves with a masthead's TLS demands
// starts from them: the same masthead gathered again changes nothing.
TEST_F(ActionSiteMastheadTest, TheHeldValuesStartFromTheCurrentMasthead) {
  ServeWith({true, "1", "HIGH:!MD5"}, 1000000000);
  RebuildState();
  const GatherState::ActionSiteTLS held = state_->GetActionSiteTLS();
  EXPECT_TRUE(held.requireTLS13);
  EXPECT_EQ(AsStringView(held.cipherList.Ref()), "HIGH:!MD5");
  EXPECT_TRUE(held.sha384AuthoritySeen);

  const std::uint32_t id = Site(Action);
  Commit(id, 2, VersionWith(deployment::MakeMasthead(Options({true, "1", "HIGH:!MD5"}))));
  EXPECT_TRUE(Take().empty());
  Commit(id, 3, VersionWith(deployment::MakeMasthead(Options({true, "1", "HIGH"}))));
  EXPECT_EQ(Take(), (std::vector<std::string>{"tls 1 HIGH"}));
}

}  // namespace action_site_masthead_test

#include "gather/SiteVersionQueries.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/CryptoTestSupport.h"
#include "crypto/setup/CurrentTime.h"
#include "foundation/errors/LogSeam.h"
#include "gather/GatherOptions.h"
#include "gather/GatherState.h"
#include "gather/GatherTestSupport.h"
#include "gather/URLToGatherIDMap.h"
#include "http/client/HTTPRequester.h"
#include "http/server/QueryParameters.h"
#include "settings/ConfigurationFiles.h"
#include "StandInParent.h"
#include "StandInRoot.h"

namespace {

// Log sink that accepts each category and keeps each message as "category: message", so a test can
// match severity and text in one string. The mutex covers Dispatch and both counters; reading the
// public vector directly would bypass it.
class Lines : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { return true; }
  void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines.push_back(std::string(AsStringView(category)) + ": " + std::string(AsStringView(message)));
  }
  std::size_t Count(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::size_t n = 0;
    // The comparison yields 0 or 1, so the sum is the number of exact matches.
    for (const std::string& l : lines) n += l == line;
    return n;
  }
  std::size_t CountStarting(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::size_t n = 0;
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test that doesn't scan the rest of the line.
    for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<std::string> lines;

 private:
  std::mutex mutex_;
};

// The URL carries a query of its own on purpose: its "&" must be escaped when the URL is sent as a
// parameter, or "y=2" would become a parameter of the request.
constexpr const char* Site = "http://root.example:52311/cgi-bin/vxgather/avsite?x=1&y=2";
constexpr const char* SiteVersionPath = "/cgi-bin/zodudiveve/vltgathermirror.exe/-siteversion";
constexpr const char* RootVersionPath = "/cgi-bin/zodudiveve/vltgathermirror.exe/-rootversion";
constexpr const char* Missing = "Parent response did not contain a site version";

class SiteVersionQueriesTest : public GatherRoot {
 protected:
  // The base class comes first because PointAtParent writes storage_, which the base provides,
  // into the configuration. The sink is installed last and the one it replaces is kept for
  // TearDown.
  void SetUp() override {
    GatherRoot::SetUp();
    testsupport::EnsureCryptoSetUp();
    PointAtParent(parent_.URL());
    sink_ = std::make_shared<Lines>();
    previous_ = InstallLogSink(sink_);
  }
  void TearDown() override {
    InstallLogSink(previous_);
    GatherRoot::TearDown();
  }
  // Rewrites the relay configuration with the given parent address. The reset afterwards drops
  // what was read before, so a test can call this again midway and have the next query use the new
  // address.
  void PointAtParent(const std::string& base) {
    Write(RelayConfig, "[Software\\Veltro\\Keystone Server\\GlobalOptions]\nStoragePath = " + storage_ + "\n" +
                           OneEntry("Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1",
                                    "value", base));
    ResetConfigFilesForTesting();
  }
  // Makes the parent give one header on one path. Earlier answers are cleared first so that none
  // of them can be served instead; requests already recorded stay, which the request counts in
  // later tests rely on.
  void AnswerVersion(const char* path, std::uint32_t status, const std::string& name, const std::string& value) {
    parent_.ClearAnswers();
    parent_.Answer(path, {.status = status, .headers = {{name, value}}});
  }

  standin::StandInParent parent_;
  HTTPRequester requester_;
  std::shared_ptr<Lines> sink_;
  std::shared_ptr<LogSink> previous_;
};

TEST_F(SiteVersionQueriesTest, TheVersionHeaderIsReadWhateverTheStatusOrLetterCase) {
  struct Case {
    std::uint32_t status;
    const char* name;
    const char* value;
    bool useCRC;
  };
  // A 500 or 404 answer still counts as long as the header is there. 4294967295 is the largest
  // value 32 bits hold, so it must come through unchanged.
  const Case cases[] = {{200, "x-vlt-siteversion", "42", false},
                        {500, "X-VLT-SiteVersion", "42", true},
                        {404, "x-vlt-siteversion", "4294967295", false}};
  for (const Case& c : cases) {
    AnswerVersion(SiteVersionPath, c.status, c.name, c.value);
    // The number is turned back into text, so one column serves both as the header sent and as the
    // result expected.
    EXPECT_EQ(std::to_string(GetExpectedVersionOfParent(MakeRef(Site), c.useCRC, requester_, nullptr)), c.value);
    const standin::RecordedRequest request = parent_.Requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, SiteVersionPath);
    // Only the "&" inside the site URL is escaped, to %26; its "?", "=" and "/" go as they are.
    // The last "&" is therefore the one real separator, in front of useCRC.
    EXPECT_EQ(request.query, std::string("url=http://root.example:52311/cgi-bin/vxgather/avsite?x=1%26y=2") +
                                 (c.useCRC ? "&useCRC=1" : "&useCRC=0"));
  }
}

// Site URLs whose bytes a query parser would split, cut or change: each is
// sent as one value, and the parent's parser (the relay's own, and the
// stand-in root's) gives back exactly the URL.
struct AwkwardURL {
  const char* url;
  const char* sent;  // as it appears after "url="
};
// Each row holds a URL and its escaped form. A literal "+" becomes %2b because a query parser may
// read it as a space, and a "%" already in the URL is escaped again: "100%25" is sent as
// "100%2525", which one decoding turns back into "100%25".
const AwkwardURL kAwkwardURLs[] = {
    {"http://root.example:52311/cgi-bin/vxgather/avsite", "http://root.example:52311/cgi-bin/vxgather/avsite"},
    {"http://r/site?a=1&useCRC=1", "http://r/site?a=1%26useCRC=1"},
    {"http://r/site#part", "http://r/site%23part"},
    {"http://r/c++ site", "http://r/c%2b%2b%20site"},
    {"http://r/100%25;x", "http://r/100%2525%3bx"},
    {"http://r/caf\xc3\xa9", "http://r/caf%c3%a9"},
};

// The relay-control server text is often written with a trailing "/", and
// sometimes with a path: the question still reaches the parent's gather
// program, so the relay learns the parent's version.
TEST_F(SiteVersionQueriesTest, TheQuestionReachesTheParentWhateverTheFormOfItsBaseText) {
  const std::string bare = parent_.URL();
  for (const std::string& base : {bare, bare + "/", bare + "/relay", bare + "/relay/"}) {
    SCOPED_TRACE(base);
    PointAtParent(base);
    AnswerVersion(SiteVersionPath, 200, "x-vlt-siteversion", "42");
    EXPECT_EQ(GetExpectedVersionOfParent(MakeRef(Site), false, requester_, nullptr), 42u);
    EXPECT_EQ(parent_.Requests().back().path, SiteVersionPath);
  }
}

TEST_F(SiteVersionQueriesTest, TheSiteURLTravelsAsOneQueryValue) {
  for (const AwkwardURL& c : kAwkwardURLs) {
    SCOPED_TRACE(c.url);
    const std::string url = MakeSiteVersionRequestURL("https://p:1", "-siteversion", c.url, true);
    EXPECT_EQ(url, std::string("https://p:1/cgi-bin/zodudiveve/vltgathermirror.exe/-siteversion?url=") + c.sent +
                       "&useCRC=1");
    // The first "?" is the one that starts the request's query, since a "?" from the site URL can
    // only come after "url=".
    const std::string query = url.substr(url.find('?') + 1);
    const QueryParameterList parameters = ParseQueryParameters(MakeRef(query));
    ASSERT_EQ(parameters.size(), 2u);
    EXPECT_EQ(AsStringView(parameters[0].value.Ref()), c.url);
    EXPECT_EQ(AsStringView(parameters[1].name.Ref()), "useCRC");
  }
}

TEST_F(SiteVersionQueriesTest, TheStandInRootFindsTheSiteByItsDecodedURL) {
  standin::StandInRoot root(parent_, storage_);
  // Each URL gets a number of its own, 11 for the first up to 16 for the sixth, so an answer
  // belonging to another row would be noticed.
  std::uint32_t version = 10;
  for (const AwkwardURL& c : kAwkwardURLs) {
    SCOPED_TRACE(c.url);
    deployment::PublishedVersion published;
    published.siteURL = c.url;
    published.siteID = 1;
    published.version = ++version;
    root.Serve(published);
    EXPECT_EQ(GetExpectedVersionOfParent(MakeRef(c.url), false, requester_, nullptr), version);
  }
}

TEST_F(SiteVersionQueriesTest, AnswersWithoutAUsableVersionFail) {
  struct Case {
    const char* name;
    const char* value;
    std::string message;
  };
  // The three ways to fail: no version header at all, a value with a letter among the digits, and
  // 4294967296, one more than 32 bits can hold.
  const Case cases[] = {{"x-other", "42", Missing},
                        {"x-vlt-siteversion", "4x2", "NotANumeral"},
                        {"x-vlt-siteversion", "4294967296", "NumeralTooLarge"}};
  const IPAddress from = IPAddress::ParseText(MakeRef("10.0.0.7"));
  for (const Case& c : cases) {
    AnswerVersion(SiteVersionPath, 200, c.name, c.value);
    EXPECT_THROW(GetExpectedVersionOfParent(MakeRef(Site), false, requester_, &from), UnableToGetVersionFromParent);
  }
  EXPECT_EQ(sink_->Count(std::string("debug: GetExpectedVersionOfParent Error: ") + Missing + " - from 10.0.0.7"), 1u);
}

TEST_F(SiteVersionQueriesTest, TheRootVersionFallsBackToTheCachedParentVersion) {
  AnswerVersion(RootVersionPath, 200, "x-vlt-rootserver-siteversion", "77");
  GatherOptionsManager options;
  URLToGatherIDMap map(GetMirrorInboxFolder());
  GatherState state(GetMirrorInboxFolder(), options, map);
  EXPECT_EQ(GetCurrentVersionFromRoot(MakeRef(Site), false, state, requester_, nullptr), 77u);
  {
    // The record is touched only while the state's mutex is held, and the block ends the hold
    // before the queries below are made.
    std::lock_guard<std::mutex> hold(state.Mutex());
    SiteStatus& record = state.FindOrAddSiteStatus(map.GetOrCreateID(MakeRef(Site)));
    // The two cached values differ so that the results show which one useCRC selects: 12 without
    // it, 99 with it.
    record.SetExpectedParentVersion(12);
    record.SetExpectedParentVersionCRC(99);
  }
  parent_.AnswerEverything({.status = 200});  // no header
  EXPECT_EQ(GetCurrentVersionFromRoot(MakeRef(Site), false, state, requester_, nullptr), 12u);
  EXPECT_EQ(GetCurrentVersionFromRoot(MakeRef(Site), true, state, requester_, nullptr), 99u);
  // Each of the two fallbacks logs its own line; the query that got 77 logs none.
  EXPECT_EQ(sink_->Count(std::string("critical: GetCurrentVersionFromRoot Error: ") + Missing), 2u);
}

TEST_F(SiteVersionQueriesTest, TheGatherStateAsksAtMostOncePerPollingPeriodAndAgainAfterAFailure) {
  GatherOptionsManager options;
  URLToGatherIDMap map(GetMirrorInboxFolder());
  GatherState state(GetMirrorInboxFolder(), options, map);
  state.SetParentRequester(&requester_);
  {
    std::lock_guard<std::mutex> hold(state.Mutex());
    SiteStatus& record = state.FindOrAddSiteStatus(map.GetOrCreateID(MakeRef(Site)));
    record.expectedParentVersion = 5;
    // A check time this old makes the next call due to ask the parent instead of answering 5 from
    // the cache.
    record.parentVersionCheckTime = 0;  // long ago
  }
  auto asks = [&] {
    std::size_t n = 0;
    for (const auto& r : parent_.Requests()) n += r.path == SiteVersionPath;
    return n;
  };
  // A failure answers the cached value and lets the next call ask again.
  parent_.Answer(SiteVersionPath, {.status = 200, .times = 2});
  EXPECT_EQ(state.GetExpectedVersionOfParent(MakeRef(Site), nullptr, ParentVersionKind::Integral, false), 5u);
  EXPECT_EQ(state.GetExpectedVersionOfParent(MakeRef(Site), nullptr, ParentVersionKind::Integral, false), 5u);
  EXPECT_EQ(asks(), 2u);
  // Two failed requests were made, yet the error is logged just once.
  EXPECT_EQ(sink_->CountStarting("critical: GetExpectedVersionOfParent Error: "), 1u);
  // A success is cached for the polling period.
  AnswerVersion(SiteVersionPath, 200, "x-vlt-siteversion", "8");
  EXPECT_EQ(state.GetExpectedVersionOfParent(MakeRef(Site), nullptr, ParentVersionKind::Integral, false), 8u);
  EXPECT_EQ(state.GetExpectedVersionOfParent(MakeRef(Site), nullptr, ParentVersionKind::Integral, false), 8u);
  // The two failures plus one success make three: the second call that gave 8 sent nothing.
  EXPECT_EQ(asks(), 3u);
  EXPECT_EQ(state.GetExpectedVersionOfParent(MakeRef(Site), nullptr, ParentVersionKind::Integral, true), 8u);
  EXPECT_EQ(asks(), 3u);
}

TEST_F(SiteVersionQueriesTest, ExpectedSiteVersionsNameEveryCommittedSiteOnly) {
  GatherOptionsManager options;
  URLToGatherIDMap map(GetMirrorInboxFolder());
  GatherState state(GetMirrorInboxFolder(), options, map);
  state.SetParentRequester(&requester_);
  const std::string asked = "http://root.example:52311/asked";
  const std::string cached = "http://root.example:52311/cached";
  const std::string uncommitted = "http://root.example:52311/uncommitted";
  {
    std::lock_guard<std::mutex> hold(state.Mutex());
    SiteStatus& a = state.FindOrAddSiteStatus(map.GetOrCreateID(MakeRef(asked)));
    // A committed location is what gets a site into the result. The third record has a version but
    // no location, so it is left out.
    a.committedLocation = GetMirrorInboxFolder();
    SiteStatus& c = state.FindOrAddSiteStatus(map.GetOrCreateID(MakeRef(cached)));
    c.committedLocation = GetMirrorInboxFolder();
    c.expectedParentVersion = 3;
    // A check made just now keeps this site within its polling period, so it answers its cached 3
    // and not the parent's 8.
    c.parentVersionCheckTime = CurrentLocalTimePoint();
    SiteStatus& u = state.FindOrAddSiteStatus(map.GetOrCreateID(MakeRef(uncommitted)));
    u.expectedParentVersion = 9;
  }
  AnswerVersion(SiteVersionPath, 200, "x-vlt-siteversion", "8");
  const std::map<std::string, std::uint32_t> expected = {{asked, 8}, {cached, 3}};
  EXPECT_EQ(state.GetExpectedSiteVersions(), expected);
  std::size_t asks = 0;
  for (const auto& r : parent_.Requests()) asks += r.path == SiteVersionPath;
  // The one request is for the site that had never been checked.
  EXPECT_EQ(asks, 1u);
}

}  // namespace

// The gather plug-ins with a real gather state in a private root: the site
// answers clients and child relays get, the refusals with their codes, the
// gathers asked for by hand, the status report, and the origin check that
// keeps another site's page from making the relay gather.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "gather/GatherTestSupport.h"
#include "gather/MirrorLayout.h"
#include "gather/plugins/GatherStatusReport.h"
#include "gather/plugins/VLTGatherMirrorNewPlugIn.h"
#include "gather/plugins/VLTGatherMirrorPlugIn.h"
#include "http/client/HTTPRequester.h"
#include "gather/plugins/RecordingPlugInContext.h"
#include "http/server/FakePlugInContext.h"
#include "support/TestSupport.h"

namespace gather_plug_ins_test {

namespace fs = std::filesystem;

namespace {

constexpr const char* Site = "http://parent:52311/cgi-bin/vxgather/customsite";
constexpr const char* Mirror = "/cgi-bin/zodudiveve/VLTGatherMirror.exe";
constexpr const char* MirrorNew = "/cgi-bin/zodudiveve/VLTGatherMirrorNew.exe";
constexpr const char* AgentUA = "Veltro Keystone Relay 11.0";

// The plug-in executable's own environment keeps VLT_ROOT set for every
// test; this fixture puts its own root in place and hands the old one back.
class GatherPlugInsTest : public GatherStateRoot {
 protected:
  // The old root is read first because the base SetUp puts the new one in place. The plug-ins come
  // last since they are built over the options, state and map that the base has made ready by
  // then. An unset variable and an empty one are both kept as "".
  void SetUp() override {
    const char* previous = ::getenv("VLT_ROOT");
    previousRoot_ = previous != nullptr ? previous : "";
    GatherStateRoot::SetUp();
    mirror_ = std::make_unique<VLTGatherMirrorPlugIn>(options_, *state_, requester_, MakeRef("11.0.7.61"));
    mirrorNew_ = std::make_unique<VLTGatherMirrorNewPlugIn>(*map_, *state_, MakeRef("11.0.7.61"));
  }
  // Takes things down in the reverse order: the plug-ins go before the state and map they were
  // handed, and the old root comes back last so that nothing in the base TearDown can undo it.
  void TearDown() override {
    mirror_.reset();
    mirrorNew_.reset();
    GatherStateRoot::TearDown();
    // An empty string stands for no earlier root, so nothing is written back in that case.
    if (!previousRoot_.empty()) ::setenv("VLT_ROOT", previousRoot_.c_str(), 1);
  }

  // Runs one request through the mirror in this thread and hands back its context, so the response
  // and the log text can be read after the call. With the defaults it is a GET without User-Agent
  // or Referer.
  std::unique_ptr<RecordingContext> AskMirror(const std::string& target, FakeRequest::Headers headers = {},
                                           HTTPMethod method = HTTPMethod::Get) {
    auto context = std::make_unique<RecordingContext>(FakeRequest{method, target, std::move(headers)});
    mirror_->ProcessRequest(*context);
    return context;
  }
  // The same for the second plug-in, by GET only, which is the one method these tests use with it.
  std::unique_ptr<RecordingContext> AskNew(const std::string& target, FakeRequest::Headers headers = {}) {
    auto context = std::make_unique<RecordingContext>(FakeRequest{HTTPMethod::Get, target, std::move(headers)});
    mirrorNew_->ProcessRequest(*context);
    return context;
  }
  std::vector<std::string> Queued() {
    std::vector<std::string> queued;
    while (auto next = state_->PopNextRequest()) {
      queued.push_back(std::string(AsStringView(next->siteURL.Ref())) + " " + next->expectedVersion.ToText());
    }
    return queued;
  }
  // The site committed at version 7 with both forms of its listing.
  fs::path Commit(const std::string& url = Site) {
    // The same ID names the directory and, further down, the status record. With two different IDs
    // the state would hold a site whose listing lies elsewhere.
    const std::uint32_t id = map_->GetOrCreateID(MakeRef(url));
    const FileLocation location = GetSiteMirrorDirectory(GetMirrorSitesFolder(), id, 7, nullptr);
    const fs::path folder = location.ToPathString().CStr();
    fs::create_directories(folder);
    testsupport::WriteFileBytes(folder / MirrorNames::SiteDirList, "plain listing");
    testsupport::WriteFileBytes(folder / MirrorNames::SiteDirListCompressed, "signed listing");
    // The status record is reached while holding the state's mutex. Both listings are on disk by
    // now, so version 7 is not announced before its files can be read.
    std::lock_guard<std::mutex> hold(state_->Mutex());
    state_->FindOrAddSiteStatus(id).Commit(7, ManyVersion(), ExpectedVersion(), location);
    return folder;
  }

  // Declared before the plug-ins because mirror_ is built with it and members are destroyed in
  // reverse order.
  HTTPRequester requester_;
  std::unique_ptr<VLTGatherMirrorPlugIn> mirror_;
  std::unique_ptr<VLTGatherMirrorNewPlugIn> mirrorNew_;
  std::string previousRoot_;
};

// Percent-encodes just the characters that the URLs of these tests need escaped: ':' becomes "%3A"
// and '/' becomes "%2F". A '%', '+', '#' or space passes through as it is, so a URL with one of
// those would not survive the trip through a query.
std::string Encoded(const std::string& url) {
  std::string out;
  for (const char c : url) {
    if (c == ':' || c == '/' || c == '<' || c == '&' || c == '"') {
      // Room for the percent sign, two hex digits and the closing null. The cast keeps a char with
      // its high bit set from widening to a negative number, which would print more than two
      // digits.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// The code is checked twice, in the header and in brackets at the end of the message. The status
// depends on who asks: the same missing url is a 404 for AgentUA but a 200 for a browser, and for
// "Veltr", which is only the beginning of the agent's name.
TEST_F(GatherPlugInsTest, MirrorRefusalsAnswerTheirPageAndCode) {
  const std::string site = std::string(Mirror) + "?url=" + Encoded(Site);
  struct Case {
    std::string target;
    HTTPMethod method;
    const char* userAgent;
    std::uint32_t status;
    const char* code;
    const char* message;
  };
  // The first row is a POST too, yet it gets 7 and not 9, so missing parameters are noticed before
  // the method. The last two rows show that this plug-in's commands are matched by exact case and
  // after decoding: "-VERSION" is unknown, while "%2Dversion" is the version command and succeeds
  // with code 1.
  const Case cases[] = {
      {Mirror, HTTPMethod::Post, AgentUA, 404, "7", "Missing required parameter(s).(7)"},
      {site, HTTPMethod::Post, AgentUA, 404, "9", "Incorrect submit method.(9)"},
      {std::string(Mirror) + "?x=1", HTTPMethod::Get, AgentUA, 404, "6", "No url parameter in URL query!(6)"},
      {std::string(Mirror) + "?x=1", HTTPMethod::Get, "Mozilla/5.0", 200, "6", "No url parameter in URL query!(6)"},
      {std::string(Mirror) + "?x=1", HTTPMethod::Get, "Veltr", 200, "6", "No url parameter in URL query!(6)"},
      {std::string(Mirror) + "/-VERSION", HTTPMethod::Get, AgentUA, 404, "6", "Unknown command.(6)"},
      {std::string(Mirror) + "/%2Dversion", HTTPMethod::Get, AgentUA, 200, "1", "VLTGather version 11.0.7.61(1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.userAgent);
    const auto context = AskMirror(c.target, {{"User-Agent", c.userAgent}}, c.method);
    EXPECT_EQ(context->response.status, c.status);
    EXPECT_EQ(context->response.Header("x-vlt-gather-mirror-status"), c.code);
    EXPECT_NE(context->response.body.find(c.message), std::string::npos) << context->response.body;
  }
  // Covers all the rows at once, including the POST whose url was complete and which would have
  // started a gather as a GET.
  EXPECT_TRUE(Queued().empty());
}

// The first request for a site is answered at once with code 19 and leaves its gather in the
// queue. Comparing the whole list also proves that there is exactly one entry and that it asks for
// no particular version.
TEST_F(GatherPlugInsTest, AnUnknownSiteIsQueuedOncePerRequestAndNotYetAvailable) {
  const auto context = AskMirror(std::string(Mirror) + "?url=" + Encoded(Site), {{"User-Agent", AgentUA}});
  EXPECT_EQ(context->response.status, 404u);
  EXPECT_EQ(context->response.Header("x-vlt-gather-mirror-status"), "19");
  EXPECT_NE(context->response.body.find("Site not yet available: initiating first gather of site.(19)"),
            std::string::npos);
  EXPECT_EQ(Queued(), std::vector<std::string>{std::string(Site) + " (no expected version)"});
}

// An empty answer needs two things from the requester: the version it holds, equal to the
// committed 7, and its word that its copy is valid. The last row gives the version alone and gets
// the full listing again.
TEST_F(GatherPlugInsTest, AHeldSiteIsAnsweredWithItsListingOrNothingWhenTheRequesterIsCurrent) {
  const fs::path folder = Commit();
  const std::string target = std::string(Mirror) + "?url=" + Encoded(Site);
  struct Case {
    const char* name;
    std::string target;
    FakeRequest::Headers headers;
    const char* body;
    const char* length;
  };
  // The version may come as localVersion in the query or as a header, and the header names are
  // accepted with underscores too. The lengths are the byte counts of what Commit wrote: 13 for
  // "plain listing" and 14 for "signed listing".
  const Case cases[] = {
      {"new requester", target, {{"User-Agent", AgentUA}}, "plain listing", "13"},
      {"signed directory", target, {{"x-veltro-directory", "signed"}}, "signed listing", "14"},
      {"current and valid", target + "&localVersion=7", {{"x-veltro-client-valid", "true"}}, "", "0"},
      {"current, underscore spelling",
       target,
       {{"x_veltro_client_site_version", "7"}, {"x_veltro_client_valid", "true"}},
       "",
       "0"},
      {"current but not valid", target + "&localVersion=7", {}, "plain listing", "13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto context = AskMirror(c.target, c.headers);
    EXPECT_EQ(context->response.status, 200u) << context->response.body;
    // The success code 1 and the committed version 7. An empty answer carries them as well, so a
    // current requester still learns which version is held.
    EXPECT_EQ(context->response.Header("x-vlt-gather-mirror-status"), "1,7");
    EXPECT_EQ(context->response.Header("Cache-Control"), "private|no-cache");
    // The last part of the address is the name of the very folder Commit filled, which ties the
    // answer to the directory on disk.
    EXPECT_EQ(context->response.Header("x-vlt-http-local-addr"),
              "http://127.0.0.1:52311/vxmirror/vxsites/" + folder.filename().string() + "/");
    EXPECT_EQ(context->response.Header("content-length"), c.length);
    EXPECT_EQ(context->response.body, c.body);
    EXPECT_TRUE(context->response.ended);
  }
}

// The state still says version 7 is held while the plain listing is gone. The failure must replace
// the whole answer, so the success header "1,7" may not be left on the 500, and the log entry must
// carry the plug-in's name.
TEST_F(GatherPlugInsTest, AMissingListingIsAWhole500AnswerNeverAHalfWrittenOne) {
  const fs::path folder = Commit();
  fs::remove(folder / MirrorNames::SiteDirList);
  const auto context = AskMirror(std::string(Mirror) + "?url=" + Encoded(Site));
  EXPECT_EQ(context->response.status, 500u);
  EXPECT_EQ(context->response.Header("x-vlt-gather-mirror-status"), "");
  EXPECT_NE(context->logged.find("VLTGatherMirror: "), std::string::npos);
}

// The header and the body are made of the same name and value, and the body line ends in CR LF.
// With useCRC given the value here is still 7, the number passed to Commit.
TEST_F(GatherPlugInsTest, VersionCommandsAnswerOneHeaderAndTheSameLine) {
  Commit();
  const auto context = AskMirror(std::string(Mirror) + "/-siteversion?url=" + Encoded(Site) + "&useCRC=yes");
  EXPECT_EQ(context->response.status, 200u);
  EXPECT_EQ(context->response.Header("x-vlt-siteversion"), "7");
  EXPECT_EQ(context->response.body, "x-vlt-siteversion: 7\r\n");
}

// The origin check compares the page named in Referer with the Host the request was sent to. A
// mismatch gives 401 in both plug-ins, for the mirror's plain url request as well, since that also
// queues a gather when the site is unknown.
TEST_F(GatherPlugInsTest, ACrossSitePageGetsNothingQueued) {
  const FakeRequest::Headers foreign = {{"Host", "relay:52311"}, {"Referer", "http://evil.example/page"}};
  for (const std::string& target :
       {std::string(MirrorNew) + "/-gatherlatest?url=" + Encoded(Site), std::string(MirrorNew) + "/-gatherall"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(AskNew(target, foreign)->response.status, 401u);
  }
  EXPECT_EQ(AskMirror(std::string(Mirror) + "?url=" + Encoded(Site), foreign)->response.status, 401u);
  EXPECT_TRUE(Queued().empty());
  // The same request from the relay's own page is carried out.
  EXPECT_EQ(AskNew(std::string(MirrorNew) + "/-gatherlatest?url=" + Encoded(Site),
                   {{"Host", "relay:52311"}, {"Referer", "http://relay:52311/status"}})
                ->response.Header("x-vlt-gather-mirror-status"),
            "1,0");
  // The check above drained the queue and found it empty, so this one entry comes from the request
  // with the matching Referer.
  EXPECT_EQ(Queued().size(), 1u);
}

// Here a refusal stays at status 200 and is told by the header alone: 7 for a missing parameter, 6
// for an unknown command. Command and parameter names are taken in any of the cases tried, unlike
// the mirror's "-VERSION".
TEST_F(GatherPlugInsTest, GathersAskedForByHandAreQueuedAsTheirCommandsSay) {
  const std::string encoded = Encoded(Site);
  struct Case {
    std::string command;
    std::uint32_t status;
    const char* code;
    const char* text;
    std::vector<std::string> queued;
  };
  // The rows share one gather state and run in this order. An empty url counts as a missing one,
  // and a missing url is reported even when a version is there. Giving useCRC turns the same 12
  // from "Integral: 12" into "CRC: 12". A version that is not a number ends as a 500 without a
  // status code and queues nothing.
  const Case cases[] = {
      {"-GatherLatest?URL=" + encoded, 200, "1,0", "Asked parent for latest version of site",
       {std::string(Site) + " (no expected version)"}},
      // The last url wins (the first site is pending already, so a second
      // gather of it would be refused by the gather state anyway).
      {"-gatherlatest?url=" + encoded + "&url=" + Encoded("http://parent/second"), 200, "1,0", "",
       {"http://parent/second (no expected version)"}},
      {"-gatherlatest?url=", 200, "7,0", "Must provide a \"url\" parameter.", {}},
      {"-gatherlatest", 200, "7,0", "Must provide a \"url\" parameter.", {}},
      {"-gatherversion?url=" + encoded, 200, "7,0", "Must provide a \"version\" parameter.", {}},
      {"-gatherversion?version=3", 200, "7,0", "Must provide a \"url\" parameter.", {}},
      {"-gatherversion?url=" + encoded + "&version=12", 200, "1,0", "Requested version 12 of site",
       {std::string(Site) + " (Integral: 12)"}},
      {"-gatherversion?url=" + encoded + "&version=12&useCRC=7", 200, "1,0", "", {std::string(Site) + " (CRC: 12)"}},
      {"-gatherversion?url=" + encoded + "&version=abc", 500, "", "Unhandled Exception", {}},
      {"-version", 200, "1,0", "VLTGatherMirrorNew version 11.0.7.61", {}},
      {"-nonsense", 200, "6,0", "invalid command", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto context = AskNew(std::string(MirrorNew) + "/" + c.command);
    EXPECT_EQ(context->response.status, c.status);
    EXPECT_EQ(context->response.Header("x-vlt-gather-mirror-status"), c.code);
    // An empty text is found in any body, so the rows with "" check only the status, the code and
    // the queue.
    EXPECT_NE(context->response.body.find(c.text), std::string::npos) << context->response.body;
    // Reading the queue also empties it, so the next row is compared with its own gathers alone.
    EXPECT_EQ(Queued(), c.queued);
  }
}

// The second URL holds characters that mean something in HTML. The page must show them escaped, as
// "b&lt;&amp;", while the queue must keep the raw "b<&", or the gather would go to a different
// site.
TEST_F(GatherPlugInsTest, GatherAllQueuesEverySiteOfTheMap) {
  map_->GetOrCreateID(MakeRef("http://parent/a"));
  map_->GetOrCreateID(MakeRef("http://parent/b<&"));
  const auto context = AskNew(std::string(MirrorNew) + "/-gatherall");
  EXPECT_EQ(context->response.Header("x-vlt-gather-mirror-status"), "1,0");
  EXPECT_NE(context->response.body.find("Starting gather of site \"http://parent/b&lt;&amp;\""), std::string::npos);
  EXPECT_EQ(Queued(), (std::vector<std::string>{"http://parent/a (no expected version)",
                                                "http://parent/b<& (no expected version)"}));
}

// One site is set up for each section, plus one that belongs in none. The page is first built
// directly, to look into its sections, and then asked for through the plug-in.
TEST_F(GatherPlugInsTest, TheStatusReportSortsSitesByTheirState) {
  Commit();
  // A site gathered before keeps its record through a failed gather.
  const std::uint32_t failed = map_->GetOrCreateID(MakeRef("http://parent/failed"));
  {
    // The braces end this lock before the calls below. A std::mutex cannot be taken twice by one
    // thread, so it must not be held across a call that may take it itself.
    std::lock_guard<std::mutex> hold(state_->Mutex());
    state_->FindOrAddSiteStatus(failed).Commit(3, ManyVersion(), ExpectedVersion(), GetMirrorSitesFolder());
  }
  state_->FailedSiteGather(failed, ExpectedVersion(), MakeRef("cut <transfer>"), nullptr);
  state_->QueueSiteGatherRequest(MakeRef("http://parent/pending&x"), ExpectedVersion(), 0, false, nullptr, nullptr);
  // This site has an ID but no status and no gather, so the report has nothing to say of it. The
  // search for "unknown" below relies on that word being nowhere else in the page.
  map_->GetOrCreateID(MakeRef("http://parent/unknown"));

  const std::string page = MakeGatherStatusReportPage(*state_, *map_);
  const std::size_t failedAt = page.find("<P><b>Failed:</b>");
  const std::size_t readyAt = page.find("<P><b>Ready:</b>");
  const std::size_t processAt = page.find("<P><b>In Process:</b>");
  // These are fatal because the three positions serve as the borders of the sections in the checks
  // that follow.
  ASSERT_LT(failedAt, readyAt);
  ASSERT_LT(readyAt, processAt);
  // True when the first match at or after `from` begins before `to`. A text that turns up only in
  // a later section therefore does not count.
  const auto within = [&](std::size_t from, std::size_t to, const std::string& text) {
    const std::size_t at = page.find(text, from);
    return at != std::string::npos && at < to;
  };
  EXPECT_TRUE(within(failedAt, readyAt, "Url: http://parent/failed\r\nError Message: "));
  EXPECT_TRUE(within(failedAt, readyAt, "cut &lt;transfer&gt;"));
  EXPECT_TRUE(within(readyAt, processAt, "\tVersion: 7\r\nUrl: " + std::string(Site)));
  // The last section has no heading after it, so it runs to the end of the page.
  EXPECT_TRUE(within(processAt, page.size(), "Url: http://parent/pending&amp;x\r\n"));
  EXPECT_EQ(page.find("unknown"), std::string::npos);
  EXPECT_TRUE(page.ends_with("</DIV></P>\r\n</BODY></HTML>\r\n"));

  // The command is accepted in capitals, and the page must be sent as HTML for a browser to show
  // it.
  const auto context = AskNew(std::string(MirrorNew) + "/-REPORT");
  EXPECT_EQ(context->response.Header("Content-Type"), "text/html");
  EXPECT_NE(context->response.body.find("<TITLE>Gather Status Report</TITLE>"), std::string::npos);
}

// Sites the relay does not know yet, asked for in each of the plug-ins'
// three ways by a caller that may write "X-Forwarded-For". Who asks is the
// connection's own peer: the header neither earns a caller the room kept
// for this machine and the computers registered through the relay, nor
// moves its new sites onto another requester's count.
class NewSiteAskers : public GatherPlugInsTest {
 protected:
  enum class Way { Mirror, GatherLatest, GatherVersion };
  // In the order of the enum, whose numbers 0 to 2 are used below to keep peers and site names of
  // the three ways apart.
  static constexpr Way Ways[] = {Way::Mirror, Way::GatherLatest, Way::GatherVersion};
  static constexpr const char* Registered = "10.0.0.9";

  void SetUp() override {
    GatherPlugInsTest::SetUp();
    // Set after the base SetUp, which makes the state. Registered is the one address this check
    // accepts; any other address except this machine's own is a stranger.
    state_->SetRegisteredComputerCheck(
        [](const IPAddress& address) { return address == IPAddress(MakeRef(Registered)); });
  }
  // Whether the site has an ID once `peer` asked for it.
  bool Ask(Way way, const std::string& url, const std::string& peer, const std::string& forwardedFor = "") {
    // The peer is handed over as part of the request itself, while forwardedFor travels only as a
    // header. That is what lets the two disagree.
    FakeRequest::Headers headers = {{"User-Agent", AgentUA}};
    if (!forwardedFor.empty()) headers.emplace_back("X-Forwarded-For", forwardedFor);
    std::string target;
    switch (way) {
      case Way::Mirror:
        target = std::string(Mirror) + "?url=" + Encoded(url);
        break;
      case Way::GatherLatest:
        target = std::string(MirrorNew) + "/-gatherlatest?url=" + Encoded(url);
        break;
      case Way::GatherVersion:
        target = std::string(MirrorNew) + "/-gatherversion?useCRC=1&version=5&url=" + Encoded(url);
        break;
    }
    RecordingContext context(FakeRequest{HTTPMethod::Get, target, std::move(headers), peer});
    if (way == Way::Mirror) {
      mirror_->ProcessRequest(context);
    } else {
      mirrorNew_->ProcessRequest(context);
    }
    // A 500 would leave the site without an ID too and so look like a refusal. Checking it here
    // keeps a broken request from passing as a site turned away.
    EXPECT_NE(context.response.status, 500u) << context.response.body << context.logged;
    // An ID of 0 means the map does not hold the site. The answer tells something only for a URL
    // not asked for before, which is why callers number their Junk names.
    return map_->GetID(MakeRef(url)) != 0;
  }
  static std::string Junk(const std::string& name) { return "http://parent:52311/cgi-bin/vxgather/junk" + name; }
};

TEST_F(NewSiteAskers, NamingThisMachineOrARegisteredComputerEarnsAStrangerNoKeptRoom) {
  // Strangers hold all they may: the map less the quarter kept, which is
  // room enough for every site asked for below.
  SetClient("_VLTGather_Mirror_MaxSiteIDs", "80");
  // With a limit of 80 a quarter, 20, is kept and 60 are left for strangers. Each of the 60 sites
  // comes from its own address, so the bound per requester plays no part and only the shared room
  // runs out.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(Ask(Way::Mirror, Junk(std::to_string(i)), "10.1.0." + std::to_string(i)));
  // The 61st stranger must fail before the table means anything: only then is a site taken below
  // proof of the kept room.
  ASSERT_FALSE(Ask(Way::Mirror, Junk("-more"), "10.2.0.1"));

  struct Case {
    const char* who;
    const char* peer;
    const char* forwardedFor;
    bool taken;
  };
  // The two rows that are taken add six sites over the three ways, which fits in the 20 places
  // kept.
  const Case cases[] = {
      {"a stranger naming 127.0.0.1", "10.2.0.1", "127.0.0.1", false},
      {"a stranger naming ::1", "10.2.0.1", "::1", false},
      {"a stranger naming a registered computer", "10.2.0.1", Registered, false},
      {"a stranger naming it behind another entry", "10.2.0.1", "127.0.0.1, 10.2.0.1", false},
      {"this machine, whatever it names", "127.0.0.1", "10.2.0.1", true},
      {"a registered computer, whatever it names", Registered, "10.2.0.1", true},
  };
  // Counts on over all rows and ways, giving 18 different names. A repeated name could already
  // have an ID and would then look taken.
  int n = 0;
  for (const Case& c : cases) {
    for (const Way way : Ways) {
      SCOPED_TRACE(std::string(c.who) + ", way " + std::to_string(static_cast<int>(way)));
      EXPECT_EQ(Ask(way, Junk("-named" + std::to_string(n++)), c.peer, c.forwardedFor), c.taken);
    }
  }
}

// The total limit is left alone here and only the bound of 3 new sites per requester is set, so a
// refusal comes from the peer's own count.
TEST_F(NewSiteAskers, NewSitesCountAgainstThePeersOwnBoundWhateverItNames) {
  SetClient("_VLTGather_Mirror_MaxNewSiteIDsPerRequester", "3");
  for (const Way way : Ways) {
    SCOPED_TRACE(static_cast<int>(way));
    // Part of both the peer addresses and the site names, so each way starts with peers that have
    // used nothing of their allowance.
    const std::string w = std::to_string(static_cast<int>(way));
    // A new name in every request is still the one peer.
    const std::string rotating = "10.3." + w + ".1";
    int taken = 0;
    for (int i = 0; i < 6; ++i) {
      // Six requests from one peer under six forwarded names. Counted by name all six would be
      // taken; counted by peer only the first three are.
      taken += Ask(way, Junk("-rotating" + w + "-" + std::to_string(i)), rotating, "10.4.0." + std::to_string(i));
    }
    EXPECT_EQ(taken, 3);
    EXPECT_TRUE(sink_->Has("critical", "within an hour - from " + rotating)) << "the bound names the peer";
    // A stranger naming this machine spends its own allowance, not this
    // machine's (asked for below).
    const std::string naming = "10.5." + w + ".1";
    for (int i = 0; i < 4; ++i) (void)Ask(way, Junk("-naming" + w + "-" + std::to_string(i)), naming, "127.0.0.1");
  }
  // This machine asks once in each way, exactly its allowance of 3. A single earlier site charged
  // to it would make the last of these fail.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Ask(Ways[i], Junk("-local" + std::to_string(i)), "127.0.0.1")) << i;
}

// Only the two git parameters are carried over from the query; "url" is left behind. One that the
// site already has keeps the site's value, so "dev" is not replaced by "main". An empty git_branch
// is passed over in favour of the next one, and the space in "a b" is written as "+". A customsite
// URL and an empty one come back unchanged.
TEST(RepositorySiteParameters, OnlyARepositorySiteTakesTheBranchAndTag) {
  struct Case {
    const char* site;
    const char* query;
    const char* expected;
  };
  const Case cases[] = {
      {"http://p:52311/cgi-bin/vxgather/repositorysite?x=1", "url=u&git_branch=main&git_tag_matching=release",
       "http://p:52311/cgi-bin/vxgather/repositorysite?x=1&git_branch=main&git_tag_matching=release"},
      {"http://p:52311/cgi-bin/vxgather/repositorysite?git_branch=dev", "git_branch=main&git_tag_matching=release",
       "http://p:52311/cgi-bin/vxgather/repositorysite?git_branch=dev&git_tag_matching=release"},
      {"http://p:52311/cgi-bin/vxgather/repositorysite?x=1", "git_branch=&git_branch=a b",
       "http://p:52311/cgi-bin/vxgather/repositorysite?x=1&git_branch=a+b"},
      {"http://p:52311/cgi-bin/vxgather/customsite?x=1", "git_branch=main",
       "http://p:52311/cgi-bin/vxgather/customsite?x=1"},
      {"", "git_branch=main", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site);
    // The view points into the temporary result, so it is copied into a string within the same
    // expression, while that result still lives.
    EXPECT_EQ(std::string(AsStringView(AddRepositorySiteParameters(MakeRef(c.site), MakeRef(c.query)).Ref())),
              c.expected);
  }
}

}  // namespace

}  // namespace gather_plug_ins_test

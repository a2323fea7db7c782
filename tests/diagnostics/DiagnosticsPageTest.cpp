/*
 * Checks the text that the diagnostics builders return by searching it for exact fragments, so the
 * order and adjacency of rows count as well as their presence. The fixture supplies what a page is
 * built from: a storage directory, a relay settings file, client settings in the store and
 * in-memory managers and counters. The tests that need settings write them first and then build a
 * page or a section from them. The later tests need no fixture and feed literal input to the
 * percentage, short page, content security policy and proxy helpers.
 */
#include "diagnostics/DiagnosticsPage.h"
#include "diagnostics/RelayDiagnosticsPlugIn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "forwarding/reports/PostResultsConfiguration.h"
#include "forwarding/uploads/PostFileOptionsManager.h"
#include "gather/GatherOptions.h"
#include "gather/URLToGatherIDMap.h"
#include "platform/files/BufferDirCounter.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/net/OpenFileLimit.h"
#include "settings/ConfigRoot.h"
#include "settings/SettingsStore.h"

namespace diagnostics_page_test {

// A relay root with storage, the relay's objects the page reads, and
// settings written as an administrator's tool writes them.
class DiagnosticsPageTest : public ConfigRoot {
 protected:
  // The order matters. The storage path must be set before WriteRelayConfig puts it into the file,
  // and the inbox directory is created before the URL map is given its location.
  void SetUp() override {
    ConfigRoot::SetUp();
    storage_ = root_.Path() + "/storage";
    std::filesystem::create_directories(storage_ + "/inbox");
    WriteRelayConfig("");
    gather_ = std::make_unique<GatherOptionsManager>();
    uploads_ = std::make_unique<PostFileOptionsManager>();
    urls_ = std::make_unique<URLToGatherIDMap>(FileLocation(MakeRef(storage_ + "/inbox")));
    SetHTTPServerConfigurationDefaults(server_);
  }

  // The storage path and raw server settings (scope 1) in the relay's file.
  void WriteRelayConfig(const std::string& more) {
    // The whole file is replaced on each call, so the storage path is repeated and earlier extra
    // text is lost. Text in more that does not open with a section header of its own lands in
    // GlobalOptions.
    Write(RelayConfig, "[Software\\Veltro\\Keystone Server\\GlobalOptions]\nStoragePath = " + storage_ + "\n" + more);
    ResetConfigFilesForTesting();
  }
  // The last argument is the same for each write, yet a later write of a name has to replace the
  // earlier one: the tests that loop over values set one name again and again. A failed assertion
  // here returns from this helper and not from the calling test.
  void SetClient(const std::string& name, const std::string& value) {
    ASSERT_TRUE(GetSettingStore().SetValue(MakeRef("Client"), MakeRef(name), MakeRef(value), 1736080496000000LL));
  }
  std::string Page() {
    const DiagnosticsPageSources sources{*gather_, *uploads_, server_, *urls_, forwarding_, fastQueries_,
                                         MakeRef("11.0.4.60")};
    // The text is copied into a std::string within this statement, because the built page is a
    // temporary that is gone when the statement ends.
    return std::string(AsStringView(BuildDiagnosticsPage(sources).Ref()));
  }

  std::string storage_;
  std::unique_ptr<GatherOptionsManager> gather_;
  std::unique_ptr<PostFileOptionsManager> uploads_;
  std::unique_ptr<URLToGatherIDMap> urls_;
  HTTPServerConfiguration server_;
  BufferDirCounter forwarding_;
  BufferDirCounter fastQueries_;
};

// Inserts the value as it is, so callers pass it in the escaped form that the page should show.
// Joining two results demands that the rows follow each other with nothing between them.
std::string Li(const std::string& name, const std::string& value) { return "<li>" + name + ": " + value + "</li>"; }

// Settings whose values hold markup or quotes must come out escaped, and plain numbers unchanged.
// Rows for names that are not set here, such as _VLTRelay_Query_MemoryLimit with 100, show the
// value used without a setting.
TEST_F(DiagnosticsPageTest, PageShowsSettingsConvertedAndEscaped) {
  SetClient("_VLTClient_Relay_NameOverride", "<b>x&y\"</b>");
  SetClient("_VLTRelay_PostResults_ParentRelayURL", "http://p\"arent:52311");
  SetClient("_VLTGather_Download_CacheLimitMB", "1024");
  SetClient("_VLTRelay_PostFile_ThrottleKBPS", "8");
  SetClient("_VLTGather_Download_RetryMinutes", "7");
  SetClient("_VLTRelay_Query_ResultsMemoryLimit", "250");
  // The b address is registered before the a address, while the expected select element lists a
  // first. The options therefore have to be sorted and not shown in order of registration.
  ASSERT_NE(urls_->GetOrCreateID(MakeRef("http://b.example:52311/cgi-bin/a&b")), 0u);
  ASSERT_NE(urls_->GetOrCreateID(MakeRef("http://a.example:52311/cgi-bin/<site>")), 0u);

  const std::string page = Page();
  // Neighbouring literals without a comma form one snippet, so a comma added or lost changes what
  // has to be contiguous in the page.
  const std::string snippets[] = {
      "<HTML><HEAD><TITLE>Relay Diagnostics</TITLE><LINK rel=\"stylesheet\" type=\"text/css\" "
      "href=\"../../Diagnostics/RelayDiagnostics.css\" />",
      "<BODY><div class=\"titletext\">Relay Diagnostics</div><div class=\"versioninfo\">(Version: 11.0.4.60)</div>"
      "<div class=\"settingsection\" id=\"RelayControlSettingsSection\"><div class=\"settingsectioncontrol\"><div "
      "class=\"togglecontrol\" onclick=\"toggle_visibility('RelayControlSettingsSection')\">+ Relay Control "
      "Settings</div></div><div class=\"settingsectionbody\" style=\"display: none\"><ul>" +
          Li("_VLTClient_Relay_NameOverride", "&lt;b&gt;x&amp;y&quot;&lt;/b&gt;"),
      Li("_VLTRelay_PostResults_ParentRelayURL", "http://p&quot;arent:52311"),
      Li("_VLTGather_Download_CacheLimitMB", "1024"),
      Li("_VLTGather_Download_RetryMinutes", "7"),
      Li("_VLTRelay_PostFile_ThrottleKBPS", "8"),
      Li("_VLTRelay_UploadManager_ChunkSize", "not applicable on root server") +
          Li("_VLTRelay_UploadManager_ThrottleKBPS", "not applicable on root server"),
      Li("_VLTRelay_Query_MemoryLimit", "100") + Li("_VLTRelay_Query_ResultsMemoryLimit", "250") +
          Li("_VLTRelay_Query_RemovalTask", "10") + "</ul></div></div><hr><div class=\"sectiontitle\">Relay Status "
                                                    "Information</div><br>",
      "<ul>Keystone Server\\GatherService Settings:" + Li("ConnectivityTestResult", "0"),
      "</ul><ul>VLT Client Settings:" + Li("_VLTGather_ConnectivityTest_SuccessInterval", "10"),
      "<ul>Keystone Server\\PostResults Settings:" + Li("BufferDirectoryMaxCount", "10000"),
      "<select NAME=\"url\"><option>http://a.example:52311/cgi-bin/&lt;site&gt;</option><option>http://"
      "b.example:52311/cgi-bin/a&amp;b</option></select>",
      "<a href=\"../../rd-proxy?RequestUrl=cgi-bin/zodudiveve/VLTMirrorRequest.exe/-textreport\">Download Status "
      "Text Page</a>",
      "<BUTTON onClick=\"queryChannelEmptyQueues()\">Empty Query Queues</BUTTON><br><br><hr><div "
      "class=\"sectiontitle\">Site Gathering Information</div>",
      "</FORM><hr></BODY></HTML>",
  };
  for (const std::string& snippet : snippets) {
    EXPECT_NE(page.find(snippet), std::string::npos) << snippet;
  }
  // Finding the escaped name does not rule out a raw copy elsewhere in the page, so the raw form
  // is searched for separately.
  EXPECT_EQ(page.find("<b>x"), std::string::npos);
}

// The first and last rows vary. The four throttle rows lead the list when dynamic throttling is
// on, otherwise the host name does, and the ForceTLS row closes the list when that setting is 1.
// The markup in front of the first row and behind the last is part of the search, so an extra row
// at either end fails the test.
TEST_F(DiagnosticsPageTest, HTTPServerSectionRowsThatDependOnTheConfiguration) {
  struct Case {
    const char* label;
    bool dynamic;
    const char* forceTLS;
    std::string begins;
    std::string ends;
  };
  const std::string head = "style=\"display: none\"><ul>";
  const Case cases[] = {
      {"plain", false, "0", head + "<li>_VLTRelay_HTTPServer_HostName: ",
       Li("_VLTRelay_HTTPServer_WriteMiniDumps", "0") + "</ul>"},
      {"dynamic throttle", true, "0",
       head + Li("_VLTRelay_HTTPServer_DynamicThrottleEnabled", "1") +
           Li("_VLTRelay_HTTPServer_DynamicThrottleMaxKBPS", "900") +
           Li("_VLTRelay_HTTPServer_DynamicThrottleMinKBPS", "30") +
           Li("_VLTRelay_HTTPServer_DynamicThrottlePercentage", "25.0"),
       Li("_VLTRelay_HTTPServer_WriteMiniDumps", "0") + "</ul>"},
      {"forced TLS", false, "1", head + "<li>_VLTRelay_HTTPServer_HostName: ",
       Li("_VLTRelay_HTTPServer_WriteMiniDumps", "0") + Li("_VLTServer_HTTPServer_ForceTLS", "1") + "</ul>"},
  };
  for (const Case& c : cases) {
    // ForceTLS is read from the client settings and not from the configuration object. It is
    // written for each case, 0 included, so that no case depends on what an earlier one stored.
    SetClient("_VLTServer_HTTPServer_ForceTLS", c.forceTLS);
    HTTPServerConfiguration configuration;
    SetHTTPServerConfigurationDefaults(configuration);
    configuration.HostName = CopiedUString<UTF8>(MakeRef("relay<1>"));
    configuration.DynamicThrottleEnabled = c.dynamic;
    configuration.DynamicThrottleMaxKBPS = 900;
    configuration.DynamicThrottleMinKBPS = 30;
    // Held as a fraction and shown as a percentage: 0.25 becomes 25.0.
    configuration.DynamicThrottlePercentage = 0.25;
    const std::string section = HTTPServerSettingsSection(configuration);
    EXPECT_NE(section.find(c.begins), std::string::npos) << c.label << "\n" << section;
    EXPECT_NE(section.find(c.ends + "</div></div>"), std::string::npos) << c.label << "\n" << section;
    EXPECT_NE(section.find(Li("_VLTRelay_HTTPServer_HostName", "relay&lt;1&gt;")), std::string::npos) << c.label;
  }
}

TEST_F(DiagnosticsPageTest, ForceRefreshForAllComputersOnlyWithExpensiveBroadcast) {
  // The two texts differ just in the disabled attribute before the closing bracket, so a button
  // matches one of them and not the other.
  const std::string enabled =
      "VALUE=\"ForceRefresh\" onClick=\"disableAllComputerFields(this.form)\">Force Refresh<br>";
  const std::string disabled =
      "VALUE=\"ForceRefresh\" onClick=\"disableAllComputerFields(this.form)\" disabled>Force Refresh<br>";
  // The value 2 shows that the setting is not read as zero or nonzero: 1 enables the button, and 2
  // leaves it disabled just as 0 does.
  for (const auto& [value, on] : {std::pair{"1", true}, std::pair{"0", false}, std::pair{"2", false}}) {
    SetClient("_VLTRelay_Notify_AllowExpensiveBroadcast", value);
    const std::string section = ClientRegisterSection();
    // Both forms are checked, so a button that is missing altogether fails too and does not pass
    // as disabled.
    EXPECT_EQ(section.find(enabled) != std::string::npos, on) << value;
    EXPECT_EQ(section.find(disabled) != std::string::npos, !on) << value;
    // The single-computer form's button is always enabled.
    EXPECT_NE(section.find("onClick=\"disableSingleComputerFields(this.form)\">Force Refresh<br>"), std::string::npos);
  }
}

// The two limits compare differently. Reaching the file count is enough for a warning, while the
// size has to be exceeded: 3 files of 1 byte warn, 2 files of 50 bytes make exactly 100 and do
// not, and 1 file of 101 bytes does.
TEST_F(DiagnosticsPageTest, OverloadWarningFollowsTheBufferLimits) {
  const std::string warning = "<div class=\"warning\">Warning! The Ingestor buffer directory is overloaded";
  struct Case {
    const char* label;
    int files;
    int bytesEach;
    bool warned;
  };
  // Limits: 3 files, 100 bytes.
  const Case cases[] = {
      {"below both", 2, 10, false},
      {"exactly the count", 3, 1, true},
      {"exactly the size", 2, 50, false},
      {"one byte over the size", 1, 101, true},
  };
  WriteRelayConfig(
      "[Software\\Veltro\\Keystone Server\\PostResults]\nBufferDirectoryMaxCount = 3\nBufferDirectoryMaxSize = 100\n");
  for (const Case& c : cases) {
    PostResultsConfiguration configuration;
    // The directory is taken from the configuration, so the files are written to the place whose
    // content the section reports.
    const std::string directory(AsStringView(configuration.GetForwardingBufferDirectory().Text().Ref()));
    // Files of the previous case must go. The second case leaves f0 to f2, and the third writes
    // just f0 and f1, so a leftover f2 would bring the count to 3 and raise a warning that is not
    // expected.
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    for (int i = 0; i < c.files; ++i) {
      testsupport::WriteFileBytes(directory + "/f" + std::to_string(i), std::string(c.bytesEach, 'x'));
    }
    // A new counter for each case carries nothing over from the directory's earlier content.
    BufferDirCounter counter;
    const std::string section = RelayStatusSection(configuration, counter, 1024);
    EXPECT_EQ(section.find(warning) != std::string::npos, c.warned) << c.label << "\n" << section;
    // The count is shown against the configured limit, with or without a warning; two files give (
    // 2 / 3 Files ).
    const std::string counts = "( " + std::to_string(c.files) + " / 3 Files )";
    EXPECT_NE(section.find(counts), std::string::npos) << c.label << "\n" << section;
    EXPECT_NE(section.find("Max Open File Limit:</div><div class=\"forminput\">1024 Files </div>"),
              std::string::npos);
  }
}

// The connection bounds in force, and where one runs below its setting,
// what it was lowered from and why: the open file limit, or one client's
// quarter of the connections (MaxConnectionsPerClient 1024 runs as 512
// beside the default MaxConnections 2048).
TEST_F(DiagnosticsPageTest, TheConnectionBoundsInForceAreShown) {
  const auto line = [](const std::string& label, const std::string& value) {
    return "<div class=\"formlabel\">" + label + "</div><div class=\"forminput\">" + value + "</div>";
  };
  // In order: the connections, the connections per client and the tunnel streams. The transfers
  // have no member here and start from the built-in 512.
  const ConnectionBounds defaults{2048, 1024, 1024};
  // Ends with the bracket that the expected texts below open before "lowered from".
  const std::string quarter = ": one client address holds at most a quarter of the connections)";
  struct Case {
    const char* name;
    ConnectionBounds configured;
    OpenFileLimit limit;
    std::string connections;
    std::string perClient;
    std::string streams;
    std::string transfers;
  } cases[] = {
      {"raised", defaults, {1024, 8192}, "2048", "512 (lowered from MaxConnectionsPerClient 1024" + quarter, "1024",
       "512"},
      {"lowered", defaults, {1024, 1024}, "357 (lowered from MaxConnections 2048 for the open file limit)",
       "90 (lowered from MaxConnectionsPerClient 1024" + quarter,
       "178 (lowered from the built-in 1024 for the open file limit)",
       "89 (lowered from the built-in 512 for the open file limit)"},
      {"a part within the quarter", {2048, 100, 1024}, {1024, 8192}, "2048", "100", "1024", "512"},
  };
  PostResultsConfiguration configuration;
  BufferDirCounter counter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string section =
        RelayStatusSection(configuration, counter, 1024, SizeConnections(c.configured, c.limit));
    EXPECT_NE(section.find(line("Max Connections:", c.connections)), std::string::npos) << section;
    EXPECT_NE(section.find(line("Max Connections Per Client:", c.perClient)), std::string::npos) << section;
    EXPECT_NE(section.find(line("Max DMZ Tunnel Streams:", c.streams)), std::string::npos) << section;
    EXPECT_NE(section.find(line("Max Transfers To The Parent:", c.transfers)), std::string::npos) << section;
  }
  // The bounds are an optional last argument, and the section must also work without them.
  EXPECT_EQ(RelayStatusSection(configuration, counter, 1024).find("Max Connections:"), std::string::npos)
      << "no bounds sized, no lines";
}

// The setting counts units of 1048576 bytes, so 5000 gives 5242880000, which is more than 32 bits
// hold. Arithmetic in 32 bits would wrap to 947912704.
TEST_F(DiagnosticsPageTest, QueryLimitsAreComputedInSixtyFourBits) {
  SetClient("_VLTRelay_Query_MemoryLimit", "5000");
  PostResultsConfiguration configuration;
  BufferDirCounter counter;
  const std::string section = RelayStatusSection(configuration, counter, 0);
  EXPECT_NE(section.find("( 0 / 5242880000 Bytes )"), std::string::npos) << section;
}

TEST(DiagnosticsPercentTest, SharesWithTwoDecimals) {
  struct Case {
    double part;
    double whole;
    const char* text;
  };
  // At most two decimals are kept, rounded, and at least one is shown: 25.0, 33.33, 66.67. A whole
  // of zero is not an error but gives a text of its own, NaN for 0/0 and +infinity for 1/0.
  const Case cases[] = {{1, 4, "25.0"}, {1, 3, "33.33"}, {2, 3, "66.67"}, {0, 0, "NaN"}, {1, 0, "+infinity"}};
  for (const Case& c : cases) {
    EXPECT_EQ(DiagnosticsPercent(c.part, c.whole), c.text) << c.part << "/" << c.whole;
  }
}

// The login value stands inside a quoted attribute, so a raw quote would end it early; plus and
// slash stay as they are. The failure page is the escaped message alone, with no markup around it.
TEST(DiagnosticsShortPagesTest, OutsideTextIsEscapedEverywhere) {
  const std::string login(AsStringView(BuildLoginPage(MakeRef("ab+/\"><script>")).Ref()));
  EXPECT_NE(login.find("<form action=\"/rd\" method=\"POST\">"), std::string::npos);
  EXPECT_NE(login.find("name=\"rnd\" value=\"ab+/&quot;&gt;&lt;script&gt;\" />"), std::string::npos) << login;
  EXPECT_EQ(AsStringView(FailurePage(MakeRef("Parameter \"<img src=x>\" not found.")).Ref()),
            "Parameter &quot;&lt;img src=x&gt;&quot; not found.");
  // With a start position of 0, rfind can match just at the beginning, which makes this a prefix
  // test. The tabs between the tags belong to the expected text.
  EXPECT_EQ(std::string(AsStringView(NotEnabledPage().Ref())).rfind("<html>\t<head><title>RelayDiagnostics page is not "
                                                                     "enabled</title></head>\t<body>",
                                                                     0),
            0u);
}

// The pages' policy lets in the relay's own style sheet and script and, by
// hash, exactly the inline handlers and styles the page itself holds.
TEST(DiagnosticsPolicyTest, OnlyThePagesOwnFilesAndInlineAttributesAreAllowed) {
  // These directives are the same for any page; just the script and style sources in front of them
  // vary.
  const std::string tail = "; connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'self'";
  const std::string f = "'sha256-p9sBP6aO6RSpWgLQiYneaP+e/kCSKdjL+Sr1m0MPRrw='";     // f('a')
  const std::string g = "'sha256-gBZKlvfyWdqf8cJ1x6MKAOHl27HmiQIi1PwYDAVwEDM='";     // g(this.form)
  const std::string none = "'sha256-ZdHxw9eWtnxUb3mk6tBS+gIiVUPE3pGM470keHPDFlE='";  // display: none
  struct Case {
    const char* page;
    std::string policy;
  };
  // The 'unsafe-hashes' keyword is what lets a browser apply hashes to inline attributes, and it
  // is expected just in the directive that has a hash. The same handler under onclick and onClick
  // yields one hash. The word onclick as the value of VALUE is not a handler. Browsers hash an
  // attribute after decoding its character references, so a hash of the raw text f(&quot;a&quot;)
  // would not match.
  const Case cases[] = {
      {"<html><body>plain</body></html>", "default-src 'none'; script-src 'self'; style-src 'self'" + tail},
      {"<div onclick=\"f('a')\"><a onClick=\"f('a')\" href=\"x\">", "default-src 'none'; script-src 'self' 'unsafe-hashes' " + f +
                                                              "; style-src 'self'" + tail},
      {"<div style=\"display: none\"><INPUT onClick=\"g(this.form)\" VALUE=\"onclick\">",
       "default-src 'none'; script-src 'self' 'unsafe-hashes' " + g + "; style-src 'self' 'unsafe-hashes' " + none +
           tail},
      // Escaped text and values with character references allow nothing.
      {"<p>onclick=&quot;f('a')&quot; <b title=\"a\">x</b><i onclick=\"f(&quot;a&quot;)\">",
       "default-src 'none'; script-src 'self'; style-src 'self'" + tail},
  };
  for (const Case& c : cases) EXPECT_EQ(DiagnosticsContentSecurityPolicy(c.page), c.policy) << c.page;
}

// Runs the policy over the real page, so a handler added to the page is covered without a change
// here. The count below takes the raw attribute text, so a handler written with character
// references would be counted but get no hash.
TEST_F(DiagnosticsPageTest, ThePagesPolicyAllowsItsOwnInlineAttributes) {
  const std::string page = Page();
  const std::string policy = DiagnosticsContentSecurityPolicy(page);
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-hashes' 'sha256-ZdHxw9eWtnxUb3mk6tBS+gIiVUPE3pGM470keHPDFlE=';"),
            std::string::npos)
      << policy;
  // One hash per distinct handler text the page holds.
  std::set<std::string> handlers;
  // The search is case-sensitive and both spellings have to be collected, hence two loops into one
  // set. The 9 is the length of onclick=" with its quote, so the text runs from there to the next
  // quote.
  for (std::size_t at = page.find("onclick=\""); at != std::string::npos; at = page.find("onclick=\"", at + 1)) {
    handlers.insert(page.substr(at + 9, page.find('"', at + 9) - at - 9));
  }
  for (std::size_t at = page.find("onClick=\""); at != std::string::npos; at = page.find("onClick=\"", at + 1)) {
    handlers.insert(page.substr(at + 9, page.find('"', at + 9) - at - 9));
  }
  // Without this, a scan that found no handlers would agree with a policy that has no hashes.
  ASSERT_GT(handlers.size(), 10u);
  // Cut before the style directive, whose own hash would otherwise be counted as a script.
  const std::string scripts = policy.substr(0, policy.find("; style-src"));
  std::size_t hashes = 0;
  for (std::size_t at = scripts.find("'sha256-"); at != std::string::npos; at = scripts.find("'sha256-", at + 1)) ++hashes;
  EXPECT_EQ(hashes, handlers.size()) << policy;
}

TEST(DiagnosticsProxyTest, SendsToAnAddressTheServerListensOn) {
  struct Case {
    const char* bindList;
    const char* host;
  };
  const Case cases[] = {
      {"", "localhost"},
      {"0.0.0.0", "localhost"},
      {"127.0.0.2;::", "localhost"},
      {"127.0.0.2", "127.0.0.2"},
      {"bogus;127.0.0.2", "127.0.0.2"},
      {"::ffff:127.0.0.2", "127.0.0.2"},
      {"10.0.0.5;127.0.0.1", "127.0.0.1"},
      {"10.0.0.5;127.0.0.3", "10.0.0.5"},
      {"2001:db8::5;::1", "[::1]"},
      {"fe80::1%2", "[fe80::1%252]"},
  };
  for (const Case& c : cases) {
    HTTPServerConfiguration configuration;
    configuration.BindAddressList = CopiedUString<UTF8>(MakeRef(c.bindList));
    EXPECT_EQ(DiagnosticsProxyHost(configuration), c.host) << c.bindList;
  }
}

// The proxy's request to the relay's own port carries what describes the
// caller's wishes, never what identifies the caller, frames a body or
// speaks for a hop; nor a client address the relay would believe (a
// request a DMZ relay passes inward names its client that way).
TEST(DiagnosticsProxyTest, LeavesBehindTheHeadersThatMustNotPassOn) {
  // The mixed spellings show that case is ignored. The last entry shows that the whole name is
  // compared and not a prefix: a trailing 2 makes it a different header that passes on.
  const std::pair<const char*, bool> cases[] = {
      {"Cookie", true},
      {"authorization", true},
      {"Proxy-Authorization", true},
      {"Host", true},
      {"Content-Length", true},
      {"Transfer-Encoding", true},
      {"CONNECTION", true},
      {"Upgrade", true},
      {"X-Forwarded-For", true},
      {"x-vlt-dmz-address", true},
      {"X-VLT-DMZ-Address", true},
      {"Accept", false},
      {"Accept-Language", false},
      {"User-Agent", false},
      {"If-Modified-Since", false},
      {"x-vlt-dmz-address2", false},
  };
  for (const auto& [name, dropped] : cases) EXPECT_EQ(DiagnosticsProxyDropsHeader(MakeRef(name)), dropped) << name;
}

}  // namespace diagnostics_page_test

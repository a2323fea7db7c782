#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "downloads/upstream/DownloadPluginManager.h"
#include "support/TestSupport.h"

namespace {

class RecordedOutcomes : public DownloadPluginOutcomes {
 public:
  void PluginDownloadSucceeded(const DownloadRequestTarget& target) override { Add("ok " + URL(target)); }
  void PluginDownloadFailed(const DownloadRequestTarget& target, const DownloadError& error) override {
    Add("failed " + URL(target) + ": " + std::string(AsStringView(error.Message())));
  }
  void PluginDownloadInterrupted(const DownloadRequestTarget& target) override { Add("interrupted " + URL(target)); }
  std::vector<std::string> lines;

 private:
  static std::string URL(const DownloadRequestTarget& t) { return std::string(AsStringView(t.URL()->Ref())); }
  void Add(std::string line) { lines.push_back(std::move(line)); }
};

std::int64_t fakeNow = 0;
std::int64_t FakeClock() { return fakeNow; }

DownloadRequestTarget Target(const std::string& url, std::uint32_t index = 0) {
  return DownloadRequestTarget(1, index, MakeRef(url), std::nullopt, 10);
}

class DownloadPluginTest : public ::testing::Test {
 protected:
  DownloadPluginTest() { ::mkdir(Inbox().c_str(), 0700); }
  std::string Inbox() const { return scratch_ / "inbox"; }
  std::string Database() const { return scratch_ / "DownloadPlugins.db"; }
  std::unique_ptr<DownloadPluginManager> Manager() {
    return std::make_unique<DownloadPluginManager>(FileLocation(MakeRef(Database())), FileLocation(MakeRef(Inbox())),
                                                   outcomes_, &FakeClock);
  }
  // A plug-in program: `body` runs with $batch, $ids (the download ids) and
  // $inbox set from the argument file.
  std::string Program(const std::string& name, const std::string& body, mode_t mode = 0700) {
    const std::string path = scratch_ / name;
    std::ofstream(path) << "#!/bin/sh\n"
                        << "exec >/dev/null 2>&1\n"
                        << "arg=\"${1#--downloads=}\"\n"
                        << "[ $# -eq 1 ] || exit 3\n"
                        << "batch=$(sed -e 's/^{\"id\":\\([0-9]*\\).*/\\1/' \"$arg\")\n"
                        << "ids=$(grep -o '{\"id\":[0-9]*,\"file\"' \"$arg\" | sed 's/[^0-9]//g')\n"
                        << "inbox='" << Inbox() << "'\n"
                        << "report() { out=''; for i in $ids; do "
                        << "out=\"$out${out:+,}{\\\"id\\\":$i,\\\"success\\\":$1,\\\"error\\\":$2}\"; done; "
                        << "printf '{\"message\":\"status\",\"id\":%s,\"status\":[%s]}' \"$batch\" \"$out\" "
                        << "> \"$inbox/.t$batch\"; mv \"$inbox/.t$batch\" \"$inbox/plugin_$batch\"; }\n"
                        << body << "\n";
    ::chmod(path.c_str(), mode);
    return path;
  }
  void WriteMessage(const std::string& name, const std::string& text) { std::ofstream(Inbox() + "/" + name) << text; }
  // Runs inbox passes until `done` holds; generous deadline.
  bool PassUntil(DownloadPluginManager& manager, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      manager.RunInboxPass();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  testsupport::ScratchDirectory scratch_;
  RecordedOutcomes outcomes_;
};

TEST_F(DownloadPluginTest, SchemaIsCreatedAndForeignVersionsAreRefused) {
  {
    auto manager = Manager();
    EXPECT_FALSE(manager->HasPluginForURL(MakeRef("ftp://h/f")));
  }
  struct Case {
    const char* version;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{{"1", nullptr},
                                         {"2", "Invalid download plugin SQLite database version"},
                                         {"-1", "SQLite integer value out of range"}}) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Database().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, (std::string("update DBINFO set Version = ") + c.version).c_str(), nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    if (!c.message) {
      EXPECT_NO_THROW(Manager());
      continue;
    }
    try {
      Manager();
      ADD_FAILURE() << c.version;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(DownloadPluginTest, RegistrationIsPerExactSchemeAndOnlyForSafePrograms) {
  auto manager = Manager();
  const std::string first = Program("first", "exit 0");
  const std::string second = Program("second", "exit 0");
  manager->AddPlugin(MakeRef("ftp"), FileLocation(MakeRef(first)));
  manager->AddPlugin(MakeRef("ftp"), FileLocation(MakeRef(second)));
  EXPECT_EQ(AsStringView(manager->GetPluginForURL(MakeRef("ftp://h/f"))->Text().Ref()), second);
  EXPECT_FALSE(manager->HasPluginForURL(MakeRef("FTP://h/f"))) << "schemes match exactly";
  EXPECT_FALSE(manager->HasPluginForURL(MakeRef("no-scheme")));

  const std::string writable = Program("writable", "exit 0", 0772);
  ::chmod(writable.c_str(), 0772);
  for (const std::string& refused : {std::string("relative/program"), writable, scratch_.Path(),
                                     scratch_ / "missing"}) {
    EXPECT_THROW(manager->AddPlugin(MakeRef("bad"), FileLocation(MakeRef(refused))), DownloadPluginException)
        << refused;
  }
  EXPECT_FALSE(manager->HasPluginForURL(MakeRef("bad://h/f")));

  // The same through inbox messages; null members make a message malformed.
  WriteMessage("plugin_add", "{\"message\":\"add\",\"protocol\":\"gopher\",\"location\":\"" + first + "\"}");
  WriteMessage("plugin_bad", "{\"message\":\"add\",\"protocol\":\"evil\",\"location\":\"" + writable + "\"}");
  WriteMessage("plugin_null", "{\"message\":\"add\",\"protocol\":null,\"location\":\"" + first + "\"}");
  WriteMessage("plugin_hello", "{\"message\":\"hello\"}");
  WriteMessage("plugin_text", "not json");
  WriteMessage("other", "{\"message\":\"remove\",\"protocol\":\"ftp\"}");
  manager->RunInboxPass();
  EXPECT_TRUE(manager->HasPluginForURL(MakeRef("gopher://h/f")));
  EXPECT_FALSE(manager->HasPluginForURL(MakeRef("evil://h/f"))) << "a program others may write is refused";
  EXPECT_TRUE(manager->HasPluginForURL(MakeRef("ftp://h/f"))) << "only plugin_* files are read";
  EXPECT_EQ(::access((Inbox() + "/plugin_text").c_str(), F_OK), -1) << "read or not, every message is deleted";
  EXPECT_EQ(::access((Inbox() + "/other").c_str(), F_OK), 0);
}

TEST(DownloadPluginCommandLineTest, TokensQuotesAndEscapes) {
  struct Case {
    std::string arguments;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a  \"b c\"  d\\\"e", {"p", "a", "b c", "d\"e"}},
      {" \t  ", {"p"}},
      {"a\\b", {"p", "a\\b"}},
      {"--downloads=\"/tmp/with space/x\"", {"p", "--downloads=/tmp/with space/x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitPluginCommandLine("p", c.arguments), c.expected) << c.arguments;
}

TEST_F(DownloadPluginTest, BatchesPerSchemeWithConsecutiveIdsAndDeletedPluginsFail) {
  auto manager = Manager();
  const std::string program = Program("ok", "report true null");
  manager->AddPlugin(MakeRef("b"), FileLocation(MakeRef(program)));
  manager->AddPlugin(MakeRef("a"), FileLocation(MakeRef(program)));
  manager->AddPlugin(MakeRef("c"), FileLocation(MakeRef(program)));
  manager->AddDownloadToBatch(Target("b://h/1"), FileLocation(MakeRef(scratch_ / "1")));
  manager->AddDownloadToBatch(Target("a://h/2"), FileLocation(MakeRef(scratch_ / "2")));
  manager->AddDownloadToBatch(Target("c://h/3"), FileLocation(MakeRef(scratch_ / "3")));
  manager->RemovePlugin(MakeRef("c"));
  const std::int64_t first = manager->NextBatchID();
  manager->StartPluginsForBatch();
  EXPECT_EQ(manager->NextBatchID(), first + 3) << "every pending batch takes an id";
  EXPECT_EQ(manager->RunningBatchCount(), 2u);
  EXPECT_EQ(outcomes_.lines, std::vector<std::string>{"failed c://h/3: The download plugin has been deleted."});
  ASSERT_TRUE(PassUntil(*manager, [&] { return manager->RunningBatchCount() == 0; }));
  EXPECT_EQ(outcomes_.lines.size(), 3u);
  EXPECT_NE(std::find(outcomes_.lines.begin(), outcomes_.lines.end(), "ok a://h/2"), outcomes_.lines.end());
  EXPECT_NE(std::find(outcomes_.lines.begin(), outcomes_.lines.end(), "ok b://h/1"), outcomes_.lines.end());
}

TEST_F(DownloadPluginTest, MisbehavingPluginsFailOnlyTheirOwnDownloads) {
  struct Case {
    const char* name;
    std::string body;
    mode_t mode;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"good", "report true null", 0700, "ok"},
      {"failing", "report false null", 0700, "failed: No error specified"},
      {"crash", "kill -SEGV $$", 0700, "failed: The download plugin exited unexpectedly"},
      {"silent", "exit 0", 0700, "failed: The download plugin exited unexpectedly"},
      {"garbage", "printf 'garbage{' > \"$inbox/plugin_$batch\"", 0700,
       "failed: The download plugin exited unexpectedly"},
      {"foreign", "printf '{\"message\":\"status\",\"id\":%s,\"status\":[{\"id\":999,\"success\":true,\"error\":null}]}' "
                  "$batch > \"$inbox/plugin_$batch\"",
       0700, "failed: The download plugin exited unexpectedly"},
      {"noexec", "exit 0", 0600, "failed: Failed to launch download plugin: Permission denied"},
  };
  auto manager = Manager();
  for (const Case& c : cases) {
    manager->AddPlugin(MakeRef(c.name), FileLocation(MakeRef(Program(c.name, c.body, c.mode))));
    manager->AddDownloadToBatch(Target(std::string(c.name) + "://h/f"), FileLocation(MakeRef(scratch_ / c.name)));
  }
  manager->StartPluginsForBatch();
  ASSERT_TRUE(PassUntil(*manager, [&] { return manager->RunningBatchCount() == 0; }));
  ASSERT_EQ(outcomes_.lines.size(), cases.size());
  for (const Case& c : cases) {
    std::string expected = c.outcome;
    expected.insert(expected.find(':') == std::string::npos ? expected.size() : expected.find(':'),
                    std::string(" ") + c.name + "://h/f");
    EXPECT_NE(std::find(outcomes_.lines.begin(), outcomes_.lines.end(), expected), outcomes_.lines.end())
        << expected;
  }
}

TEST_F(DownloadPluginTest, PartialReportsKeepTheBatchAndRemovalKillsAndReapsAHangingPlugin) {
  auto manager = Manager();
  // Reports the first download, then hangs ignoring SIGTERM.
  const std::string program = Program("hang", "trap '' TERM\nids=$(echo \"$ids\" | head -n 1); report true null\n"
                                              "while :; do sleep 1; done");
  manager->AddPlugin(MakeRef("h"), FileLocation(MakeRef(program)));
  // Whatever fails below, no plug-in outlives the test.
  struct Cleanup {
    DownloadPluginManager& manager;
    ~Cleanup() {
      manager.StopAllPlugins();
      fakeNow += 10000000;
      for (int i = 0; i < 2000 && manager.UnreapedCount() > 0; ++i) {
        manager.MarkDeadPlugins();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  } cleanup{*manager};
  manager->AddDownloadToBatch(Target("h://h/1", 1), FileLocation(MakeRef(scratch_ / "1")));
  manager->AddDownloadToBatch(Target("h://h/2", 2), FileLocation(MakeRef(scratch_ / "2")));
  manager->StartPluginsForBatch();
  ASSERT_TRUE(PassUntil(*manager, [&] { return outcomes_.lines.size() == 1; }));
  EXPECT_EQ(outcomes_.lines[0], "ok h://h/1");
  EXPECT_EQ(manager->RunningBatchCount(), 1u) << "the rest is still awaited";

  manager->RemovePlugin(MakeRef("h"));
  EXPECT_EQ(outcomes_.lines.back(), "interrupted h://h/2");
  EXPECT_EQ(manager->RunningBatchCount(), 0u);
  EXPECT_FALSE(manager->HasPluginForURL(MakeRef("h://h/1")));
  EXPECT_EQ(manager->UnreapedCount(), 1u) << "SIGTERM is ignored";
  fakeNow += 10000000;  // the grace period passes: SIGKILL
  ASSERT_TRUE(PassUntil(*manager, [&] { return manager->UnreapedCount() == 0; }));
}

TEST_F(DownloadPluginTest, StatusMessagesApplyOnlyToTheirBatchAndDownloads) {
  struct Case {
    const char* text;
    const char* problem;
  };
  for (const Case& c : std::vector<Case>{
           {"{\"message\":\"status\",\"id\":null,\"status\":[]}", "null id"},
           {"{\"message\":\"status\",\"id\":1,\"status\":[{\"id\":1,\"success\":\"yes\",\"error\":null}]}", "bool"},
           {"{\"message\":\"status\",\"id\":1,\"status\":[{\"id\":1,\"success\":true}]}", "missing error"},
           {"{\"message\":\"add\",\"protocol\":\"x\"}", "missing location"},
           {"[]", "not an object"},
       }) {
    const std::string text = c.text;
    const auto* begin = reinterpret_cast<const std::uint8_t*>(text.data());
    EXPECT_ANY_THROW(ParseDownloadPluginMessage(begin, begin + text.size())) << c.problem;
  }
  const std::string text =
      "{\"message\":\"status\",\"id\":5,\"extra\":1,\"status\":[{\"id\":2,\"success\":false,\"error\":\"e\"},"
      "{\"id\":3,\"success\":true,\"error\":null}]}";
  const auto* begin = reinterpret_cast<const std::uint8_t*>(text.data());
  const DownloadPluginMessage message = ParseDownloadPluginMessage(begin, begin + text.size());
  EXPECT_EQ(message.batchID, 5);
  ASSERT_EQ(message.reports.size(), 2u);
  EXPECT_EQ(AsStringView(message.reports[0].error->Ref()), "e");
  EXPECT_FALSE(message.reports[1].error.has_value());

  DownloadPluginBatch batch;
  batch.AddDownload(2, Target("x://h/2"), FileLocation(MakeRef(scratch_ / "2")));
  batch.AddDownload(3, Target("x://h/3"), FileLocation(MakeRef(scratch_ / "3")));
  batch.AddDownload(4, Target("x://h/4"), FileLocation(MakeRef(scratch_ / "4")));
  std::vector<PluginStatusReport> reports = message.reports;
  reports.push_back(reports[0]);  // the same download twice: the second is skipped
  batch.ApplyStatus(outcomes_, reports);
  EXPECT_EQ(outcomes_.lines, (std::vector<std::string>{"failed x://h/2: e", "ok x://h/3"}));
  batch.Kill(outcomes_);
  EXPECT_EQ(outcomes_.lines.back(), "interrupted x://h/4") << "never started: no signal, downloads interrupted";
  EXPECT_TRUE(batch.IsFinished());
}

}  // namespace

#include "downloads/upstream/DownloadWhitelist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/errors/LogSeam.h"
#include "support/TestSupport.h"

namespace {

class RecordingSink : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { return true; }
  void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines.push_back(std::string(category.Begin(), category.End()) + ": " +
                    std::string(message.Begin(), message.End()));
  }
  std::vector<std::string> lines;

 private:
  std::mutex mutex_;
};

class DownloadWhitelistTest : public ::testing::Test {
 protected:
  DownloadWhitelistTest() : sink(std::make_shared<RecordingSink>()), previous(InstallLogSink(sink)) {}
  ~DownloadWhitelistTest() override { InstallLogSink(previous); }

  FileLocation File() const { return FileLocation(MakeRef(scratch / "DownloadWhitelist.txt")); }
  void Write(const std::string& text, time_t modified) {
    testsupport::WriteFileBytes(scratch / "DownloadWhitelist.txt", text);
    struct utimbuf times = {modified, modified};
    ASSERT_EQ(::utime((scratch / "DownloadWhitelist.txt").c_str(), &times), 0);
  }

  testsupport::ScratchDirectory scratch;
  std::shared_ptr<RecordingSink> sink;
  std::shared_ptr<LogSink> previous;
};

TEST_F(DownloadWhitelistTest, ABadLineCostsOnlyThatLine) {
  Write("http://a/.*\n\n[unbalanced\nhttp://b/x\n", 1000);
  DownloadWhitelist whitelist;
  whitelist.Load(File());
  EXPECT_EQ(whitelist.Size(), 3u);
  EXPECT_EQ(sink->lines, std::vector<std::string>{"critical: Discarding bad regex in DownloadWhitelist (line 3): [unbalanced"});
  EXPECT_TRUE(whitelist.Matches(MakeRef("http://a/anything")));
  EXPECT_TRUE(whitelist.Matches(MakeRef("http://b/x")));
  EXPECT_TRUE(whitelist.Matches(MakeRef("")));  // the empty line
  EXPECT_FALSE(whitelist.Matches(MakeRef("http://b/xy")));
}

TEST_F(DownloadWhitelistTest, ExpressionsMustCoverTheWholeURL) {
  DownloadWhitelist whitelist;
  EXPECT_FALSE(whitelist.Matches(MakeRef("")));
  whitelist.AddExpression(MakeRef("word"), 1);
  EXPECT_TRUE(whitelist.Matches(MakeRef("word")));
  EXPECT_FALSE(whitelist.Matches(MakeRef("http://h/word")));
  whitelist.Clear();
  whitelist.AddExpression(MakeRef(".*word.*"), 1);
  EXPECT_TRUE(whitelist.Matches(MakeRef("http://h/word/x")));
  whitelist.AddExpression(MakeRef(""), 2);
  EXPECT_TRUE(whitelist.Matches(MakeRef("")));
}

TEST_F(DownloadWhitelistTest, HostilePatternOrURLCannotRunAway) {
  DownloadWhitelist whitelist;
  // Exponential backtracking on a URL of many 'a' without the final 'b':
  // the engine gives up, the expression does not vouch for the URL, and the
  // next one is still asked.
  whitelist.AddExpression(MakeRef("(a+)+b"), 1);
  whitelist.AddExpression(MakeRef("(x|xx)+y"), 2);
  whitelist.AddExpression(MakeRef("http://ok/.*"), 3);
  const std::string hostile(5000, 'a');
  EXPECT_FALSE(whitelist.Matches(MakeRef(hostile)));
  EXPECT_FALSE(whitelist.Matches(MakeRef(std::string(5000, 'x'))));
  EXPECT_TRUE(whitelist.Matches(MakeRef("http://ok/" + hostile)));
  // A pattern nested too deeply to compile is a bad line.
  whitelist.AddExpression(MakeRef(std::string(100000, '(') + std::string(100000, ')')), 4);
  EXPECT_EQ(whitelist.Size(), 3u);
}

TEST_F(DownloadWhitelistTest, ReloadFollowsTheFilesModificationTime) {
  DownloadWhitelistFile file;
  file.Reload(File());  // no file: nothing, no line
  EXPECT_TRUE(sink->lines.empty());

  Write("http://a/.*\n", 1000);
  file.Reload(File());
  EXPECT_TRUE(file.List().Matches(MakeRef("http://a/1")));

  // Rewritten with the same time: not read again.
  Write("http://b/.*\n", 1000);
  file.Reload(File());
  EXPECT_TRUE(file.List().Matches(MakeRef("http://a/1")));
  EXPECT_FALSE(file.List().Matches(MakeRef("http://b/1")));

  // Touched: read again, the old expressions dropped.
  Write("http://b/.*\n", 2000);
  file.Reload(File());
  EXPECT_FALSE(file.List().Matches(MakeRef("http://a/1")));
  EXPECT_TRUE(file.List().Matches(MakeRef("http://b/1")));

  // Deleted: cleared; created again with the old time: read again.
  ASSERT_EQ(::unlink((scratch / "DownloadWhitelist.txt").c_str()), 0);
  file.Reload(File());
  EXPECT_EQ(file.List().Size(), 0u);
  Write("http://c/.*\n", 2000);
  file.Reload(File());
  EXPECT_TRUE(file.List().Matches(MakeRef("http://c/1")));
}

}  // namespace

namespace {

// The form a download URL is judged and fetched in: what the transfer
// library would make of it, or nothing when it cannot be judged safely.
TEST(NormalizeDownloadURLTest, ScriptAndHostInLowerCaseDotSegmentsGoneUserInformationRefused) {
  const struct {
    const char* url;
    const char* normal;  // nullptr: refused
  } cases[] = {
      {"http://h/a/b", "http://h/a/b"},
      {"HTTP://Host.Example:8080/A", "http://host.example:8080/A"},
      {"https://h", "https://h/"},
      {"http://h/good/../evil", "http://h/evil"},
      {"http://h/good/%2e%2e/evil", "http://h/evil"},
      {"http://h/good/%2E./evil?x=../y", "http://h/evil?x=../y"},
      {"http://h/./a/./b/.", "http://h/a/b/"},
      {"http://h/../../a", "http://h/a"},
      {"http://h/a%2fb", "http://h/a%2Fb"},
      {"http://h/a#frag/../../x", "http://h/a"},
      {"http://h#@other/", "http://h/"},
      {"http://allowed@other/x", nullptr},
      {"http://allowed:pw@other/x", nullptr},
      {"http://h%2eexample/x", nullptr},
      {"http://h\\@other/x", nullptr},
      {"http://h/a b", nullptr},
      {"http:///x", nullptr},
      {"http:h/x", nullptr},
      {"gopher://h/x", nullptr},
      {"file:///etc/passwd", nullptr},
      {"ftp://h/x", nullptr},
      {"dict://h:11211/stats", nullptr},
      {"vault://store/x", nullptr},
      {"", nullptr},
      {"http://h/bad%zz", nullptr},
      {"http://h/bad%2", nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> normal = NormalizeDownloadURL(c.url);
    if (c.normal == nullptr) {
      EXPECT_FALSE(normal) << c.url << " -> " << normal.value_or("");
    } else {
      EXPECT_EQ(normal.value_or("(refused)"), c.normal) << c.url;
      // Normalising twice changes nothing: the fetched form is its own form.
      EXPECT_EQ(NormalizeDownloadURL(normal.value_or("")), normal) << c.url;
    }
  }
}

}  // namespace

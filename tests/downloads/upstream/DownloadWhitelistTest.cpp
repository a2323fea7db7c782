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

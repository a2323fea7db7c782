/*
 * Checks the access log by writing requests at chosen times into a scratch directory and reading
 * back the day files it leaves there. Time and zone are passed in, so file names and lines can be
 * compared exactly; the last test goes through the process-wide function instead, which takes
 * neither. Expiry is seen from outside: a test plants files, writes a request and looks at which
 * names are left.
 */
#include "http/server/HTTPAccessLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "formats/url/URLInfo.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// 2025-01-05 08:08:07 UTC.
constexpr TimePoint Jan5 = 1736064487LL * OneSecond;
// The same hour twice, in seconds and in the units of TimePoint.
const ZoneOffset OneHourEast{3600, 3600 * OneSecond};
const ZoneOffset UTC{0, 0};

class HTTPAccessLogTest : public ::testing::Test {
 protected:
  HTTPAccessLogTest() {
    directory_ = scratch_ / "access";
    fs::create_directories(directory_);
    configuration_.HttpLogDirectoryPath = FileLocation(MakeRef(directory_));
  }

  void Write(const char* url, TimePoint when, ZoneOffset zone, HTTPMethod method = HTTPMethod::Get) {
    log_.Write(configuration_, method, URLInfo(MakeRef(url)), MakeRef("10.1.2.3"), when, zone);
  }
  std::string File(const std::string& name) { return testsupport::ReadFileBytes(directory_ + "/" + name); }
  void Touch(const std::string& name) { testsupport::WriteFileBytes(directory_ + "/" + name, "x"); }
  bool Has(const std::string& name) { return fs::exists(directory_ + "/" + name); }

  // Declared before the log, so it is destroyed after it.
  testsupport::ScratchDirectory scratch_;
  std::string directory_;
  HTTPServerConfiguration configuration_;
  HTTPAccessLog log_;
};

TEST_F(HTTPAccessLogTest, WritesTheDaysFileWithRedactedURLs) {
  // The zone decides the clock time in the line: 08:08:07 UTC is written as 09:08:07 +0100.
  Write("/cgi-bin/r?User=u&Password=secret", Jan5, OneHourEast);
  Write("/up", Jan5 + OneSecond, OneHourEast, HTTPMethod::Post);
  EXPECT_EQ(File("20250105.log"),
            "2025-01-05 09:08:07 +0100 -- 10.1.2.3 GET /cgi-bin/r?User=u&Password=XXXXX\n"
            "2025-01-05 09:08:08 +0100 -- 10.1.2.3 POST /up\n");
}

TEST_F(HTTPAccessLogTest, RequestsAroundLocalMidnightGoToTwoFiles) {
  const TimePoint beforeMidnight = Jan5 + (15 * OneHour) + 51 * OneMinute + 52 * OneSecond;  // 23:59:59 UTC
  Write("/a", beforeMidnight, UTC);
  Write("/b", beforeMidnight + OneSecond, UTC);
  EXPECT_EQ(File("20250105.log"), "2025-01-05 23:59:59 +0000 -- 10.1.2.3 GET /a\n");
  EXPECT_EQ(File("20250106.log"), "2025-01-06 00:00:00 +0000 -- 10.1.2.3 GET /b\n");
}

TEST_F(HTTPAccessLogTest, NothingIsWrittenWithoutADirectory) {
  configuration_.HttpLogDirectoryPath.reset();
  Write("/a", Jan5, UTC);
  const std::string file = directory_ + "/plain-file";
  testsupport::WriteFileBytes(file, "");
  // The path is set this time but names a regular file, so no day file can be made under it.
  configuration_.HttpLogDirectoryPath = FileLocation(MakeRef(file));
  Write("/a", Jan5, UTC);
  EXPECT_TRUE(fs::is_empty(directory_) || (fs::exists(file) && !Has("20250105.log")));
  EXPECT_FALSE(Has("20250105.log"));
}

TEST_F(HTTPAccessLogTest, ExpiresOldAndFutureDayFilesOnly) {
  configuration_.HttpLogExpirationDays = 7;
  // Age is counted from the date in the name: on 9 January with 7 days allowed, the 1st has age 8
  // and goes, the 2nd has age 7 and stays. Names with seven digits, or with digits that make no
  // date such as month 13, are left alone.
  for (const char* name : {"20250101.log", "20250102.log", "20250110.log", "notes.log", "2025010.log",
                           "20251301.log", "20250230.log"}) {
    Touch(name);
  }
  fs::create_directories(directory_ + "/sub");
  testsupport::WriteFileBytes(directory_ + "/sub/20200101.log", "x");
  const TimePoint jan9 = Jan5 + 4 * OneDay;
  Write("/a", jan9, UTC);
  EXPECT_FALSE(Has("20250101.log")) << "age 8";
  EXPECT_TRUE(Has("20250102.log")) << "age 7";
  EXPECT_FALSE(Has("20250110.log")) << "dated in the future";
  EXPECT_TRUE(Has("notes.log"));
  EXPECT_TRUE(Has("2025010.log"));
  EXPECT_TRUE(Has("20251301.log")) << "not a calendar date";
  EXPECT_TRUE(Has("20250230.log")) << "not a calendar date";
  EXPECT_TRUE(fs::exists(directory_ + "/sub/20200101.log"));
  EXPECT_TRUE(Has("20250109.log"));

  // The next pass comes only after a whole day.
  Touch("20250101.log");
  // Exactly one day after the last pass is still too early; one unit more, below, starts the next
  // pass.
  Write("/a", jan9 + OneDay, UTC);
  EXPECT_TRUE(Has("20250101.log"));
  Write("/a", jan9 + OneDay + 1, UTC);
  EXPECT_FALSE(Has("20250101.log"));
}

TEST_F(HTTPAccessLogTest, ANameWithLettersInItsDateEndsThePass) {
  // In name order the files are 20000101, 2025abcd, 20300101. The first is deleted before the pass
  // meets the letters; the last would expire too, but is not reached.
  configuration_.HttpLogExpirationDays = 1;
  Touch("2025abcd.log");
  Touch("20300101.log");  // sorts after the bad name, dated in the future
  Touch("20000101.log");  // sorts before it
  Write("/a", Jan5, UTC);
  EXPECT_FALSE(Has("20000101.log"));
  EXPECT_TRUE(Has("20300101.log"));
}

TEST_F(HTTPAccessLogTest, ZeroExpirationKeepsEverything) {
  Touch("19990101.log");
  Write("/a", Jan5, UTC);
  EXPECT_TRUE(Has("19990101.log"));
}

TEST_F(HTTPAccessLogTest, ProcessWideEntryPointNeverThrows) {
  LogHTTPRequest(configuration_, HTTPMethod::Get, MakeRef("/x?Password=p"), IPAddress(MakeRef("127.0.0.1")));
  bool found = false;
  // The entry point is given no time, so the name of its day file is not known here and every file
  // is read.
  for (const auto& entry : fs::directory_iterator(directory_)) {
    const std::string text = testsupport::ReadFileBytes(entry.path());
    EXPECT_EQ(text.find("Password=p"), std::string::npos);
    found = found || text.find("127.0.0.1 GET /x?Password=XXXXX\n") != std::string::npos;
  }
  EXPECT_TRUE(found);
}

}  // namespace

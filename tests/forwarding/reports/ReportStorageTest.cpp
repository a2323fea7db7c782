#include "forwarding/reports/ReportStorage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "forwarding/reports/ReportTestSupport.h"
#include "platform/files/FileErrors.h"
#include "support/TestSupport.h"

namespace report_storage_test {

using namespace reporttest;

namespace {

// What the planted flush hook sees and does; one test at a time uses it.
struct FlushPlan {
  std::mutex mutex;
  std::condition_variable changed;
  std::string targets;            // the directory whose entries are counted
  std::size_t holdUntil = 0;      // the first directory flush waits for this many entries
  bool held = false;
  std::vector<std::size_t> seen;  // entries present as each directory flush starts
  int failFiles = 0;              // error number for report file flushes
  int failDirectories = 0;        // error number for directory flushes
};
FlushPlan* plan = nullptr;

int PlannedFlush(const FileLocation& flushed, bool directory) {
  FlushPlan& p = *plan;
  if (!directory) return p.failFiles;
  if (std::string(flushed.ToPathString().CStr()) != p.targets) return 0;
  std::unique_lock<std::mutex> hold(p.mutex);
  if (!p.held && p.holdUntil > 0) {
    p.held = true;
    // Polls the directory: the reports being stored rename into it without
    // telling the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Files(p.targets).size() < p.holdUntil && std::chrono::steady_clock::now() < deadline) {
      p.changed.wait_for(hold, std::chrono::milliseconds(5));
    }
  }
  p.seen.push_back(Files(p.targets).size());
  return p.failDirectories;
}

class ReportStorageTest : public ::testing::Test {
 protected:
  ReportStorageTest() {
    ::mkdir(Target().c_str(), 0700);
    ::mkdir(Temporary().c_str(), 0700);
    plan_.targets = Target();
    plan = &plan_;
    SetReportFlushFaultForTesting(&PlannedFlush);
  }
  ~ReportStorageTest() override {
    SetReportFlushFaultForTesting(nullptr);
    plan = nullptr;
  }

  std::string Target() const { return scratch_ / "target"; }
  std::string Temporary() const { return scratch_ / "temporary"; }

  // Stores one report the way the report path does, in small pieces.
  void Store(const std::string& name, const std::string& bytes) {
    DurableReportFile file;
    file.SetLocations(FileLocation(MakeRef(Target() + "/" + name)), FileLocation(MakeRef(Temporary())));
    file.Begin();
    for (std::size_t at = 0; at < bytes.size(); at += 7) {
      const std::string piece = bytes.substr(at, 7);
      file.ReceiveRange(reinterpret_cast<const std::uint8_t*>(piece.data()),
                        reinterpret_cast<const std::uint8_t*>(piece.data()) + piece.size());
    }
    file.End();
  }

  testsupport::ScratchDirectory scratch_;
  FlushPlan plan_;
};

TEST_F(ReportStorageTest, ReportsStoredTogetherShareTheDirectoryFlushAndAreAllInPlace) {
  constexpr std::size_t kReports = 12;
  // The first report's directory flush waits until every other report has
  // been renamed in: they all queue behind it, and one more flush covers
  // them all.
  plan_.holdUntil = kReports;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (std::size_t i = 0; i < kReports; ++i) {
    writers.emplace_back([&, i] {
      try {
        // The 70,000-byte one crosses the write block.
        Store("report" + std::to_string(i), i == 3 ? std::string(70000, 'z') : "report number " + std::to_string(i));
      } catch (...) {
        failures += 1;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(Files(Target()).size(), kReports);
  for (std::size_t i = 0; i < kReports; ++i) {
    const std::string expected = i == 3 ? std::string(70000, 'z') : "report number " + std::to_string(i);
    EXPECT_EQ(testsupport::ReadFileBytes(Target() + "/report" + std::to_string(i)), expected);
  }
  EXPECT_TRUE(Files(Temporary()).empty());
  // Returning before a flush that saw its rename would break the promise.
  ASSERT_FALSE(plan_.seen.empty());
  EXPECT_EQ(plan_.seen.back(), kReports);
  EXPECT_LE(plan_.seen.size(), kReports / 2);
}

TEST_F(ReportStorageTest, AFailedFlushRaisesAndLeavesNoReportBehind) {
  struct Case {
    const char* what;
    int failFiles;
    int failDirectories;
  };
  for (const Case& c : {Case{"the report's own flush", EIO, 0}, Case{"the directory's flush", 0, EIO},
                        Case{"a full disk", ENOSPC, 0}}) {
    SCOPED_TRACE(c.what);
    plan_.failFiles = c.failFiles;
    plan_.failDirectories = c.failDirectories;
    EXPECT_THROW(Store("failed", "a report the disk did not keep"), FileIOError);
    EXPECT_TRUE(Files(Target()).empty());
    EXPECT_TRUE(Files(Temporary()).empty());
  }
  plan_.failFiles = plan_.failDirectories = 0;
  Store("kept", "the disk works again");
  EXPECT_EQ(Files(Target()), std::vector<std::string>{"kept"});
}

TEST_F(ReportStorageTest, AnAbandonedReportLeavesNothing) {
  {
    DurableReportFile file;
    file.SetLocations(FileLocation(MakeRef(Target() + "/never")), FileLocation(MakeRef(Temporary())));
    file.Begin();
    const std::string bytes = "half a report";
    file.ReceiveRange(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                      reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
    EXPECT_EQ(Files(Temporary()).size(), 1u);
  }
  EXPECT_TRUE(Files(Temporary()).empty());
  EXPECT_TRUE(Files(Target()).empty());
}

}  // namespace

}  // namespace report_storage_test

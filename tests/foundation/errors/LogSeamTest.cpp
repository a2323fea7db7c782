/*
 * Exercises the log seam by installing a sink, streaming a message and reading back what arrived.
 * Messages sit in braces of their own, so each one is finished before the test inspects the sink
 * or the captured standard error. The installed sink is shared by the whole process and its
 * threads, so tests put the previous one back, mostly through SinkScope. A test keeps its own
 * shared pointer to a recording sink and can read it even after the scope has ended.
 */
#include "foundation/errors/LogSeam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <locale>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace {

// Records every line it is handed; enables the categories it is given.
class RecordingSink : public LogSink {
 public:
  struct Line {
    std::string category, message;
    bool timing;
  };
  // With no list, IsEnabled answers false for every category. The list affects that answer only:
  // both dispatch methods record whatever they are handed.
  explicit RecordingSink(std::vector<std::string> enabled = {}) : enabled_(std::move(enabled)) {}
  bool IsEnabled(UStringRef<UTF8> category) override {
    for (const std::string& c : enabled_) {
      if (c == AsStringView(category)) return true;
    }
    return false;
  }
  void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool timing) override {
    // Several threads may dispatch at once, so each access to the recorded vectors holds the
    // mutex.
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back({std::string(AsStringView(category)), std::string(AsStringView(message)), timing});
  }
  void DispatchAudit(UStringRef<UTF8> category, const LogAuditFields& fields, UStringRef<UTF8> message) override {
    std::lock_guard<std::mutex> hold(mutex_);
    // An audit line goes into both vectors, so it also counts in Lines(), with its timing flag
    // false.
    lines_.push_back({std::string(AsStringView(category)), std::string(AsStringView(message)), false});
    audits_.push_back(fields);
  }
  std::vector<LogAuditFields> Audits() {
    std::lock_guard<std::mutex> hold(mutex_);
    return audits_;
  }
  // Returns a copy made under the lock, so the caller can walk it while other threads still log.
  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

 private:
  std::vector<std::string> enabled_;
  std::mutex mutex_;
  std::vector<Line> lines_;
  std::vector<LogAuditFields> audits_;
};

class ThrowingSink : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { throw std::runtime_error("settings unreadable"); }
  void Dispatch(UStringRef<UTF8>, UStringRef<UTF8>, bool) override { throw std::runtime_error("disk full"); }
};

// Puts a sink in place for one test and restores the one before.
class SinkScope {
 public:
  // InstallLogSink returns the sink it replaces; keeping that result is what lets the destructor
  // undo the change. Nested scopes must therefore end in reverse order.
  explicit SinkScope(std::shared_ptr<LogSink> sink) : previous_(InstallLogSink(std::move(sink))) {}
  ~SinkScope() { InstallLogSink(previous_); }

 private:
  std::shared_ptr<LogSink> previous_;
};

// The message of one line written to standard error in the log file's form
// (the local date-time, " - ", the message); "<form>" and the line when it
// has another form.
std::string StampedMessage(const std::string& written) {
  static const std::regex form(
      "(Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
      "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [+-][0-9]{4} - ([^\n]*)\n");
  std::smatch match;
  // The whole text must match, so a missing newline, a second line or empty output all take this
  // branch and fail the caller's comparison visibly.
  if (!std::regex_match(written, match, form)) return "<form> " + written;
  return match[3].str();
}

TEST(LogSeam, DefaultSinkWritesCriticalLinesToStandardError) {
  EXPECT_TRUE(IsLogCategoryEnabled("critical"));
  EXPECT_FALSE(IsLogCategoryEnabled("debug"));
  testing::internal::CaptureStderr();
  { LogMessage("critical") << "disk " << 3 << " failed"; }
  { LogMessage("debug") << "not shown"; }
  // This also shows that the debug message wrote nothing, since a second line would break the
  // match.
  EXPECT_EQ(StampedMessage(testing::internal::GetCapturedStderr()), "disk 3 failed");
}

TEST(LogSeam, InstalledSinkReceivesCategoryTextAndTimingFlag) {
  auto sink = std::make_shared<RecordingSink>(std::vector<std::string>{"debug"});
  SinkScope scope(sink);
  EXPECT_TRUE(IsLogCategoryEnabled("debug"));
  EXPECT_FALSE(IsLogCategoryEnabled("timing"));
  EXPECT_TRUE(IsLogCategoryEnabled("critical"));  // whatever the sink says

  const CopiedUString<UTF8> owned(MakeRef("owned"));
  const char* none = nullptr;
  {
    LogMessage line(MakeRef("debug"));
    line << "a " << MakeRef("range ") << owned << ' ' << none << std::string("-") << 42u << -7;
  }
  { LogMessage("timing", true) << ""; }
  auto lines = sink->Lines();
  // The "timing" message arrives although the sink reports that category as disabled.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].category, "debug");
  // The pieces are "a ", "range ", "owned", a space, nothing, "-", "42" and "-7".
  EXPECT_EQ(lines[0].message, "a range owned -42-7");  // the null text adds nothing, the rest follows
  EXPECT_FALSE(lines[0].timing);
  EXPECT_EQ(lines[1].category, "timing");
  EXPECT_EQ(lines[1].message, "");
  EXPECT_TRUE(lines[1].timing);
}

TEST(LogSeam, NumbersStayPlainUnderAGroupingGlobalLocale) {
  auto sink = std::make_shared<RecordingSink>();
  SinkScope scope(sink);
  const std::string name = testsupport::GeneratedLocale("UTF-8");
  // New streams start with the global locale, so a number formatted through one could pick up
  // digit separators here.
  const std::locale previous = std::locale::global(std::locale(name.c_str()));
  { LogMessage("critical") << 1234567; }
  // Restored before the ASSERT, which leaves the test on failure and would let the locale leak
  // into later tests.
  std::locale::global(previous);
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_EQ(sink->Lines()[0].message, "1234567");
}

TEST(LogSeam, FailingSinkNeverThrowsIntoTheCaller) {
  SinkScope scope(std::make_shared<ThrowingSink>());
  // A throwing IsEnabled counts as disabled, while "critical" stays enabled regardless.
  EXPECT_FALSE(IsLogCategoryEnabled("debug"));
  EXPECT_TRUE(IsLogCategoryEnabled("critical"));
  EXPECT_NO_THROW({ LogMessage("critical") << "lost"; });
}

TEST(LogSeam, NullRestoresTheDefaultSink) {
  auto sink = std::make_shared<RecordingSink>();
  auto before = InstallLogSink(sink);
  EXPECT_EQ(InstallLogSink(nullptr), sink);
  testing::internal::CaptureStderr();
  { LogMessage("critical") << "back"; }
  EXPECT_EQ(StampedMessage(testing::internal::GetCapturedStderr()), "back");
  InstallLogSink(before);
}

TEST(LogSeam, ReplacingTheSinkWhileThreadsLogLosesNoLine) {
  auto a = std::make_shared<RecordingSink>(), b = std::make_shared<RecordingSink>();
  SinkScope scope(a);
  constexpr int kThreads = 4, kLines = 2000;
  // Holds the threads back until all are started, so that their logging overlaps the sink changes
  // below.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&go] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) {
        if (IsLogCategoryEnabled("critical")) LogMessage("critical") << i;
      }
    });
  }
  go = true;
  // Even steps install b and odd ones a, so the last step, 199, leaves a in place.
  for (int i = 0; i < 200; ++i) InstallLogSink(i % 2 ? a : b);
  for (std::thread& t : threads) t.join();
  // How the lines split between the sinks depends on timing; only the sum, 4 * 2000 = 8000, is
  // fixed. The joins come first so that no line is still on its way.
  EXPECT_EQ(a->Lines().size() + b->Lines().size(), std::size_t{kThreads * kLines});
}

// Raises the calling thread's nesting level for a scope.
class Nesting {
 public:
  explicit Nesting(int levels) : levels_(levels) {
    for (int i = 0; i < levels_; ++i) IncreaseLogNesting();
  }
  // Must run on the thread that constructed the object, because the level belongs to the calling
  // thread.
  ~Nesting() {
    for (int i = 0; i < levels_; ++i) DecreaseLogNesting();
  }

 private:
  int levels_;
};

TEST(LogSeam, LinesAreIndentedTwoSpacesPerNestingLevelOfTheirThread) {
  auto sink = std::make_shared<RecordingSink>();
  SinkScope scope(sink);
  for (int level : {0, 3, 128, 200}) {
    Nesting nesting(level);
    LogMessage("critical") << "x";
  }
  {
    Nesting nesting(2);
    // Another thread's lines are not indented by this thread's level.
    std::thread([] { LogMessage("critical") << "other"; }).join();
  }
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].message, "x");
  EXPECT_EQ(lines[1].message, "      x");
  // 128 levels give 256 spaces and 200 give 400, so the indent keeps growing at depth.
  EXPECT_EQ(lines[2].message, std::string(256, ' ') + "x");
  EXPECT_EQ(lines[3].message, std::string(400, ' ') + "x");
  EXPECT_EQ(lines[4].message, "other");
  EXPECT_EQ(LogNestingLevel(), 0);
}

TEST(LogSeam, AuditLinesCarryTheirFieldsToTheSinkAndDefaultToThePlainForm) {
  auto sink = std::make_shared<RecordingSink>();
  {
    SinkScope scope(sink);
    // The numeric fields all differ, so two swapped arguments would show up in the checks below.
    LogMessage(MakeRef("audit-ssl"), 0, 1, MakeRef("admin"), 4, 9, 3) << "handshake failed";
  }
  ASSERT_EQ(sink->Audits().size(), 1u);
  // Copies the element, because the vector returned by Audits() is gone after this statement.
  const LogAuditFields f = sink->Audits()[0];
  EXPECT_EQ(f.version, 0);
  EXPECT_EQ(f.priority, 1);
  EXPECT_EQ(AsStringView(f.user.Ref()), "admin");
  EXPECT_EQ(f.source, 4);
  EXPECT_EQ(f.label, 9);
  EXPECT_EQ(f.type, 3);
  EXPECT_EQ(sink->Lines()[0].message, "handshake failed");

  // The standard-error sink has no audit form: a critical audit line is a plain line.
  testing::internal::CaptureStderr();
  { LogMessage(MakeRef("critical"), 0, 2, MakeRef(""), 7, 15, 6) << "plain"; }
  EXPECT_EQ(StampedMessage(testing::internal::GetCapturedStderr()), "plain");
}

TEST(LogSeam, WriteTextRangeIgnoresAReversedRange) {
  std::ostringstream out;
  const std::string text = "abc";
  auto* b = reinterpret_cast<const std::uint8_t*>(text.data());
  // The inner call writes "ab" and returns the stream for the outer one, whose range ends two
  // bytes before it begins. Taken as an unsigned length, that -2 would be enormous.
  WriteTextRange(WriteTextRange(out, UStringRef<UTF8>(b, b + 2)), UStringRef<UTF8>(b + 2, b));
  EXPECT_EQ(out.str(), "ab");
}

}  // namespace

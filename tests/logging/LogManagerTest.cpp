/*
 * Drives LogManager with fake writers and checks which lines reach them, in what order, and on
 * whose thread. A line goes from Dispatch into a queue and from there to the accepting writers, in
 * a pass made by WritePending, by the manager's own thread, by Stop or by RemoveWriter. A direct
 * Dispatch counts only once its category has been asked about, so tests call IsEnabled first. The
 * fakes guard their records with a mutex, because producers, the logging thread and the test body
 * use them at the same time.
 */
#include "logging/LogManager.h"

#include "encoding/DateTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Accepts the categories it is told to, formats lines as "category|message"
// and records what it is asked to write.
class RecordingWriter : public LogWriter {
 public:
  explicit RecordingWriter(std::set<std::string> accepted = {}) : accepted_(std::move(accepted)) {}

  // Changes the set the manager's questions are answered from. An answer the manager already holds
  // stays as it was until RebuildRouting asks again.
  void Accept(const std::string& category, bool on) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (on) {
      accepted_.insert(category);
    } else {
      accepted_.erase(category);
    }
  }
  bool IsEnabled(UStringRef<UTF8> category) override {
    std::lock_guard<std::mutex> hold(mutex_);
    // Counted so that a test can tell a remembered answer from a new question to the writer.
    ++questions_;
    return accepted_.contains(std::string(AsStringView(category)));
  }
  using LogWriter::FormatLine;
  // "debug" and "one" become "debug|one". The using declaration above is needed because this
  // override would otherwise hide the base class's other FormatLine overloads. No lock is taken,
  // as no member is touched.
  CopiedUString<UTF8> FormatLine(UStringRef<UTF8> category, UStringRef<UTF8> message) override {
    return CopiedUString<UTF8>(MakeRef(std::string(AsStringView(category)) + "|" + std::string(AsStringView(message))));
  }
  void WriteLines(const std::vector<CopiedUString<UTF8>>& lines) override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++batches_;
    // The throw comes before the first line is recorded, so a failed batch leaves no trace in
    // written_. The flag is cleared first, which limits the failure to one batch.
    if (failNextBatch_) {
      failNextBatch_ = false;
      throw std::runtime_error("disk full");
    }
    for (const auto& line : lines) written_.emplace_back(AsStringView(line.Ref()));
    written_cv_.notify_all();
  }

  void FailNextBatch() {
    std::lock_guard<std::mutex> hold(mutex_);
    failNextBatch_ = true;
  }
  // Returns a copy made under the lock, so a caller can compare it while further batches arrive.
  std::vector<std::string> Written() {
    std::lock_guard<std::mutex> hold(mutex_);
    return written_;
  }
  int Questions() {
    std::lock_guard<std::mutex> hold(mutex_);
    return questions_;
  }
  // Waits until `count` lines have been written (no time limit: a missing
  // line shows as a hanging test).
  void WaitForLines(std::size_t count) {
    // The wait has to give the mutex up while it sleeps, or WriteLines could never add a line;
    // hence unique_lock. The condition is tested before sleeping too, so lines written earlier
    // count.
    std::unique_lock<std::mutex> hold(mutex_);
    written_cv_.wait(hold, [&] { return written_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable written_cv_;
  std::set<std::string> accepted_;
  std::vector<std::string> written_;
  int questions_ = 0;
  int batches_ = 0;
  bool failNextBatch_ = false;
};

// A manager whose thread runs but practically never wakes: the test drives
// the passes itself.
class LogManagerTest : public ::testing::Test {
 protected:
  // In microseconds: 3600 * 1000000 is 3,600,000,000, more than a signed 32-bit integer holds,
  // hence the LL.
  static constexpr std::int64_t Hour = 3600LL * 1000000;
  void SetUp() override { manager_.Start(); }
  // Runs after the test body, when writers declared there are already destroyed. The manager was
  // given only their addresses and Stop makes a last pass, so each test must remove its writers
  // before it ends.
  void TearDown() override { manager_.Stop(); }

  bool Enabled(const char* category) { return manager_.IsEnabled(MakeRef(category)); }
  void Send(const char* category, const std::string& message) {
    manager_.Dispatch(MakeRef(category), MakeRef(message), false);
  }

  LogManager manager_{Hour};
};

// The writer is added before Start and removed after Stop, so both refusals come from the manager
// not running and not from a lack of writers.
TEST(LogManagerLifecycle, NothingIsEnabledBeforeStartOrAfterStop) {
  LogManager manager(3600LL * 1000000);
  RecordingWriter writer({"critical"});
  manager.AddWriter(&writer);
  EXPECT_FALSE(manager.IsEnabled(MakeRef("critical")));
  manager.Start();
  EXPECT_TRUE(manager.IsEnabled(MakeRef("critical")));
  manager.Stop();
  EXPECT_FALSE(manager.IsEnabled(MakeRef("critical")));
  manager.RemoveWriter(&writer);
}

// Threads ask about the same few categories over and over; whatever a
// thread keeps of the answers, each manager answers for its own writers, and
// for every category asked in turn, however many and however long.
TEST(LogManagerAnswers, EachManagerAnswersForItsOwnWritersOnOneThread) {
  LogManager chatty(3600LL * 1000000), quiet(3600LL * 1000000);
  // Two of the names share their first 64 characters and differ only by the final "y". The quiet
  // manager accepts just the shorter one, so comparing a cut-off prefix would give a wrong answer.
  const std::string longName(64, 'x');
  const std::vector<std::string> categories = {"a", "b", "c", "d", "e", "f", longName, longName + "y"};
  RecordingWriter all({categories.begin(), categories.end()}), some({"b", "e", longName});
  chatty.AddWriter(&all);
  quiet.AddWriter(&some);
  chatty.Start();
  quiet.Start();
  // The first round asks about new names, the later two meet whatever was kept. Asking both
  // managers in turn exposes an answer kept for the wrong one: "a" is enabled for chatty and not
  // for quiet.
  for (int round = 0; round < 3; ++round) {
    for (const std::string& category : categories) {
      SCOPED_TRACE(category + " in round " + std::to_string(round));
      EXPECT_TRUE(chatty.IsEnabled(MakeRef(category)));
      EXPECT_EQ(quiet.IsEnabled(MakeRef(category)), category == "b" || category == "e" || category == longName);
    }
  }
  quiet.Stop();
  chatty.Stop();
  quiet.RemoveWriter(&some);
  chatty.RemoveWriter(&all);
}

TEST_F(LogManagerTest, WithoutWritersNoCategoryIsEnabled) {
  EXPECT_FALSE(Enabled("critical"));
  EXPECT_FALSE(Enabled("debug"));
}

TEST_F(LogManagerTest, ANewCategoryIsPutToTheWritersAtOnceAndChangesShowAtTheNextRouting) {
  RecordingWriter writer({"debug"});
  manager_.AddWriter(&writer);
  EXPECT_TRUE(Enabled("debug"));
  EXPECT_FALSE(Enabled("timing"));
  // Both categories have been put to the writer by now, so any further question would raise this
  // count.
  const int asked = writer.Questions();
  EXPECT_TRUE(Enabled("debug"));  // known now: the writer is not asked again
  EXPECT_EQ(writer.Questions(), asked);

  writer.Accept("timing", true);
  writer.Accept("debug", false);
  // The writer already accepts "timing", but the earlier refusal still stands until the routing is
  // rebuilt.
  EXPECT_FALSE(Enabled("timing"));
  manager_.RebuildRouting();
  EXPECT_TRUE(Enabled("timing"));
  EXPECT_FALSE(Enabled("debug"));
  manager_.RemoveWriter(&writer);
}

TEST_F(LogManagerTest, OnlyAskedAboutCategoriesReachTheWritersInDispatchOrder) {
  RecordingWriter first({"debug"}), second({"debug", "critical"});
  manager_.AddWriter(&first);
  manager_.AddWriter(&second);
  Send("debug", "never asked about");  // dropped: the category is unknown
  ASSERT_TRUE(Enabled("debug"));
  ASSERT_TRUE(Enabled("critical"));
  Send("debug", "one");
  Send("critical", "two");
  Send("debug", "three");
  manager_.WritePending();
  // The first writer does not accept "critical" and gets only its two lines. The second shows that
  // dispatch order holds across categories, not just within one.
  EXPECT_EQ(first.Written(), (std::vector<std::string>{"debug|one", "debug|three"}));
  EXPECT_EQ(second.Written(), (std::vector<std::string>{"debug|one", "critical|two", "debug|three"}));
  manager_.RemoveWriter(&first);
  manager_.RemoveWriter(&second);
}

TEST_F(LogManagerTest, LinesOfManyThreadsKeepEachThreadsOrder) {
  RecordingWriter writer({"debug"});
  manager_.AddWriter(&writer);
  ASSERT_TRUE(Enabled("debug"));
  // Each thread also calls WritePending at i = 0, 100, 200, 300 and 400, so passes overlap with
  // queueing and with each other.
  constexpr int Threads = 4, Lines = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < Threads; ++t) {
    producers.emplace_back([this, t] {
      for (int i = 0; i < Lines; ++i) {
        Send("debug", std::to_string(t) + ":" + std::to_string(i));
        if (i % 100 == 0) manager_.WritePending();
      }
    });
  }
  for (auto& p : producers) p.join();
  // Lines sent after a thread's last pass may still be queued, so one more pass is needed once all
  // producers have ended.
  manager_.WritePending();
  const auto written = writer.Written();
  ASSERT_EQ(written.size(), std::size_t{Threads * Lines});
  // next[t] is the number expected next from thread t. Threads may interleave freely, but
  // "debug|2:17" gives t = 2 and i = 17 and must come after 2:16. A lost, doubled or swapped line
  // breaks the count.
  std::vector<int> next(Threads, 0);
  for (const std::string& line : written) {
    const std::string body = line.substr(line.find('|') + 1);
    const int t = std::stoi(body.substr(0, body.find(':')));
    const int i = std::stoi(body.substr(body.find(':') + 1));
    EXPECT_EQ(i, next[t]) << line;
    next[t] = i + 1;
  }
  manager_.RemoveWriter(&writer);
}

TEST_F(LogManagerTest, RemovingAWriterWritesItsQueuedLinesFirst) {
  RecordingWriter writer({"debug"}), stranger;
  manager_.AddWriter(&writer);
  ASSERT_TRUE(Enabled("debug"));
  Send("debug", "queued");
  manager_.RemoveWriter(nullptr);
  manager_.RemoveWriter(&stranger);  // never added: nothing happens
  // Neither of the two calls above may flush the queue: the line is still waiting.
  EXPECT_TRUE(writer.Written().empty());
  manager_.RemoveWriter(&writer);
  EXPECT_EQ(writer.Written(), std::vector<std::string>{"debug|queued"});
  EXPECT_FALSE(Enabled("debug"));
  // No writer is left for "debug", so this line must not reach the removed one, which keeps its
  // single line.
  Send("debug", "after removal");
  manager_.WritePending();
  EXPECT_EQ(writer.Written().size(), 1u);
}

TEST_F(LogManagerTest, AFailedBatchIsLostAndTheNextOneIsWritten) {
  RecordingWriter writer({"debug"});
  manager_.AddWriter(&writer);
  ASSERT_TRUE(Enabled("debug"));
  // Set before the first pass, so it hits the batch holding "lost". WritePending must keep the
  // exception to itself, or the test would end here, and it must not offer the batch again.
  writer.FailNextBatch();
  Send("debug", "lost");
  manager_.WritePending();
  Send("debug", "kept");
  manager_.WritePending();
  EXPECT_EQ(writer.Written(), std::vector<std::string>{"debug|kept"});
  manager_.RemoveWriter(&writer);
}

TEST_F(LogManagerTest, AWriterThatThrowsInItsAcceptanceTestIsLeftOutThatTime) {
  // Added ahead of the working writer, so the manager has to catch the exception and go on to ask
  // the next one. The throwing writer then counts as not accepting.
  class Refusing : public RecordingWriter {
   public:
    bool IsEnabled(UStringRef<UTF8>) override { throw std::runtime_error("settings unreadable"); }
  } refusing;
  RecordingWriter writer({"debug"});
  manager_.AddWriter(&refusing);
  manager_.AddWriter(&writer);
  EXPECT_TRUE(Enabled("debug"));
  Send("debug", "x");
  manager_.WritePending();
  EXPECT_EQ(writer.Written(), std::vector<std::string>{"debug|x"});
  EXPECT_TRUE(refusing.Written().empty());
  manager_.RemoveWriter(&refusing);
  manager_.RemoveWriter(&writer);
}

// A writer whose disk hangs until released.
class StuckWriter : public RecordingWriter {
 public:
  using RecordingWriter::RecordingWriter;
  // Blocks before the base class takes its mutex, so IsEnabled can still answer on another thread
  // meanwhile. Later batches go straight through.
  void WriteLines(const std::vector<CopiedUString<UTF8>>& lines) override {
    if (first_) {
      first_ = false;
      entered_.set_value();
      release_.get_future().wait();
    }
    RecordingWriter::WriteLines(lines);
  }
  bool first_ = true;
  // entered_ tells the test that the batch has reached the writer, release_ lets it go on. A
  // promise can be set only once, which is why first_ guards both.
  std::promise<void> entered_, release_;
};

TEST_F(LogManagerTest, ProducersDoNotWaitForAWriterStuckOnTheDisk) {
  StuckWriter writer({"debug", "timing"});
  manager_.AddWriter(&writer);
  ASSERT_TRUE(Enabled("debug"));
  Send("debug", "first");
  std::thread flusher([this] { manager_.WritePending(); });
  // From here on "first" has left the queue, so lines sent later belong to a later batch.
  writer.entered_.get_future().wait();
  // The batch is being written: producers still queue, and even a category
  // asked about for the first time is answered.
  Send("debug", "second");
  EXPECT_TRUE(Enabled("timing"));
  Send("timing", "third");
  writer.release_.set_value();
  flusher.join();
  // The stuck pass wrote only what it had taken before it blocked. The other two lines are still
  // queued, and the removal below writes them.
  EXPECT_EQ(writer.Written(), std::vector<std::string>{"debug|first"});
  manager_.RemoveWriter(&writer);
  EXPECT_EQ(writer.Written(), (std::vector<std::string>{"debug|first", "debug|second", "timing|third"}));
}

TEST(LogManagerThread, LinesAreWrittenByTheLoggingThreadAndTheLastPassAtStop) {
  RecordingWriter writer({"debug"});
  {
    LogManager manager(1000);  // a pass every millisecond
    manager.AddWriter(&writer);
    manager.Start();
    ASSERT_TRUE(manager.IsEnabled(MakeRef("debug")));
    manager.Dispatch(MakeRef("debug"), MakeRef("by the thread"), false);
    // Waiting before Stop proves that the thread wrote the line; otherwise the last pass in Stop
    // could have done it.
    writer.WaitForLines(1);
    manager.Stop();
    manager.RemoveWriter(&writer);
  }
  RecordingWriter late({"debug"});
  // With an hour between passes the thread will not get to the line in time, so its arrival shows
  // the last pass made by Stop.
  LogManager manager(3600LL * 1000000);
  manager.AddWriter(&late);
  manager.Start();
  ASSERT_TRUE(manager.IsEnabled(MakeRef("debug")));
  manager.Dispatch(MakeRef("debug"), MakeRef("queued at stop"), false);
  manager.Stop();
  EXPECT_EQ(late.Written(), std::vector<std::string>{"debug|queued at stop"});
  EXPECT_EQ(writer.Written(), std::vector<std::string>{"debug|by the thread"});
  manager.RemoveWriter(&late);
}

// The message of one line of standard error in the log file's form,
// "{time} - {message}"; empty when the line has another form.
std::string StampedMessage(const std::string& written) {
  // A time such as "Sat, 12 Dec 2026 04:09:28 +0000" has 31 characters, so the separator must
  // start at index 31. When it is missing, find returns npos, which is refused by the same test.
  const std::size_t dash = written.find(" - ");
  if (dash != 31 || written.empty() || written.back() != '\n') return "";
  try {
    (void)DateTime::Parse(MakeRef(written.substr(0, dash)));
  } catch (...) {
    return "";
  }
  // Leaves out the time, the three separator characters and the newline. "before the writer" makes
  // a line of 52 characters, and 52 - 31 - 4 = 17 is the length of the message.
  return written.substr(dash + 3, written.size() - dash - 4);
}

TEST(LogManagerSeam, WhileRunningTheManagerReceivesEveryLogLine) {
  LogManager manager(3600LL * 1000000);
  RecordingWriter writer({"debug", "critical"});
  // LogMessage and IsLogCategoryEnabled name no manager; they reach this one from Start until
  // Stop.
  manager.Start();
  // No writer yet: a critical line still reaches standard error.
  testing::internal::CaptureStderr();
  { LogMessage("critical") << "before the writer"; }
  EXPECT_EQ(StampedMessage(testing::internal::GetCapturedStderr()), "before the writer");

  manager.AddWriter(&writer);
  EXPECT_TRUE(IsLogCategoryEnabled("debug"));
  EXPECT_FALSE(IsLogCategoryEnabled("performance"));
  { LogMessage("debug") << "value " << 7; }
  { LogMessage("performance") << "dropped"; }
  { LogMessage(MakeRef("critical"), 0, 2, MakeRef(""), 7, 15, 6) << "audit form"; }
  // Writes the queued lines while the manager still runs. "dropped" is not among them, since no
  // writer accepts "performance".
  manager.RemoveWriter(&writer);
  manager.Stop();
  EXPECT_EQ(writer.Written(), (std::vector<std::string>{"debug|value 7", "Not implemented ... "}));

  // After Stop the previous sink has the lines again.
  EXPECT_FALSE(IsLogCategoryEnabled("debug"));
  testing::internal::CaptureStderr();
  { LogMessage("critical") << "after stop"; }
  EXPECT_EQ(StampedMessage(testing::internal::GetCapturedStderr()), "after stop");
}

}  // namespace

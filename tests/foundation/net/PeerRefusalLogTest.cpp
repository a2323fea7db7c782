#include "foundation/net/PeerRefusalLog.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/errors/LogSeam.h"

namespace {

IPAddress At(const std::string& text) { return IPAddress(MakeRef(text)); }

constexpr std::int64_t Second = 1000000;

// The critical lines written while it is installed.
class CriticalLines : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { return true; }
  void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool) override {
    if (AsStringView(category) != "critical") return;
    const std::lock_guard<std::mutex> hold(lock_);
    lines_.emplace_back(AsStringView(message));
  }
  std::vector<std::string> Lines() {
    const std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

class CapturedCriticalLines {
 public:
  CapturedCriticalLines() : previous_(InstallLogSink(sink_)) {}
  ~CapturedCriticalLines() { InstallLogSink(previous_); }
  std::vector<std::string> Lines() { return sink_->Lines(); }

 private:
  std::shared_ptr<CriticalLines> sink_ = std::make_shared<CriticalLines>();
  std::shared_ptr<LogSink> previous_;
};

// A peer is told of once, then not again until a minute has passed; each
// peer (an IPv6 /64 as one) on its own clock.
TEST(PeerRefusalLog, APeerIsToldOfAtMostOnceAMinute) {
  PeerRefusalLog log;
  struct Case {
    const char* peer;
    std::int64_t at;
    bool due;
    const char* why;
  };
  const Case cases[] = {
      {"192.0.2.1", 5 * Second, true, "the first refusal"},
      {"192.0.2.1", 6 * Second, false, "a second within the minute"},
      {"192.0.2.2", 6 * Second, true, "another address has its own minute"},
      {"2001:db8::1", 7 * Second, true, "an IPv6 host"},
      {"2001:db8::2", 8 * Second, false, "the same /64"},
      {"2001:db8:0:1::1", 8 * Second, true, "another /64"},
      {"192.0.2.1", 64 * Second, false, "a moment short of the minute"},
      {"192.0.2.1", 65 * Second, true, "a minute after the line"},
      {"192.0.2.1", 100 * Second, false, "the minute runs from the last line"},
  };
  for (const Case& c : cases) EXPECT_EQ(log.Due(At(c.peer), c.at), c.due) << c.why;
}

// One limit writes at most LinesPerMinute lines about single peers a
// minute, however many peers it refuses; the refusals past them are counted
// and summed up in one line, written by the first call after the minute (a
// refusal or a flush) or when the limit goes. The count covers the whole
// minute: every address refused and every refusal, those with lines of their
// own too. Beyond the peers it remembers it counts the refusals, and the
// addresses as "at least".
TEST(PeerRefusalLog, PastAFewLinesAMinuteALimitSumsItsRefusalsUp) {
  // `addresses` peers from 10.0.0.1 (10.0.0.0 + first) on, each refused
  // `times` times, spread evenly from `from` to `to`; then a flush at
  // `flushAt` when it is not 0.
  struct Burst {
    int first;
    int addresses;
    int times;
    std::int64_t from;
    std::int64_t to;
    std::int64_t flushAt = 0;
  };
  struct Case {
    const char* name;
    std::vector<Burst> bursts;
    int due;                           // lines about single peers
    std::vector<std::string> summary;  // summary lines while the log lives
    bool summaryAtTheEnd;              // one more when it goes
  };
  const std::string connections = "Refusals by the connections: ";
  const int many = static_cast<int>(PeerRefusalLog::RememberedPeers) + 10;
  const Case cases[] = {
      {"128 addresses in 3 s, then one more a minute later",
       {{1, 128, 2, 0, 3 * Second}, {200, 1, 1, 61 * Second, 61 * Second}},
       PeerRefusalLog::LinesPerMinute + 1,
       {connections + "128 addresses turned away 256 times in one minute, 5 of them named in lines of their own "
                      "(at most 5 a minute)"},
       false},
      {"a flush after the minute writes the summary",
       {{1, 128, 1, 0, 3 * Second, 59 * Second}, {1, 0, 0, 0, 0, 60 * Second}},
       PeerRefusalLog::LinesPerMinute,
       {connections + "128 addresses turned away 128 times in one minute, 5 of them named in lines of their own "
                      "(at most 5 a minute)"},
       false},
      {"the count is written when the limit goes", {{1, 128, 1, 0, 3 * Second}}, PeerRefusalLog::LinesPerMinute, {},
       true},
      {"a new minute starts afresh",
       {{1, 6, 1, 0, 3 * Second}, {100, 6, 1, 70 * Second, 73 * Second}, {1, 0, 0, 0, 0, 140 * Second}},
       2 * PeerRefusalLog::LinesPerMinute,
       {connections + "6 addresses turned away 6 times in one minute, 5 of them named in lines of their own "
                      "(at most 5 a minute)",
        connections + "6 addresses turned away 6 times in one minute, 5 of them named in lines of their own "
                      "(at most 5 a minute)"},
       false},
      {"a few addresses write their lines and no summary",
       {{1, PeerRefusalLog::LinesPerMinute, 20, 0, 3 * Second}, {1, 0, 0, 0, 0, 61 * Second}},
       PeerRefusalLog::LinesPerMinute,
       {},
       false},
      {"one address refused again within its minute writes nothing more",
       {{1, 1, 100, 0, 3 * Second}, {1, 1, 1, 30 * Second, 30 * Second}, {1, 0, 0, 0, 0, 61 * Second}},
       1,
       {},
       false},
      {"more addresses than it remembers",
       {{1, many, 1, 0, 3 * Second}, {1, 0, 0, 0, 0, 61 * Second}, {many + 1, 1, 1, 62 * Second, 62 * Second}},
       PeerRefusalLog::LinesPerMinute + 1,
       {connections + "at least 4096 addresses turned away " + std::to_string(many) +
        " times in one minute, 5 of them named in lines of their own (at most 5 a minute)"},
       false},
  };
  const auto peer = [](int n) {
    return At("10." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." +
              std::to_string(n & 255));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedCriticalLines captured;
    int due = 0;
    {
      PeerRefusalLog log("the connections");
      for (const Burst& b : c.bursts) {
        const int refusals = b.addresses * b.times;
        for (int i = 0; i < refusals; ++i) {
          const std::int64_t at = refusals > 1 ? b.from + (b.to - b.from) * i / (refusals - 1) : b.from;
          if (log.Due(peer(b.first + i % b.addresses), at)) ++due;
        }
        if (b.flushAt != 0) log.Flush(b.flushAt);
      }
      EXPECT_EQ(captured.Lines(), c.summary);
    }
    EXPECT_EQ(due, c.due);
    std::vector<std::string> all = c.summary;
    if (c.summaryAtTheEnd)
      all.push_back(connections + "128 addresses turned away 128 times in one minute, 5 of them named in lines of "
                                  "their own (at most 5 a minute)");
    EXPECT_EQ(captured.Lines(), all);
  }
}

// A refusal of this machine or the parent is told of whatever strangers'
// lines came before it in the minute, and even when strangers fill the
// peers remembered; like any peer's, once a minute per address. The
// summary names it among the lines, outside the cap.
TEST(PeerRefusalLog, ThisMachineAndTheParentAreToldOfPastTheCap) {
  const int many = static_cast<int>(PeerRefusalLog::RememberedPeers) + 10;
  const struct {
    const char* name;
    int strangers;  // refused first, one each, within 3 s
    int own;        // refusals of 10.255.0.1, this machine, at 10 s on
    int ownDue;
    std::string summary;  // written by a flush after the minute
  } cases[] = {
      {"after five strangers' lines", 20, 1, 1,
       "Refusals by the threads: 21 addresses turned away 21 times in one minute, 6 of them named in lines of "
       "their own (at most 5 a minute, those of this machine and its parent not counted)"},
      {"refused again within its minute", 20, 3, 1,
       "Refusals by the threads: 21 addresses turned away 23 times in one minute, 6 of them named in lines of "
       "their own (at most 5 a minute, those of this machine and its parent not counted)"},
      {"strangers fill the peers remembered", many, 1, 1,
       "Refusals by the threads: at least 4097 addresses turned away " + std::to_string(many + 1) +
           " times in one minute, 6 of them named in lines of their own (at most 5 a minute, those of this "
           "machine and its parent not counted)"},
  };
  const PeerStanding own = PeerStanding::Judged(At("10.255.0.1"), PeerRank::Own);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedCriticalLines captured;
    PeerRefusalLog log("the threads");
    int strangersDue = 0;
    for (int i = 0; i < c.strangers; ++i) {
      const PeerStanding stranger = PeerStanding::Judged(
          At("10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
             std::to_string(i & 255)),
          PeerRank::Stranger);
      if (log.Due(stranger, 3 * Second * i / c.strangers)) ++strangersDue;
    }
    int ownDue = 0;
    for (int i = 0; i < c.own; ++i) ownDue += log.Due(own, 10 * Second + i) ? 1 : 0;
    EXPECT_EQ(strangersDue, static_cast<int>(PeerRefusalLog::LinesPerMinute));
    EXPECT_EQ(ownDue, c.ownDue);
    log.Flush(61 * Second);
    EXPECT_EQ(captured.Lines(), std::vector<std::string>{c.summary});
  }
}

}  // namespace

/*
 * Checks, character for character, the text that the transfer statistics log writes into a sink
 * held in memory. The first test drives the log through DynamicThrottlePolicy on a clock set by
 * hand; the other two call the log directly. Times are in microseconds and rates in bytes per
 * microsecond, so a rate of 0.001 prints as 1000 Bps. The direct tests clear the sink after Start,
 * which keeps the opening line out of their comparisons.
 */
#include "http/server/TransferStatisticsLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/server/DynamicThrottlePolicy.h"

namespace transfer_statistics_log_test {
namespace {

// Shared by the whole process, so a test that uses the clock sets it before building the policy.
std::int64_t now = 0;
std::int64_t Now() { return now; }

// Remembers the text and whether the sink was begun and ended.
class Sink : public DataReceiver {
 public:
  void Begin() override { ++begins; }
  void ReceiveRange(const std::uint8_t* b, const std::uint8_t* e) override {
    text.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(e - b));
  }
  void End() override { ++ends; }
  std::string text;
  int begins = 0;
  int ends = 0;
};

const std::string kPenaltyBlockOfZeros =
    "\n\tPenalty for sending:     0\n\t            not sending: 0\n\t            fullness:    0"
    "\n\t            stalling:    0\n\t            lateness:    0\n";

TEST(TransferStatisticsLog, ThePolicyLogsATransfer) {
  Sink sink;
  now = 0;
  DynamicThrottlePolicy policy(&Now, &sink);
  policy.SetMaximumRate(1000 / 1e6);  // 1000 bytes per second
  policy.Start();
  now = 1000000;
  policy.Penalty(now, 1000, 1000);  // one second of debt: a line of its own
  now = 6000000;
  // The block comes out before this call is counted: it shows 1000 bytes outstanding and a sending
  // penalty of 1000000, not twice that. 1000 bytes at 1024 Bps give the 976562 microseconds.
  policy.Penalty(now, 1000, 1000);  // five seconds on: the status block first
  now = 7000000;
  // Only one second after the last block, so just a penalty line appears. The total of 3147728
  // bytes is reported as 3 megabytes.
  policy.Penalty(now, 1048576 * 3, 1048576 * 3);
  policy.End();

  const std::string expected =
      "\n---Transfer started---\n"
      "\t\t\t\t\tpenalty 1000000 for 1000 sent\n"
      "6000000"
      "\n\tOutput rate: 166 Bps (16%)"        // 1000 bytes in 6 s, of 1024 Bps estimated
      "\n\tBytes outstanding: 1000 (976562 microseconds)"
      "\n\tBandwidth estimate: 1024 Bps"
      "\n\tLatency estimate:   0 microseconds"
      "\n\tCapacity estimate:  1073741824 bytes"
      "\n\tPenalty for sending:     1000000\n\t            not sending: 0\n\t            fullness:    0"
      "\n\t            stalling:    0\n\t            lateness:    0\n"
      "\t\t\t\t\tpenalty 1000000 for 1000 sent\n"
      "\t\t\t\t\tpenalty 3145728000 for 3145728 sent\n"
      "\n---Transfer ended.  3 megabytes sent.---\n";
  EXPECT_EQ(sink.text, expected);
  EXPECT_EQ(sink.begins, 1);
  EXPECT_EQ(sink.ends, 1);
}

TEST(TransferStatisticsLog, PenaltyLinesFromOneSecondOn) {
  using Kind = TransferStatisticsLog::Kind;
  struct Case {
    Kind kind;
    TimeDebt debt;
    std::uint64_t amount;
    std::int64_t delay;
    std::string line;
  };
  // Either part of the debt reaching 1000000 in size, with either sign, is enough for a line; the
  // parts are not added, so 999999 twice logs nothing. A second part of zero is left out, while a
  // first part of zero is printed.
  const std::vector<Case> cases = {
      {Kind::Sending, {999999, 999999}, 5, 0, ""},
      {Kind::Sending, {1000000, 0}, 5, 0, "penalty 1000000 for 5 sent\n"},
      {Kind::Sending, {10, -2000000}, 1, 0, "penalty 10 -2000000 for 1 sent\n"},
      {Kind::NotSending, {2000000, 3000000}, 7, 0, "penalty 2000000 +3000000 for 7 left unsent\n"},
      {Kind::Fullness, {1500000, 1500000}, 42, 0, "penalty 1500000 +1500000 for 42 still in transit\n"},
      {Kind::Lateness, {0, 4000000}, 10, 250, "penalty 0 +4000000 for 10 late by 250\n"},
      {Kind::Stalling, {-1200000, 0}, 0, 0, "penalty -1200000 for stalling\n"},
  };
  for (const Case& c : cases) {
    Sink sink;
    TransferStatisticsLog log(&sink);
    log.Start();
    sink.text.clear();
    log.Penalty(c.kind, c.debt, c.amount, c.delay);
    EXPECT_EQ(sink.text, c.line.empty() ? "" : "\t\t\t\t\t" + c.line) << c.line;
  }
}

TEST(TransferStatisticsLog, StatusSumsPerPeriod) {
  using Kind = TransferStatisticsLog::Kind;
  Sink sink;
  TransferStatisticsLog log(&sink);
  log.Start();
  log.Penalty(Kind::Sending, {10, 0}, 1);
  log.Penalty(Kind::Sending, {5, 0}, 1);
  log.Penalty(Kind::NotSending, {5, 7}, 1);
  // Positive and negative second parts are summed apart, so 4 and -3 print as "+4 -3" and do not
  // cancel to 1.
  log.Penalty(Kind::Lateness, {0, 4}, 1, 1);
  log.Penalty(Kind::Lateness, {0, -3}, 1, 1);
  log.Arrived(300);
  log.Sent(4999999, 0, 1000, 0.001, 100);  // not yet five seconds
  sink.text.clear();
  // 1000 bytes over 5 s give 200 Bps, 20% of the estimate; 1000 sent less 300 arrived leave 700
  // outstanding.
  log.Sent(5000000, 1000, 0, 0.001, 100);
  EXPECT_EQ(sink.text,
            "5000000\n\tOutput rate: 200 Bps (20%)\n\tBytes outstanding: 700 (700000 microseconds)"
            "\n\tBandwidth estimate: 1000 Bps\n\tLatency estimate:   0 microseconds\n\tCapacity estimate:  100 bytes"
            "\n\tPenalty for sending:     15\n\t            not sending: 5 +7\n\t            fullness:    0"
            "\n\t            stalling:    0\n\t            lateness:    0 +4 -3\n");

  // The next period starts at the block with its sums at zero.
  sink.text.clear();
  log.SetLatency(1234);
  // The rate covers this period alone: 3000 - 1000 bytes in 5 s is 400 Bps. The outstanding bytes
  // carry over from the period before, unlike the penalty sums.
  log.Sent(10000000, 3000, 0, 0.001, 100);
  EXPECT_EQ(sink.text,
            "10000000\n\tOutput rate: 400 Bps (40%)\n\tBytes outstanding: 700 (700000 microseconds)"
            "\n\tBandwidth estimate: 1000 Bps\n\tLatency estimate:   1234 microseconds"
            "\n\tCapacity estimate:  100 bytes" +
                kPenaltyBlockOfZeros);
}

}  // namespace
}  // namespace transfer_statistics_log_test

#pragma once
// An optional text log of one paced transfer, for looking at how the dynamic
// throttle behaves on a real path: every penalty of a second or more on a
// line of its own, and every five seconds a status block with the output
// rate, the bytes in flight, the path estimates and the penalty sums of the
// period. Without a sink every call returns at once; the relay's server
// never gives one.
//
//   std::string text;
//   StringReceiver sink(&text);
//   DynamicThrottlePolicy policy(clock, &sink);   // the policy feeds its log
#include <cstdint>

#include "foundation/streams/ByteStreams.h"
#include "http/server/TimeDebtThrottle.h"

class TransferStatisticsLog {
 public:
  enum class Kind { Sending, NotSending, Fullness, Stalling, Lateness };

  explicit TransferStatisticsLog(DataReceiver* sink = nullptr) : sink_(sink) {}

  bool IsOn() const { return sink_ != nullptr; }
  // Begins the sink and the transfer's lines; sums and period start at 0.
  void Start();
  // The closing line (whole megabytes sent), then the sink's End.
  void End();
  // One send of `size` bytes at `time` (µs since the start) after
  // `sentBefore` bytes; writes the status block when the period has lasted
  // five seconds and starts the next one here. The estimates are the
  // policy's at this send.
  void Sent(std::int64_t time, std::uint64_t sentBefore, std::uint64_t size, double bandwidth,
            std::uint64_t capacity);
  void Arrived(std::uint64_t size);
  // The round trip estimated at the latest matched arrival report.
  void SetLatency(std::int64_t roundTrip) { latency_ = roundTrip; }
  // Adds the penalty to its kind's sums and writes a line for one of a
  // second or more. `amount` is what the kind's line names: the bytes sent,
  // left unsent, in transit or late; `delay` only for lateness.
  void Penalty(Kind kind, const TimeDebt& debt, std::uint64_t amount = 0, std::int64_t delay = 0);

 private:
  struct Sums {
    std::int64_t linear = 0;
    std::int64_t positive = 0;
    std::int64_t negative = 0;
  };
  static constexpr int KindCount = 5;

  void Put(const std::string& text);
  void WriteStatus(std::int64_t time, std::uint64_t sentBefore);

  DataReceiver* sink_;
  std::int64_t periodStart_ = 0;
  std::uint64_t periodOffset_ = 0;
  double bandwidth_ = 0;
  std::uint64_t capacity_ = 0;
  std::int64_t latency_ = 0;
  Sums sums_[KindCount];
  std::uint64_t bytesSent_ = 0;
  std::uint64_t bytesArrived_ = 0;
};

#pragma once
// The pacing policy of every response the server sends asynchronously.
//
// Plain rate limiting: each send costs its transmission time at the maximum
// rate. Dynamic throttling: the client sends back, on the same connection, an
// arrival-time stream (foundation/system/ArrivalTime.h) saying when each piece
// arrived; from it the policy estimates the path's bandwidth, round trip and
// capacity, aims at a fraction of the bandwidth (never above the maximum
// rate), and charges extra debt when the connection does not take what it is
// offered, when more is in flight than the path holds, when reports stop and
// when data arrives late. A client that sends no reports leaves a plain rate
// limiter.
//
//   DynamicTimeDebtThrottle pacing;
//   pacing.Policy().SetMaximumRate(100000 / 1e6);      // 100000 bytes per second
//   pacing.Start();
//   ... pacing.Throttle().NextSendTime(), SendBudget(), RecordSent(...)
//   ... bytes the client sent back: pacing.Arrivals().ReceiveRange(b, e)
//   pacing.End();
#include <cstdint>
#include <vector>

#include "foundation/system/ArrivalTime.h"
#include "http/server/TimeDebtThrottle.h"
#include "http/server/TransferStatisticsLog.h"

// Minimum one-way delays between two unrelated clocks. Only differences
// within one clock and a pair's delay (second minus first) mean anything. An
// old minimum ages by 1 µs per 1000 µs, so drifting clocks are followed.
class OneWayDelayTracker {
 public:
  struct Pair {
    std::int64_t first = 0;
    std::int64_t second = 0;
    bool IsEmpty() const { return first == 0 && second == 0; }
    std::int64_t Delay() const;
  };

  // The buckets grow with the first reports: every answer the server sends
  // has a tracker, and most never hear from their client.
  OneWayDelayTracker() = default;
  void Clear();
  // A report (client time, relay time): its delay above the minimum.
  std::int64_t ReportSample(std::int64_t clientTime, std::int64_t relayTime);
  // `size` bytes sent at `sendTime` (relay clock) fully arrived at
  // `arrivalTime` (client clock): the queueing delay, at least 0.
  std::int64_t DataSample(std::uint64_t size, std::int64_t sendTime, std::int64_t arrivalTime);
  // Minimum data delay plus minimum report delay; an hour while unknown.
  std::int64_t RoundTrip() const;
  std::uint64_t MinimumSampleSize() const { return overallSize_; }

 private:
  static bool Wins(const Pair& candidate, const Pair& stored);

  static constexpr std::uint64_t BucketWidth = 64;
  Pair reportMinimum_;
  Pair overallMinimum_;
  std::uint64_t overallSize_ = 0;
  std::uint64_t partialSize_ = 0;
  Pair partialMaximum_;
  std::vector<Pair> buckets_;
};

class DynamicThrottlePolicy : public TimeDebtPolicy, public ArrivalTimeReceiver {
 public:
  // With a statistics sink the transfer is logged as text into it
  // (TransferStatisticsLog); the server gives none.
  explicit DynamicThrottlePolicy(ThrottleClock clock = nullptr, DataReceiver* statisticsSink = nullptr);

  // Never below 102.4 bytes per second.
  void SetMaximumRate(double bytesPerMicrosecond);
  // Clamped to [0.001, 1].
  void SetFraction(double fraction);

  void Start() override;
  TimeDebt Penalty(std::int64_t now, std::uint64_t sent, std::uint64_t offered) override;
  void End() override { statistics_.End(); }

  // The arrival-time stream's receiver side.
  void Begin() override;
  void Arrival(std::uint64_t offset, std::uint32_t size, std::uint64_t time) override;

  double TargetRate() const;
  double MaximumRate() const { return maximumRate_; }
  double Fraction() const { return fraction_; }
  double BandwidthEstimate() const { return bandwidth_; }
  std::uint64_t CapacityEstimate() const { return capacity_; }
  std::uint64_t BytesSent() const { return bytesSent_; }
  std::uint64_t BytesArrived() const { return bytesArrived_; }
  std::int64_t RoundTrip() const { return tracker_.RoundTrip(); }

 private:
  struct SentChunkRecord {
    std::uint64_t offset;
    std::uint64_t size;
    std::int64_t time;
  };
  static constexpr std::size_t SendLogLimit = 1024;

  std::uint64_t CapacityBytes() const;
  std::int64_t FullnessPenalty(std::uint64_t inFlight) const;
  TimeDebt Lateness(std::uint64_t bytes, std::int64_t queueing) const;
  std::int64_t Now() const;

  ThrottleClock clock_;
  std::int64_t startTime_;
  // Ring buffer of at most SendLogLimit records, oldest at logHead_.
  std::vector<SentChunkRecord> sendLog_;
  std::size_t logHead_ = 0;
  std::size_t logCount_ = 0;
  OneWayDelayTracker tracker_;
  double fraction_ = 1.0;
  double maximumRate_;
  double bandwidth_ = 0;
  std::uint64_t capacity_ = 0;
  TimeDebt committedLateness_;
  std::uint64_t largestArrival_ = 0;
  std::uint64_t largestSend_ = 0;
  std::uint64_t bytesSent_ = 0;
  std::uint64_t bytesArrived_ = 0;
  std::uint64_t currentRecord_ = 0;
  TimeDebt currentLateness_;
  std::int64_t lastArrivalTime_ = 0;
  std::int64_t lastSendTime_ = 0;
  TransferStatisticsLog statistics_;
};

// What the server embeds per response: the arrival parser feeding the policy,
// and the throttle consulting it. Half-life 15 s, chunk 2 KiB to 1 MiB,
// 50 ms minimum pause after a partial send, debt caps 10 s linear and about
// 19.5 s decaying.
class DynamicTimeDebtThrottle {
 public:
  explicit DynamicTimeDebtThrottle(ThrottleClock clock = nullptr, DataReceiver* statisticsSink = nullptr);
  DynamicTimeDebtThrottle(const DynamicTimeDebtThrottle&) = delete;
  DynamicTimeDebtThrottle& operator=(const DynamicTimeDebtThrottle&) = delete;

  // Starts the throttle (and with it the policy) and the arrival parser.
  void Start();
  void End();

  DataReceiver& Arrivals() { return arrivals_; }
  TimeDebtDataThrottle& Throttle() { return throttle_; }
  DynamicThrottlePolicy& Policy() { return policy_; }
  const DynamicThrottlePolicy& Policy() const { return policy_; }

 private:
  DynamicThrottlePolicy policy_;
  ArrivalTimeMaker arrivals_;
  TimeDebtDataThrottle throttle_;
};

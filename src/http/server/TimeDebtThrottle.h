#pragma once
// Time-debt pacing of one outgoing byte stream.
//
// Every send is charged a debt in microseconds that a TimeDebtPolicy works
// out; the sender may send again only once the debt has been waited off. The
// debt has a linear part, which elapsed time pays off one for one, and a
// decaying part, of which only the share that does not decay away during the
// wait has to be waited for. The throttle also adapts the bytes it grants per
// send opportunity (the chunk) between a minimum and a maximum: sends that the
// socket keeps taking only partly shrink it, full sends with short waits grow
// it.
//
//   TimeDebtDataThrottle throttle(15000000, 2048, 1 << 20, 50000, 10000000, 10);
//   throttle.SetPolicy(&policy);
//   throttle.Start();
//   if (now + 15000 >= throttle.NextSendTime() && throttle.SendBudget() != 0) {
//     const auto sent = Write(throttle.SendBudget());
//     throttle.RecordSent(now, sent, throttle.SendBudget());
//   }
//
// Times are signed microseconds of MonotonicMicroseconds (or the clock given
// for tests); rates are bytes per microsecond. Not thread-safe: one throttle
// belongs to the one thread that drives its connection.
#include <cstdint>

// The clock a throttle reads itself; tests hand in their own.
using ThrottleClock = std::int64_t (*)();

// Debt of one send: the linear and the decaying part, either may be negative.
struct TimeDebt {
  std::int64_t linear = 0;
  std::int64_t decaying = 0;
};

class TimeDebtPolicy {
 public:
  virtual ~TimeDebtPolicy() = default;
  virtual void Start() {}
  // Without a policy of its own, every send costs 20 ms whatever it carried.
  virtual TimeDebt Penalty(std::int64_t now, std::uint64_t sent, std::uint64_t offered);
  virtual void End() {}
};

class DataThrottle {
 public:
  virtual ~DataThrottle() = default;
  virtual void Start() = 0;
  virtual std::int64_t NextSendTime() const = 0;
  virtual std::uint64_t SendBudget() const = 0;
  // `sent` of the `offered` bytes were taken by the connection at `now`.
  virtual void RecordSent(std::int64_t now, std::uint64_t sent, std::uint64_t offered) = 0;
  virtual void End() = 0;
};

class TimeDebtDataThrottle : public DataThrottle {
 public:
  TimeDebtDataThrottle(std::int64_t halfLife, std::uint64_t minimumChunk, std::uint64_t maximumChunk,
                       std::int64_t minimumDelay, std::int64_t maximumLinearDebt, double convergenceFactor,
                       ThrottleClock clock = nullptr);

  // The policy is not owned; it must outlive every call.
  void SetPolicy(TimeDebtPolicy* policy) { policy_ = policy; }
  // A full send never waits longer than this rate needs for it; 0: no floor.
  void SetMinimumRate(double bytesPerMicrosecond) { minimumRate_ = bytesPerMicrosecond; }

  void Start() override;
  std::int64_t NextSendTime() const override { return nextSendTime_; }
  std::uint64_t SendBudget() const override { return budget_; }
  void RecordSent(std::int64_t now, std::uint64_t sent, std::uint64_t offered) override;
  void End() override;

  std::uint64_t Chunk() const { return chunk_; }
  std::uint64_t MaximumChunk() const { return maximumChunk_; }
  std::uint64_t MaximumDecayingDebt() const { return maximumDecayingDebt_; }
  std::int64_t LinearDebt() const { return linearDebt_; }
  std::int64_t DecayingDebt() const { return decayingDebt_; }
  // The wait that the current debts call for.
  std::uint32_t Wait() const;

 private:
  void AddDebt(std::int64_t linear, std::int64_t decaying);

  double decayConstant_;
  std::uint64_t maximumDecayingDebt_;
  std::uint64_t minimumChunk_;
  std::uint64_t maximumChunk_;
  std::int64_t minimumDelay_;
  std::int64_t maximumLinearDebt_;
  double minimumRate_ = 0;
  TimeDebtPolicy* policy_ = nullptr;
  ThrottleClock clock_;
  std::int64_t linearDebt_ = 0;
  std::int64_t decayingDebt_ = 0;
  std::uint64_t chunk_;
  std::int64_t lastCall_ = 0;
  std::int64_t nextSendTime_ = 0;
  std::uint64_t budget_;
  std::uint64_t largestSend_ = 0;
  std::uint32_t shrinkCount_ = 0;
  std::uint32_t growCount_ = 0;
};

// Addition and subtraction that stop at the ends of the signed 64-bit range:
// debts and times can be "forever" (a rate of 0), and a sum must never wrap.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b);

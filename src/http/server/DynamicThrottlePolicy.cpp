/*
 * Works out how much waiting a paced response owes for what it sends, from its own log of sends
 * and from the client's reports of what arrived and when. Penalty logs a send and adds up its
 * debts; Arrival matches a report to the logged send, feeds the delay tracker and renews the
 * estimates of bandwidth and capacity that the next Penalty uses. Lateness found by Arrival waits
 * in the shared state until a later Penalty charges it. Start resets the sending side and Begin
 * the arrival side, and a new transfer needs both. Times are in microseconds and rates in bytes
 * per microsecond.
 */
#include "http/server/DynamicThrottlePolicy.h"

#include <algorithm>
#include <limits>

#include "foundation/system/Clock.h"

namespace {

constexpr std::int64_t Forever = std::numeric_limits<std::int64_t>::max();
constexpr double NoLimit = 18446744073709551615.0 / 1000000.0;
// About 102 bytes a second; being above 0, it keeps TimeFor from answering Forever for the maximum
// rate alone.
constexpr double SmallestMaximumRate = 1024.0 / 1000000.0 / 10.0;
constexpr double StartBandwidth = 1024.0 / 1000000.0;
constexpr std::uint64_t StartCapacity = 1073741824;
// Below this many bytes in flight a path cannot be said to be full.
constexpr std::uint64_t SmallestCapacity = 552;
// One hour: until both directions have a sample, a round trip this long keeps the stalling test
// from firing early.
constexpr std::int64_t UnknownRoundTrip = 3600000000;

// Differences of times from the client's clock may be anything: they wrap
// instead of overflowing.
std::int64_t Minus(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// The time for n bytes at rate r.
std::int64_t TimeFor(std::uint64_t bytes, double rate) {
  if (rate <= 0) return Forever;
  const double t = static_cast<double>(bytes) / rate;
  // Converting a double beyond the 64-bit range is undefined, so the cut lies just below the
  // limit. 1024 bytes at the start bandwidth give 1,000,000.
  return t >= 9.2e18 ? Forever : static_cast<std::int64_t>(t);
}

// The bytes for t µs at rate r.
std::uint64_t BytesFor(std::int64_t time, double rate) {
  const double b = static_cast<double>(time) * rate;
  if (b <= 0) return 0;
  return b >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(b);
}

// The two parts are summed apart and saturate, so a debt of Forever cannot wrap into a small or
// negative one.
void Add(TimeDebt& total, const TimeDebt& debt) {
  total.linear = SaturatingAdd(total.linear, debt.linear);
  total.decaying = SaturatingAdd(total.decaying, debt.decaying);
}

}  // namespace

// The two times come from different clocks, so a delay holds their unknown offset too. Only the
// difference of two delays taken in the same direction means anything.
std::int64_t OneWayDelayTracker::Pair::Delay() const { return Minus(second, first); }

bool OneWayDelayTracker::Wins(const Pair& candidate, const Pair& stored) {
  if (stored.IsEmpty()) return true;
  if (candidate.IsEmpty()) return false;
  // A stored minimum loosens by a thousandth of the time since it was taken, so an old one gives
  // way in the end. A stored delay of 500 loses, 2,000,000 later, to any delay up to 2500.
  return candidate.Delay() <= SaturatingAdd(stored.Delay(), Minus(candidate.second, stored.second) / 1000);
}

void OneWayDelayTracker::Clear() {
  reportMinimum_ = Pair{};
  overallMinimum_ = Pair{};
  overallSize_ = 0;
  partialSize_ = 0;
  partialMaximum_ = Pair{};
  buckets_.clear();
}

std::int64_t OneWayDelayTracker::ReportSample(std::int64_t clientTime, std::int64_t relayTime) {
  const Pair sample{clientTime, relayTime};
  // The minimum is renewed before the subtraction, so the first sample and every new minimum give
  // 0.
  if (Wins(sample, reportMinimum_)) reportMinimum_ = sample;
  return Minus(sample.Delay(), reportMinimum_.Delay());
}

std::int64_t OneWayDelayTracker::DataSample(std::uint64_t size, std::int64_t sendTime, std::int64_t arrivalTime) {
  const Pair sample{sendTime, arrivalTime};
  const std::uint64_t i = size / BucketWidth;
  const std::uint64_t remainder = size % BucketWidth;
  if (buckets_.size() < i + 1) buckets_.resize(i + 1);
  if (remainder != 0 && partialSize_ < size) {
    partialSize_ = size;
    partialMaximum_ = sample;
  }
  if (Wins(sample, overallMinimum_)) {
    overallMinimum_ = sample;
    overallSize_ = size;
  }
  // A sample is a minimum for its own size and for every smaller one.
  for (std::uint64_t j = i + 1; j-- > 0;) {
    // Goes from the sample's own bucket down and stops at the first one it does not beat. Buckets
    // just made by the resize are empty and lose to it, so none is left unfilled.
    if (!Wins(sample, buckets_[j])) break;
    buckets_[j] = sample;
  }
  if (size >= partialSize_ && Wins(sample, partialMaximum_)) partialMaximum_ = sample;

  if (remainder == 0) return Minus(sample.Delay(), buckets_[i].Delay());
  std::int64_t queueing;
  // A size between two multiples is judged against the next larger bucket: at 2.5 widths, i is 2
  // and bucket 3 is used. When no partial size has reached that far, the largest partial sample
  // stands in.
  if (i + 1 < buckets_.size() && partialSize_ >= (i + 1) * BucketWidth) {
    queueing = Minus(sample.Delay(), buckets_[i + 1].Delay());
  } else {
    queueing = Minus(sample.Delay(), partialMaximum_.Delay());
  }
  // The minimum of a larger size may be longer than this sample's delay, which would otherwise
  // read as negative queueing.
  return std::max<std::int64_t>(queueing, 0);
}

std::int64_t OneWayDelayTracker::RoundTrip() const {
  if (overallMinimum_.IsEmpty() || reportMinimum_.IsEmpty()) return UnknownRoundTrip;
  // (relay report time - send time) - (client report time - arrival time):
  // the two clock offsets cancel.
  const std::int64_t trip =
      Minus(Minus(reportMinimum_.second, overallMinimum_.first), Minus(reportMinimum_.first, overallMinimum_.second));
  // Minimums from different samples, or odd client times, may give 0 or less; the result stays at
  // least 1.
  return trip < 2 ? 1 : trip;
}

// The start time is read through clock_, so clock_ must be declared before startTime_ in the
// class.
DynamicThrottlePolicy::DynamicThrottlePolicy(ThrottleClock clock, DataReceiver* statisticsSink)
    : clock_(clock ? clock : &MonotonicMicroseconds),
      startTime_(clock_()),
      maximumRate_(NoLimit),
      statistics_(statisticsSink) {}

void DynamicThrottlePolicy::SetMaximumRate(double bytesPerMicrosecond) {
  maximumRate_ = std::max(bytesPerMicrosecond, SmallestMaximumRate);
}

void DynamicThrottlePolicy::SetFraction(double fraction) {
  // Never 0, as Lateness divides by it.
  fraction_ = fraction > 1 ? 1.0 : std::max(fraction, 0.001);
}

std::int64_t DynamicThrottlePolicy::Now() const { return Minus(clock_(), startTime_); }

// Leaves the arrival counts to Begin. A bytesArrived_ kept from an earlier transfer would exceed
// the new bytesSent_ and wrap the unsigned count in flight.
void DynamicThrottlePolicy::Start() {
  logHead_ = 0;
  logCount_ = 0;
  tracker_.Clear();
  startTime_ = clock_();
  lastSendTime_ = 0;
  bandwidth_ = StartBandwidth;
  capacity_ = StartCapacity;
  committedLateness_ = TimeDebt{};
  largestSend_ = 0;
  bytesSent_ = 0;
  statistics_.Start();
}

void DynamicThrottlePolicy::Begin() {
  largestArrival_ = 0;
  bytesArrived_ = 0;
  currentRecord_ = 0;
  currentLateness_ = TimeDebt{};
  lastArrivalTime_ = 0;
}

double DynamicThrottlePolicy::TargetRate() const {
  // With nothing reported yet the bandwidth is only a starting guess, so the maximum rate alone
  // paces the sends.
  if (bytesArrived_ == 0) return maximumRate_;
  return std::min(fraction_ * bandwidth_, maximumRate_);
}

std::uint64_t DynamicThrottlePolicy::CapacityBytes() const {
  return static_cast<std::uint64_t>(static_cast<double>(largestArrival_ + capacity_) * fraction_);
}

std::int64_t DynamicThrottlePolicy::FullnessPenalty(std::uint64_t inFlight) const {
  if (bytesArrived_ == 0) return 0;
  const std::uint64_t capacity = CapacityBytes();
  if (inFlight <= capacity) return 0;
  // Half the time the excess takes to drain: 10,000 bytes too many at 1 byte a microsecond cost
  // 5000.
  return TimeFor(inFlight - capacity, bandwidth_) / 2;
}

// Queueing shorter than the bytes' own sending time c is free; beyond it the debt grows with the
// square, up to a factor of 10 before the fraction. With c 1000, queueing 2000 and fraction 1, d
// is 4 - 1 = 3 and the debt 9 x 1000 = 9000; a fraction of 0.5 makes it 36,000.
TimeDebt DynamicThrottlePolicy::Lateness(std::uint64_t bytes, std::int64_t queueing) const {
  const std::int64_t c = std::max<std::int64_t>(TimeFor(bytes, bandwidth_), 1);
  const std::int64_t d = SaturatingAdd(queueing, queueing) / c - 1;
  if (d <= 0) return TimeDebt{};
  const double x = static_cast<double>(std::min<std::int64_t>(d, 10)) / fraction_;
  const double penalty = x * x * static_cast<double>(c);
  return TimeDebt{0, penalty >= 9.2e18 ? Forever : static_cast<std::int64_t>(penalty)};
}

TimeDebt DynamicThrottlePolicy::Penalty(std::int64_t now, std::uint64_t sent, std::uint64_t offered) {
  const std::int64_t t = Minus(now, startTime_);
  // Every response carries a policy but only paced ones ever send through
  // it: the log is made on the first send, not for every answer.
  if (sendLog_.empty()) sendLog_.resize(SendLogLimit);
  // A full log gives up its oldest send, so a report on that one no longer feeds the estimates.
  if (logCount_ == SendLogLimit) {
    logHead_ = (logHead_ + 1) % SendLogLimit;
    --logCount_;
  }
  sendLog_[(logHead_ + logCount_) % SendLogLimit] = SentChunkRecord{bytesSent_, sent, t};
  ++logCount_;
  bytesSent_ += sent;
  largestSend_ = std::max(largestSend_, sent);
  statistics_.Sent(t, bytesSent_ - sent, sent, bandwidth_, capacity_);

  // Taken and cleared together, so lateness is charged once.
  TimeDebt total = committedLateness_;
  committedLateness_ = TimeDebt{};

  // Stalling: the reports stopped coming well before the previous send.
  const std::int64_t roundTrip = tracker_.RoundTrip();
  // Here lastSendTime_ is still that of the previous send. With a round trip of 50,000 and the
  // last report at 1,000,000, a previous send after 1,200,000 counts as stalling. The guard keeps
  // the product from overflowing.
  if (SaturatingAdd(lastArrivalTime_, roundTrip > Forever / 4 ? Forever : 4 * roundTrip) < lastSendTime_) {
    const TimeDebt stalling{FullnessPenalty(bytesSent_ - bytesArrived_), 0};
    statistics_.Penalty(TransferStatisticsLog::Kind::Stalling, stalling);
    Add(total, stalling);
  }
  lastSendTime_ = t;

  const double target = TargetRate();
  const TimeDebt sending{TimeFor(sent, target), 0};
  statistics_.Penalty(TransferStatisticsLog::Kind::Sending, sending, sent);
  Add(total, sending);

  // Not sending: the connection took less than it was offered.
  const std::uint64_t unsent = offered > sent ? offered - sent : 0;
  // largestSend_ already includes this send, so the subtraction below cannot wrap, and a send as
  // large as any before owes nothing here.
  if (unsent != 0 && sent != largestSend_) {
    TimeDebt notSending{TimeFor(largestSend_, target), TimeFor(std::min(largestSend_ - sent, unsent), target)};
    // At least half was refused although the whole offer was no larger than an earlier send. With
    // a largest send of 8000, an offer of 6000, 2000 sent and a target of 1, the decaying debt is
    // 4000 + 800,000.
    if (unsent >= sent && sent + unsent <= largestSend_) {
      const std::int64_t largest = TimeFor(largestSend_, target);
      notSending.decaying = SaturatingAdd(notSending.decaying, largest > Forever / 100 ? Forever : 100 * largest);
    }
    statistics_.Penalty(TransferStatisticsLog::Kind::NotSending, notSending, unsent);
    Add(total, notSending);
  }

  // Fullness: more was in flight before this send than the path holds.
  const std::uint64_t inFlight = bytesSent_ - sent - bytesArrived_;
  // Cannot wrap: Arrival caps bytesArrived_ at what was sent when the report came.
  const std::int64_t full = FullnessPenalty(inFlight);
  statistics_.Penalty(TransferStatisticsLog::Kind::Fullness, TimeDebt{full, full}, inFlight);
  Add(total, TimeDebt{full, full});
  return total;
}

void DynamicThrottlePolicy::Arrival(std::uint64_t offset, std::uint32_t size, std::uint64_t time) {
  const std::int64_t now = Now();
  // A client may claim more than was sent; the in-flight count must never
  // go negative, so what arrived is never more than what was sent.
  bytesArrived_ = std::min(offset + size, bytesSent_);
  // Set before the size is looked at, so an empty report also shows that the client still answers.
  lastArrivalTime_ = now;
  if (size == 0) return;
  largestArrival_ = std::max<std::uint64_t>(largestArrival_, size);
  statistics_.Arrived(size);

  if (logCount_ == 0) return;
  const SentChunkRecord& newest = sendLog_[(logHead_ + logCount_ - 1) % SendLogLimit];
  if (newest.offset + newest.size <= offset) return;
  // The newest record ends past the offset, so the loop stops with at least one left. Dropped
  // sends are gone: a later report on one is ignored for the estimates.
  while (logCount_ > 0) {
    const SentChunkRecord& front = sendLog_[logHead_];
    if (front.offset + front.size > offset) break;
    logHead_ = (logHead_ + 1) % SendLogLimit;
    --logCount_;
  }
  const SentChunkRecord record = sendLog_[logHead_];
  // Only a report that lies within a single send has one send time to measure from.
  if (record.offset > offset || offset + size > record.offset + record.size) return;

  // Counted from the start of the send, as its time was noted there: a send at 4000 with a report
  // of 1000 bytes at 5000 gives 2000.
  const std::uint64_t delivered = offset + size - record.offset;
  const std::int64_t clientTime = static_cast<std::int64_t>(time);
  const std::int64_t queueing = tracker_.DataSample(delivered, record.time, clientTime);
  const std::int64_t reportDelay = tracker_.ReportSample(clientTime, now);

  double divisor = static_cast<double>(Minus(Minus(Minus(now, record.time), queueing), reportDelay));
  // Avoids a division by 0. A negative divisor gives a negative rate, which the comparison below
  // discards.
  if (divisor == 0) divisor = 1;
  const double rate = static_cast<double>(delivered) / divisor;
  // The estimate only rises until Start sets it back.
  if (rate > bandwidth_) bandwidth_ = rate;

  const std::uint64_t inFlightForTrip = BytesFor(tracker_.RoundTrip(), bandwidth_);
  const std::uint64_t minimumSize = tracker_.MinimumSampleSize();
  // Taking the larger value first keeps the unsigned subtraction from wrapping and the result at
  // 552 or more: a minimum size of 1000 gives 4000 for 5000 in flight, and 552 for 500.
  capacity_ = std::max(minimumSize + SmallestCapacity, inFlightForTrip) - minimumSize;
  statistics_.SetLatency(tracker_.RoundTrip());

  // Several reports may cover one send, and the latest replaces the lateness of those before. It
  // is committed only when a report on another send comes.
  if (record.offset != currentRecord_) {
    Add(committedLateness_, currentLateness_);
    currentRecord_ = record.offset;
  }
  currentLateness_ = Lateness(delivered, queueing);
  statistics_.Penalty(TransferStatisticsLog::Kind::Lateness, currentLateness_, delivered, queueing);
}

// The policy must be declared before the members built from it, and the address handed over below
// holds only while this object stays in place.
DynamicTimeDebtThrottle::DynamicTimeDebtThrottle(ThrottleClock clock, DataReceiver* statisticsSink)
    : policy_(clock, statisticsSink), arrivals_(policy_), throttle_(15000000, 2048, 1048576, 50000, 10000000, 10.0, clock) {
  throttle_.SetPolicy(&policy_);
}

void DynamicTimeDebtThrottle::Start() {
  throttle_.Start();
  arrivals_.Begin();
}

void DynamicTimeDebtThrottle::End() {
  throttle_.End();
  arrivals_.End();
}

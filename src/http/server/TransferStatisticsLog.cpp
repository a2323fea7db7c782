#include "http/server/TransferStatisticsLog.h"

#include <string>

namespace {

constexpr std::int64_t StatusPeriod = 5000000;
constexpr std::int64_t LongPenalty = 1000000;

// "linear", " +decaying" when positive, " -decaying" when negative.
std::string DebtText(const TimeDebt& debt) {
  std::string text = std::to_string(debt.linear);
  if (debt.decaying > 0) text += " +" + std::to_string(debt.decaying);
  if (debt.decaying < 0) text += " " + std::to_string(debt.decaying);
  return text;
}

std::uint64_t Truncated(double value) {
  if (!(value > 0)) return 0;
  return value >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(value);
}

}  // namespace

void TransferStatisticsLog::Put(const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  sink_->ReceiveRange(bytes, bytes + text.size());
}

void TransferStatisticsLog::Start() {
  if (!IsOn()) return;
  periodStart_ = 0;
  periodOffset_ = 0;
  for (Sums& sums : sums_) sums = Sums{};
  sink_->Begin();
  Put("\n---Transfer started---\n");
}

void TransferStatisticsLog::End() {
  if (!IsOn()) return;
  Put("\n---Transfer ended.  " + std::to_string(bytesSent_ / 1048576) + " megabytes sent.---\n");
  sink_->End();
}

void TransferStatisticsLog::Arrived(std::uint64_t size) {
  if (IsOn()) bytesArrived_ += size;
}

void TransferStatisticsLog::Sent(std::int64_t time, std::uint64_t sentBefore, std::uint64_t size, double bandwidth,
                                 std::uint64_t capacity) {
  if (!IsOn()) return;
  bandwidth_ = bandwidth;
  capacity_ = capacity;
  if (time - periodStart_ >= StatusPeriod) {
    WriteStatus(time, sentBefore);
    periodStart_ = time;
    periodOffset_ = sentBefore;
    for (Sums& sums : sums_) sums = Sums{};
  }
  bytesSent_ += size;
}

void TransferStatisticsLog::WriteStatus(std::int64_t time, std::uint64_t sentBefore) {
  const double rate = static_cast<double>(sentBefore - periodOffset_) / static_cast<double>(time - periodStart_);
  const std::uint64_t outstanding = bytesSent_ > bytesArrived_ ? bytesSent_ - bytesArrived_ : 0;
  std::string text = std::to_string(time);
  text += "\n\tOutput rate: " + std::to_string(Truncated(rate * 1000000.0)) + " Bps (" +
          std::to_string(Truncated(rate / bandwidth_ * 100.0)) + "%)";
  text += "\n\tBytes outstanding: " + std::to_string(outstanding) + " (" +
          std::to_string(Truncated(static_cast<double>(outstanding) / bandwidth_)) + " microseconds)";
  text += "\n\tBandwidth estimate: " + std::to_string(Truncated(bandwidth_ * 1000000.0)) + " Bps";
  text += "\n\tLatency estimate:   " + std::to_string(latency_) + " microseconds";
  text += "\n\tCapacity estimate:  " + std::to_string(capacity_) + " bytes";
  static const char* const labels[KindCount] = {
      "\n\tPenalty for sending:     ", "\n\t            not sending: ", "\n\t            fullness:    ",
      "\n\t            stalling:    ", "\n\t            lateness:    "};
  static const Kind order[KindCount] = {Kind::Sending, Kind::NotSending, Kind::Fullness, Kind::Stalling,
                                        Kind::Lateness};
  for (int i = 0; i < KindCount; ++i) {
    const Sums& sums = sums_[static_cast<int>(order[i])];
    text += labels[i] + std::to_string(sums.linear);
    if (sums.positive != 0 || sums.negative != 0) text += " +" + std::to_string(sums.positive);
    if (sums.negative != 0) text += " " + std::to_string(sums.negative);
  }
  text += "\n";
  Put(text);
}

void TransferStatisticsLog::Penalty(Kind kind, const TimeDebt& debt, std::uint64_t amount, std::int64_t delay) {
  if (!IsOn()) return;
  Sums& sums = sums_[static_cast<int>(kind)];
  sums.linear = SaturatingAdd(sums.linear, debt.linear);
  if (debt.decaying > 0) sums.positive = SaturatingAdd(sums.positive, debt.decaying);
  if (debt.decaying < 0) sums.negative = SaturatingAdd(sums.negative, debt.decaying);
  const bool longLinear = debt.linear >= LongPenalty || debt.linear <= -LongPenalty;
  const bool longDecaying = debt.decaying >= LongPenalty || debt.decaying <= -LongPenalty;
  if (!longLinear && !longDecaying) return;
  std::string line = "\t\t\t\t\tpenalty " + DebtText(debt);
  switch (kind) {
    case Kind::Sending:
      line += " for " + std::to_string(amount) + " sent\n";
      break;
    case Kind::NotSending:
      line += " for " + std::to_string(amount) + " left unsent\n";
      break;
    case Kind::Fullness:
      line += " for " + std::to_string(amount) + " still in transit\n";
      break;
    case Kind::Lateness:
      line += " for " + std::to_string(amount) + " late by " + std::to_string(delay) + "\n";
      break;
    case Kind::Stalling:
      line += " for stalling\n";
      break;
  }
  Put(line);
}

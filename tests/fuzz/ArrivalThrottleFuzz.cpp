// The arrival-time stream a dynamically throttled client sends back, fed in
// pieces between sends. Whatever the client claims, the throttle never counts
// more bytes as arrived than were sent, keeps its debts within their caps and
// never schedules a send before the last one.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/support/FuzzSupport.h"
#include "http/server/DynamicThrottlePolicy.h"

namespace {

std::int64_t now = 0;
std::int64_t Clock() { return now; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  now = 1000;
  DynamicTimeDebtThrottle pacing(&Clock);
  pacing.Policy().SetMaximumRate(size % 2 ? 0.05 : 1e13);
  pacing.Policy().SetFraction(size % 3 ? 0.5 : 1.0);
  pacing.Start();
  FeedInPieces(data, size, [&](const std::uint8_t* b, const std::uint8_t* e) {
    TimeDebtDataThrottle& throttle = pacing.Throttle();
    now = std::max(now, throttle.NextSendTime());
    const std::uint64_t budget = throttle.SendBudget();
    const std::uint64_t sent = (e - b) % 4 == 0 ? budget : budget / (1 + (e - b) % 4);
    throttle.RecordSent(now, sent, budget);
    if (throttle.NextSendTime() < now) FuzzFailure("a send scheduled in the past");
    now += (e - b) * 997;
    pacing.Arrivals().ReceiveRange(b, e);
    if (pacing.Policy().BytesArrived() > pacing.Policy().BytesSent()) FuzzFailure("more arrived than was sent");
    if (throttle.LinearDebt() < 0 || throttle.LinearDebt() > 10000000) FuzzFailure("linear debt out of bounds");
    if (throttle.DecayingDebt() < 0 || throttle.DecayingDebt() > 19476383) FuzzFailure("decaying debt out of bounds");
  });
  pacing.End();
  return 0;
}

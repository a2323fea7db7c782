#include "http/tunnel/TunnelTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <string>
#include <thread>

namespace tunnel_support_test {

namespace {

using namespace tunneltest;

void Ignore(int) {}

// A timer signal every 50 microseconds, handled without SA_RESTART, as a
// fuzzer's own timer comes: every blocking call of the helpers that sleeps
// meanwhile is interrupted.
class SignalStorm {
 public:
  SignalStorm() {
    struct sigaction action {};
    action.sa_handler = Ignore;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, &previous_);
    const itimerval every{{0, 50}, {0, 50}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~SignalStorm() {
    const itimerval stop{};
    setitimer(ITIMER_REAL, &stop, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
  }

 private:
  struct sigaction previous_ {};
};

}  // namespace

// The fuzz targets run these helpers under libFuzzer, whose timer signal
// interrupts whatever blocks: a pair must still connect, and a write or read
// must still carry every byte, or a target fails (or passes) on the signal's
// timing instead of on its input.
TEST(TunnelTestSupport, PairsWritesAndReadsHoldWhileSignalsInterruptThem) {
  SignalStorm storm;
  const std::string bytes(4 << 20, 'x');
  for (int round = 0; round < 20; ++round) {
    const auto [first, second] = TcpPair();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    std::thread writer([first = first, &bytes] {
      WriteAll(first, bytes);
      ::close(first);
    });
    const std::string got = ReadExactly(second, bytes.size());
    writer.join();
    ::close(second);
    ASSERT_EQ(got.size(), bytes.size()) << "round " << round;
  }
}

}  // namespace tunnel_support_test

#pragma once
// Running test code in forked children: once, to do what the test process
// itself must not (change its mount namespace, fill a disk), or over and
// over, killing the child with SIGKILL at random moments to see what a crash
// leaves on disk.
//
//   testsupport::KillAtRandomMoments(60, 6,
//       [&](const std::function<void()>& step) { for (;;) { WriteTheFile(); step(); } },
//       [&](int round) { EXPECT_TRUE(OldOrNew(ReadTheFile())) << round; });
#include <functional>
#include <string>

#include <sys/types.h>

namespace testsupport {

struct ChildOutcome {
  int exitCode = -1;   // -1 when the child ended by a signal
  std::string report;  // what the child wrote to its report descriptor
};

// Forks; the child runs body(reportDescriptor) and leaves with its result
// through _exit, so none of the test process's destructors or exit handlers
// run twice. An exception in the body ends the child with 125.
ChildOutcome RunInChild(const std::function<int(int reportDescriptor)>& body);

// Each round forks a child that runs `work`, which loops for ever and calls
// step() after every completed unit of work. The parent waits for a random
// number of steps (1 to maxSteps), lets a random short moment pass, kills the
// child with SIGKILL, reaps it and calls afterKill(round). A child that ends
// by itself is reported as a test failure and ends the rounds.
void KillAtRandomMoments(int rounds, int maxSteps, const std::function<void(const std::function<void()>& step)>& work,
                         const std::function<void(int round)>& afterKill);

// The ordinary user (nobody) that RunUnprivileged drops to when started as root.
constexpr uid_t kOrdinaryUser = 65534;
constexpr gid_t kOrdinaryGroup = 65534;

// Runs `checks` in a child process that first drops to the ordinary user when
// the tests run as root (for whom nearly every permission check passes);
// returns what the checks reported (empty when all held) or why the child
// could not run them.
std::string RunUnprivileged(const std::function<std::string()>& checks);

}  // namespace testsupport

/*
 * Runs test code in forked children and brings back to the parent what they reported and how they
 * ended. In each helper the child writes to a pipe and leaves through _exit, while the parent
 * closes its copy of the write end, reads, and then reaps the child. Closing that copy matters, as
 * the parent sees the end of the data only when no write end is open any more.
 */
#include "support/ChildProcesses.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <stdexcept>

namespace testsupport {

namespace {

// Returns the exit status, -1 for a child ended by a signal, or -2 when waiting itself failed. An
// interrupted wait is repeated, as the child would otherwise stay behind as a zombie.
int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void WriteByte(int fd, char c) {
  while (::write(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

ChildOutcome RunInChild(const std::function<int(int reportDescriptor)>& body) {
  int pipe[2];
  // O_CLOEXEC keeps the pipe out of programs the child may execute; one that outlived it would
  // hold the write end open and keep the parent reading.
  if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(pipe[0]);
    // Stays at 125 when the body throws, since the assignment is then not reached.
    int code = 125;
    try {
      code = body(pipe[1]);
    } catch (...) {
    }
    ::_exit(code);
  }
  ::close(pipe[1]);
  ChildOutcome outcome;
  char buffer[4096];
  // Reads to the end before reaping: a child with more to report than the pipe can hold would
  // block in its write, and a parent already waiting for it would block too.
  for (;;) {
    const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    outcome.report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe[0]);
  outcome.exitCode = Reap(pid);
  return outcome;
}

void KillAtRandomMoments(int rounds, int maxSteps, const std::function<void(const std::function<void()>& step)>& work,
                         const std::function<void(int round)>& afterKill) {
  std::random_device seedSource;
  const unsigned seed = seedSource();
  std::mt19937 random(seed);
  // Puts the seed into the message of a failure raised while the rounds run.
  SCOPED_TRACE("random seed " + std::to_string(seed));
  for (int round = 0; round < rounds; ++round) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::close(pipe[0]);
      const int out = pipe[1];
      try {
        // The work is meant to loop until it is killed, so reaching the exit below with 126, by a
        // return or an exception, tells the parent that the round is void.
        work([out] { WriteByte(out, 's'); });
      } catch (...) {
      }
      ::_exit(126);
    }
    ::close(pipe[1]);
    // With maxSteps 6 the remainder is 0 to 5, so 1 to 6 steps are awaited. maxSteps must be at
    // least 1, as it is the divisor.
    const int steps = 1 + static_cast<int>(random() % static_cast<unsigned>(maxSteps));
    int seen = 0;
    while (seen < steps) {
      char c;
      const ssize_t n = ::read(pipe[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      ++seen;
    }
    // Somewhere inside the next unit of work.
    const unsigned spin = static_cast<unsigned>(random() % 20000);
    // The empty asm statement keeps the compiler from removing a loop that does nothing.
    for (unsigned i = 0; i < spin; ++i) asm volatile("" ::: "memory");
    ::kill(pid, SIGKILL);
    const int code = Reap(pid);
    ::close(pipe[0]);
    // After the kill, -1 is the expected code. A child that had already exited keeps its own code,
    // and too few steps reveal one that was ended early by some other signal.
    if (seen < steps || code != -1) {
      ADD_FAILURE() << "round " << round << ": the writing child ended by itself (exit " << code << ") after "
                    << seen << " steps";
      return;
    }
    afterKill(round);
    // A fatal assertion leaves only the callback it stands in, so the loop has to ask whether one
    // failed.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

std::string RunUnprivileged(const std::function<std::string()>& checks) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    ::close(out[0]);
    std::string report;
    // The order matters: groups first, then the group, and the user last, because after setuid the
    // process may no longer change its groups. The final geteuid confirms that root is really
    // gone.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kOrdinaryGroup) != 0 ||
                             ::setuid(kOrdinaryUser) != 0 || ::geteuid() == 0)) {
      report = "could not drop to an ordinary user";
    } else {
      try {
        report = checks();
      } catch (const std::exception& e) {
        report = std::string("a check threw: ") + e.what();
      } catch (...) {
        report = "a check threw something unexpected";
      }
    }
    const char* p = report.data();
    std::size_t left = report.size();
    // A write to a pipe may take only part of the report, so the rest is sent from where it
    // stopped.
    while (left > 0) {
      const ssize_t n = ::write(out[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Appended to the report, so a crash in the checks cannot look like the empty report of a pass.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "child did not end normally";
  return report;
}

}  // namespace testsupport

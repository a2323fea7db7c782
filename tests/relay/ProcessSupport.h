#pragma once
// Starting the relay's executables from the tests: environment, arguments,
// standard output and error into files, and the exit status.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/TestSupport.h"

namespace relaytest {

struct ProcessOptions {
  std::vector<std::string> arguments;
  // Added to (or replacing in) the test's own environment; an empty
  // optional removes the variable.
  std::map<std::string, std::optional<std::string>> environment;
  std::string outputFile = "/dev/null";  // standard output and error
  int inheritedDescriptor = -1;          // kept open across exec when not -1
  // The limit on open files (soft, hard) the program starts with, as a
  // service manager sets it (prlimit); the test's own when empty.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> openFileLimit;
};

inline pid_t StartProcess(const std::string& program, const ProcessOptions& options) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    if (options.environment.count(name) == 0) environment.push_back(text);
  }
  for (const auto& [name, value] : options.environment) {
    if (value) environment.push_back(name + "=" + *value);
  }
  std::vector<std::string> arguments{program};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int out = ::open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    const int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != options.inheritedDescriptor) ::close(fd);
    }
    if (options.openFileLimit) {
      const rlimit limit{static_cast<rlim_t>(options.openFileLimit->first),
                         static_cast<rlim_t>(options.openFileLimit->second)};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// The exit status of a child, or -1 when it ended by a signal.
inline int WaitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sends a stop signal and returns the exit status. ThreadSanitizer runs a
// signal handler late, at the receiving thread's next library call, and now
// and then never runs it (nothing left pending in the kernel, the handler
// never entered); under that tool alone the signal is sent again while the
// process has not ended after a generous while, so a lost signal fails no
// test. A process that ends is never signalled again.
inline int SignalAndWaitForExit(pid_t pid, int signalNumber) {
  ::kill(pid, signalNumber);
#ifdef __SANITIZE_THREAD__
  for (;;) {
    for (int i = 0; i < 10000; ++i) {
      int status = 0;
      const pid_t ended = ::waitpid(pid, &status, WNOHANG);
      if (ended == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (ended < 0 && errno != EINTR) return -2;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid, signalNumber);
  }
#else
  return WaitForExit(pid);
#endif
}

// Polls until the condition holds; false when it never did within a bound far
// beyond what any test needs.
template <class Condition>
bool EventuallyTrue(Condition condition) {
  for (int i = 0; i < 30000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// Waits for the condition, looking every 10 ms; false when `limit` passed.
template <class Condition>
bool Within(std::chrono::milliseconds limit, Condition condition) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline std::string ReadIfThere(const std::string& path) {
  try {
    return testsupport::ReadFileBytes(path);
  } catch (...) {
    return std::string();
  }
}

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Calls `row` with the fields of each socket in the kernel's TCP tables
// (IPv4, then IPv6), the column names skipped, until it returns true;
// whether one did.
template <typename Row>
bool AnyTCPSocket(Row row) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      if (row(fields)) return true;
    }
  }
  return false;
}

// Whether the process itself holds a listening TCP socket on the port (any
// address). A connection to the port could reach some other process that
// took it first; the kernel's socket tables and the process's descriptors
// cannot be mistaken.
inline bool ListensOn(pid_t pid, int port) {
  std::vector<std::string> inodes;
  (void)AnyTCPSocket([&](std::istringstream& fields) {
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
    const std::size_t colon = local.rfind(':');
    if (state != "0A" || colon == std::string::npos) return false;  // 0A: listening
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back("socket:[" + inode + "]");
    return false;
  });
  if (inodes.empty()) return false;
  std::error_code error;
  // Between fork and exec the child still runs this test's image and holds
  // this test's descriptors, a listening socket of the test's own included.
  if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) ==
      std::filesystem::read_symlink("/proc/self/exe", error)) {
    return false;
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
  }
  return false;
}

// Whether something sent to `address`:`port` (IPv4) waits there unread: a
// connection not yet accepted, or bytes on an accepted one not yet read. A
// stopped process's peer can see its request arrive so, from the kernel's
// socket tables, without waiting for an answer that cannot come. The relay
// listens on IPv6 sockets, where the address is IPv4-mapped.
inline bool UnreadAt(const std::string& address, int port) {
  return AnyTCPSocket([&](std::istringstream& fields) {
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const std::size_t colon = local.find(':');
    const std::size_t queueColon = queues.find(':');
    if (colon == std::string::npos || queueColon == std::string::npos || colon < 8) return false;
    // An IPv6 address must be IPv4-mapped (::ffff:a.b.c.d), as 32-bit
    // words in the machine's order.
    if (colon == 32 && local.compare(0, 24, "0000000000000000FFFF0000") != 0) return false;
    // The IPv4 address is the raw 32-bit word in the machine's order: the
    // bytes of 127.0.0.3 read "0300007F" here.
    const unsigned long word = std::stoul(local.substr(colon - 8, 8), nullptr, 16);
    const std::string dotted = std::to_string(word & 0xff) + "." + std::to_string(word >> 8 & 0xff) + "." +
                               std::to_string(word >> 16 & 0xff) + "." + std::to_string(word >> 24 & 0xff);
    if (dotted != address || std::stoi(local.substr(colon + 1), nullptr, 16) != port) return false;
    // A listener's receive queue is its connections not yet accepted
    // (state 0A), an established one's (01) its bytes not yet read.
    return (state == "0A" || state == "01") && std::stoul(queues.substr(queueColon + 1), nullptr, 16) > 0;
  });
}

// What a relay's log says of `address` being turned away: the lines that
// name it (but each request's own line at the debug level), and the limits'
// sums of the refusals they did not name one by one.
inline std::string RefusalLines(const std::string& log, const std::string& address) {
  std::string lines;
  for (std::size_t begin = 0; begin < log.size();) {
    const std::size_t end = std::min(log.find('\n', begin), log.size());
    const std::string line = log.substr(begin, end - begin);
    if ((Contains(line, address) && !Contains(line, "Running plugin") && !Contains(line, " - " + address)) ||
        Contains(line, "Refusals by "))
      lines += "  " + line + "\n";
    begin = end + 1;
  }
  return lines.empty() ? "  (none)\n" : lines;
}

inline std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

}  // namespace relaytest

/*
 * Runs a real squid as a child process on a loopback port for the lifetime of one object. The
 * constructor makes a private folder and tries ports until a start succeeds; each try writes the
 * configuration, forks, and polls until the port accepts a connection or the child ends. The
 * configuration, logs and captured output share that folder, so squid is stopped before the folder
 * is removed. A positive pid_ marks a child not yet reaped.
 */
#include "support/SquidProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// The first executable candidate wins; an empty result means none was found, which is what
// Available tests.
std::string SquidProgram() {
  for (const char* candidate : {"/usr/sbin/squid", "/usr/local/sbin/squid", "/usr/bin/squid"})
    if (::access(candidate, X_OK) == 0) return candidate;
  return "";
}

// A file that cannot be opened reads as empty, so the logs can be asked for before squid has
// created them.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps the end of the text, where the latest messages are: of 2500 characters, the first 500 are
// dropped.
std::string Tail(const std::string& text, std::size_t length = 2000) {
  return text.size() <= length ? text : text.substr(text.size() - length);
}

// A port nobody listens on right now. Squid binds it a moment later; the
// rare loss of that race shows as a failed start, which is retried.
int UnusedLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(s);
    throw std::system_error(error, std::generic_category(), "bind");
  }
  ::close(s);
  return ntohs(address.sin_port);
}

// Connects and closes at once without sending a request; success shows that something is listening
// on the port.
bool Accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return connected;
}

// A short pause between two looks at a condition that gives no event.
void Pause() { ::poll(nullptr, 0, 20); }

}  // namespace

bool SquidProxy::Available() { return !SquidProgram().empty(); }

std::string SquidProxy::MissingMessage() {
  return "squid is not installed (Debian package \"squid\", see scripts/install-deps.sh): proxy test skipped";
}

SquidProxy::SquidProxy() {
  if (!Available()) throw std::runtime_error(MissingMessage());
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable string. An
  // empty TMPDIR counts as unset.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vlt-squid-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  folder_ = pattern;
  std::string failure;
  // Every attempt takes a fresh port; failure ends up holding the reason of the last one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (TryStart(UnusedLoopbackPort(), failure)) return;
  }
  // A constructor that throws gets no destructor call, so the cleanup is repeated here.
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
  throw std::runtime_error("squid did not start: " + failure);
}

SquidProxy::~SquidProxy() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::string SquidProxy::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string SquidProxy::AccessLog() const { return ReadFile(folder_ + "/access.log"); }

// Polls for up to 30 seconds, since an entry may reach the file after the client has its answer.
// The whole log is searched, so text from an earlier request matches too.
bool SquidProxy::WaitForAccessLog(const std::string& text) const {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (AccessLog().find(text) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    Pause();
  }
  return true;
}

// Returns false with the reason in failure, so the constructor can try another port; a failed fork
// throws instead. On true, pid_ and port_ describe the running child.
bool SquidProxy::TryStart(int port, std::string& failure) {
  // Squid refuses to work as root: it drops to cache_effective_user, which
  // must own the folder. A test run by an ordinary user keeps that user.
  std::string user;
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (uid == 0) {
    const passwd* proxy = ::getpwnam("proxy");
    if (proxy == nullptr) proxy = ::getpwnam("nobody");
    if (proxy == nullptr) {
      failure = "no unprivileged user (proxy or nobody) to run squid as";
      return false;
    }
    // The name and ids are copied out because a later getpwnam call may overwrite the record.
    user = proxy->pw_name;
    uid = proxy->pw_uid;
    gid = proxy->pw_gid;
  }
  const std::string configuration = folder_ + "/squid.conf";
  {
    // The enclosing block closes the stream, so the configuration is flushed to disk before squid
    // is started to read it.
    std::ofstream out(configuration, std::ios::trunc);
    // Squid applies the first http_access rule that matches, so the allow line must stay above
    // "deny all". A shutdown lifetime of 0 keeps squid from waiting for open connections when Stop
    // signals it.
    out << "http_port 127.0.0.1:" << port << "\n"
        << "visible_hostname vlt-test-proxy\n"
        << "pid_filename " << folder_ << "/squid.pid\n"
        << "cache_log " << folder_ << "/cache.log\n"
        << "access_log stdio:" << folder_ << "/access.log squid\n"
        << "cache_store_log none\n"
        << "coredump_dir " << folder_ << "\n"
        << "netdb_filename none\n"
        << "pinger_enable off\n"
        << "cache deny all\n"
        << "cache_mem 8 MB\n"
        << "memory_pools off\n"
        << "via on\n"
        << "forwarded_for on\n"
        << "shutdown_lifetime 0 seconds\n"
        << "acl from_loopback src 127.0.0.1/32\n"
        << "http_access allow from_loopback\n"
        << "http_access deny all\n";
    if (!user.empty()) out << "cache_effective_user " << user << "\n";
    if (!out) {
      failure = "cannot write " + configuration;
      return false;
    }
  }
  // A failed earlier attempt may have left logs, which would otherwise mix into this attempt's
  // failure text.
  std::filesystem::remove(folder_ + "/access.log");
  std::filesystem::remove(folder_ + "/cache.log");
  // The folder and every parent must let squid's user in.
  for (std::filesystem::path p = folder_; p.has_relative_path(); p = p.parent_path()) {
    struct stat status;
    // With the folder in /tmp, this checks that others may enter /tmp. The folder itself is exempt
    // because the chown below hands it over.
    if (::stat(p.c_str(), &status) == 0 && status.st_uid != uid && (status.st_mode & S_IXOTH) == 0 &&
        p != std::filesystem::path(folder_)) {
      failure = p.string() + " is closed to the user squid runs as";
      return false;
    }
  }
  // For an ordinary user these are already the owner's ids, so the call changes nothing.
  if (::chown(folder_.c_str(), uid, gid) != 0) {
    failure = "cannot hand " + folder_ + " to squid's user";
    return false;
  }

  const std::string program = SquidProgram();
  const std::string output = folder_ + "/squid.out";
  // Taken before the fork, so that the child can tell whether its parent is still the test
  // process.
  const pid_t testProcess = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (child == 0) {
    // Catches what squid prints before its own cache.log is in use; a failed start reports both.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    const int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    // Its own process group: a terminal's signals meant for the test runner
    // do not reach it, and the test stops it by its pid alone. Should the
    // test process die without its destructors, squid is told to end too
    // (the kernel forgets this when squid switches user, as it does when run
    // as root).
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the test process died before prctl took effect, no signal would come; a changed parent id
    // reveals that case.
    if (::getppid() != testProcess) ::_exit(126);
    ::execl(program.c_str(), "squid", "-N", "-f", configuration.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The -N option keeps squid in the foreground, so the forked pid is squid's own and can be
  // signalled and waited for directly.
  pid_ = child;
  port_ = port;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    int status = 0;
    // Checked before the port, so that a squid that has already ended is reported with its output.
    // This call reaps the child, and clearing pid_ keeps Stop from signalling a number the system
    // may reuse.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      failure = "squid ended at start (port " + std::to_string(port) + "): " +
                Tail(ReadFile(output) + ReadFile(folder_ + "/cache.log"));
      return false;
    }
    if (Accepts(port)) return true;
    if (Clock::now() > deadline) {
      failure = "squid did not listen within 30 s: " + Tail(ReadFile(folder_ + "/cache.log"));
      Stop();
      return false;
    }
    Pause();
  }
}

// Does nothing without a child, so it may be called after a failed start or twice.
void SquidProxy::Stop() noexcept {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  int status = 0;
  // A result of 0 means the child still runs. After 15 seconds it is killed, and the blocking wait
  // then reaps it.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    Pause();
  }
  pid_ = -1;
}

}  // namespace testsupport

#pragma once
// A real HTTP proxy for tests: squid, started by the test on a free loopback
// port with a private configuration. Its configuration, pid file, logs and
// working files all live in a temporary folder of its own (removed with the
// object; run as root, squid works as user "proxy", which then owns the
// folder, so it cannot sit inside a test's closed root); it keeps no disk cache,
// adds a "Via" header to every request it forwards and takes requests only
// from 127.0.0.1. The proxy is stopped (and reaped) when the object goes, so
// a failing test leaves no squid behind.
//
//   if (!testsupport::SquidProxy::Available()) GTEST_SKIP() << testsupport::SquidProxy::MissingMessage();
//   testsupport::SquidProxy squid;
//   ... send through "127.0.0.1:" + std::to_string(squid.Port()) ...
//   squid.AccessLog();  // one line per request it handled
#include <string>
#include <sys/types.h>

namespace testsupport {

class SquidProxy {
 public:
  // Whether the squid program is installed.
  static bool Available();
  static std::string MissingMessage();

  // Starts squid with its files in a new folder under $TMPDIR (or /tmp) and
  // waits until it accepts connections. Throws std::runtime_error, with the
  // tail of squid's own log, when it does not come up.
  SquidProxy();
  ~SquidProxy();
  SquidProxy(const SquidProxy&) = delete;
  SquidProxy& operator=(const SquidProxy&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:{port}"
  std::string Address() const;
  // The access log as written so far. Squid writes a request's line once the
  // request is over; WaitForAccessLog waits (up to 30 s) until it holds the text.
  std::string AccessLog() const;
  bool WaitForAccessLog(const std::string& text) const;

 private:
  bool TryStart(int port, std::string& failure);
  void Stop() noexcept;

  std::string folder_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testsupport

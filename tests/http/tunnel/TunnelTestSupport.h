#pragma once
// Helpers of the tunnel tests: connected loopback TCP pairs, a recorder of
// the published tunnel state, a log recorder, and a loop driver that waits
// for a condition instead of for time.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "foundation/errors/LogSeam.h"
#include "http/tunnel/TunnelState.h"

namespace tunneltest {

// Two connected loopback TCP sockets as plain descriptors: {first, second}.
// The fuzz targets call this under libFuzzer, whose timer signal comes without
// SA_RESTART: a blocking connect it interrupts fails with the handshake still
// going on, so the connect is started without blocking and its end waited for
// with poll, which an interruption only repeats.
inline std::pair<int, int> TcpPair() {
  using boost::asio::ip::tcp;
  boost::asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket client(context, tcp::v4());
  client.non_blocking(true);
  boost::system::error_code error;
  client.connect(acceptor.local_endpoint(), error);
  if (error == boost::asio::error::in_progress || error == boost::asio::error::would_block ||
      error == boost::asio::error::interrupted) {
    pollfd writable{client.native_handle(), POLLOUT, 0};
    while (::poll(&writable, 1, -1) < 0 && errno == EINTR) {
    }
    int result = 0;
    socklen_t length = sizeof result;
    ::getsockopt(client.native_handle(), SOL_SOCKET, SO_ERROR, &result, &length);
    error.assign(result, boost::system::system_category());
  }
  if (error) throw boost::system::system_error(error, "connect");
  client.non_blocking(false);
  tcp::socket server(context);
  do {
    acceptor.accept(server, error);
  } while (error == boost::asio::error::interrupted);
  if (error) throw boost::system::system_error(error, "accept");
  return {client.release(), server.release()};
}

class RecordedState : public TunnelStatePublisher {
 public:
  void SetTunnelLocalAddress(UStringRef<UTF8> address) override {
    std::lock_guard<std::mutex> hold(mutex_);
    localAddress_ = std::string(AsStringView(address));
  }
  void SetParentRelay(UStringRef<UTF8> address) override {
    std::lock_guard<std::mutex> hold(mutex_);
    parentRelay_ = std::string(AsStringView(address));
  }
  void SetServerUp(bool up) override {
    std::lock_guard<std::mutex> hold(mutex_);
    serverUp_ = up;
  }
  std::string LocalAddress() {
    std::lock_guard<std::mutex> hold(mutex_);
    return localAddress_;
  }
  std::string ParentRelay() {
    std::lock_guard<std::mutex> hold(mutex_);
    return parentRelay_;
  }
  bool ServerUp() {
    std::lock_guard<std::mutex> hold(mutex_);
    return serverUp_;
  }

 private:
  std::mutex mutex_;
  std::string localAddress_;
  std::string parentRelay_;
  bool serverUp_ = false;
};

// Records every line of every category while installed.
class LogRecorder {
 public:
  LogRecorder() : sink_(std::make_shared<Sink>()) { previous_ = InstallLogSink(sink_); }
  ~LogRecorder() { InstallLogSink(previous_); }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(sink_->mutex);
    return sink_->lines;
  }
  std::size_t Count(const std::string& text) {
    std::size_t count = 0;
    for (const std::string& line : Lines())
      if (line.find(text) != std::string::npos) ++count;
    return count;
  }
  // Index of the first line holding text, or -1.
  long IndexOf(const std::string& text) {
    const std::vector<std::string> lines = Lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
    return -1;
  }

 private:
  struct Sink : LogSink {
    bool IsEnabled(UStringRef<UTF8>) override { return true; }
    void Dispatch(UStringRef<UTF8>, UStringRef<UTF8> message, bool) override {
      std::lock_guard<std::mutex> hold(mutex);
      lines.emplace_back(AsStringView(message));
    }
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<LogSink> previous_;
};

// Runs handlers of the loop on this thread until the condition holds; false
// when it still does not after a generous limit (a hang, not a timing).
inline bool RunUntil(boost::asio::io_context& loop, const std::function<bool()>& condition,
                     std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    loop.restart();
    loop.run_one_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Spins (yielding) until a condition that other threads make true holds;
// false after a generous limit.
inline bool WaitFor(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// The descriptors this process holds open.
inline std::size_t OpenDescriptorCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Timing under which no ping and no keep-alive deadline comes in a test.
inline constexpr TubeTiming Quiet{std::chrono::hours(1), std::chrono::hours(2)};

// Writes all bytes to a blocking descriptor; a signal only repeats the send.
inline void WriteAll(int descriptor, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(descriptor, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Reads exactly n bytes (fewer at end of stream or error); a signal only
// repeats the read.
inline std::string ReadExactly(int descriptor, std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::recv(descriptor, bytes.data() + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

inline std::string Frame(std::uint16_t id, std::uint8_t type, const std::string& body = {},
                         std::uint32_t declaredSize = UINT32_MAX) {
  const std::uint32_t size = declaredSize == UINT32_MAX ? static_cast<std::uint32_t>(body.size()) : declaredSize;
  std::string frame = {static_cast<char>(id >> 8), static_cast<char>(id), static_cast<char>(type),
                       static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                       static_cast<char>(size)};
  return frame + body;
}

}  // namespace tunneltest

// Bytes from the other end of a DMZ tunnel, read by a running tube: whatever
// arrives, the reader must end in a shut-down tube without holding more than
// its pool, and the pool must be whole again once it has stopped. The first
// byte picks the end: even for the DMZ end, odd for the inner end (whose
// streams then try a local port where nothing listens).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "fuzz/support/FuzzSupport.h"
#include "http/tunnel/Tube.h"
#include "http/tunnel/TunnelTestSupport.h"

namespace {

class Silent : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { return false; }
  void Dispatch(UStringRef<UTF8>, UStringRef<UTF8>, bool) override {}
};

std::uint16_t UnusedPort() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor probe(
      context, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<LogSink> previous = InstallLogSink(std::make_shared<Silent>());
  static const std::uint16_t closedPort = UnusedPort();
  if (size == 0) return 0;
  const bool dmzSide = data[0] % 2 == 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  boost::asio::io_context loop;
  tunneltest::RecordedState state;
  auto tube = std::make_unique<Tube>(loop, closedPort, dmzSide,
                                     TubeTiming{std::chrono::hours(1), std::chrono::hours(2)}, state);
  const auto [mine, peer] = tunneltest::TcpPair();
  tube->Assign(mine);
  tube->OnTunnelEstablished();
  std::thread sender([peer = peer, &bytes] {
    tunneltest::WriteAll(peer, bytes);
    ::shutdown(peer, SHUT_WR);
  });
  if (!tunneltest::RunUntil(loop, [&] { return !tube->IsOpen(); })) FuzzFailure("the tube did not end");
  sender.join();
  // Let the stopped streams finish and hand their buffers back.
  loop.restart();
  while (loop.poll() > 0) loop.restart();
  const TubeReader& reader = tube->Reader();
  if (reader.FreeBufferCount() + reader.ReceivedBufferCount() != TubePoolBuffers)
    FuzzFailure("pool buffers were lost or made up");
  tube.reset();
  ::close(peer);
  return 0;
}

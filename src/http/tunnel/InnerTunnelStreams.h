#pragma once
// InnerTunnelStreams: the streams the inner end of a DMZ tunnel opened to
// this relay's own HTTP port, each known by its local port on the loopback
// address and kept with the address of the DMZ relay it came through. The
// HTTP server asks it whether a connection from this machine is such a
// stream: only then is the request the DMZ relay's, and only then may its
// "x-vlt-dmz-address" name the client (no other local peer can make its
// requests pass for another computer's).
//
//   InnerTunnelStreams::Mark mark = InnerTunnelStreams::Add(localPort, tube.RemoteAddress());
//   ...   // while the stream is open
//   std::optional<std::string> dmz = InnerTunnelStreams::Find(peerPort);
#include <cstdint>
#include <optional>
#include <string>

class InnerTunnelStreams {
 public:
  // Holds one stream's entry; dropping it forgets the stream.
  class Mark {
   public:
    Mark() = default;
    explicit Mark(std::uint16_t port) : port_(port) {}
    ~Mark();
    Mark(Mark&& other) noexcept : port_(other.port_) { other.port_ = 0; }
    Mark& operator=(Mark&& other) noexcept;
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;

   private:
    std::uint16_t port_ = 0;
  };

  // A stream whose local end is `localPort` (on the loopback address),
  // carried for the DMZ relay at `dmzAddress`.
  [[nodiscard]] static Mark Add(std::uint16_t localPort, std::string dmzAddress);
  // The DMZ relay's address when a stream's local end is `peerPort`.
  static std::optional<std::string> Find(std::uint16_t peerPort);
};

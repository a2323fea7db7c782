#pragma once
// InnerTunnelStreams: the streams the inner end of a DMZ tunnel opened to
// this relay's own HTTP port, each known by its connection's two ends
// (address and port of each) and kept with the address of the DMZ relay it
// came through. The HTTP server asks it whether a connection it accepted is
// such a stream: only then is the request the DMZ relay's, and only then
// may its "x-vlt-dmz-address" name the client (no other local peer can make
// its requests pass for another computer's). Both ends are compared, not
// the port alone: any local process can connect from the stream's port
// number on another loopback address (::1 among them), but no other
// connection has the stream's two ends while the stream is open.
//
//   InnerTunnelStreams::Mark mark = InnerTunnelStreams::AddBeforeConnect(boundSocket, server, tube.RemoteAddress());
//   connect(boundSocket, server);
//   ...   // while the stream is open
//   std::optional<std::string> dmz = InnerTunnelStreams::FindAccepted(acceptedSocket);
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

struct sockaddr;

class InnerTunnelStreams {
 public:
  // One end of a TCP connection: its address as 16 bytes (an IPv4 address
  // IPv4-mapped, so that sockets of both families compare) and its port.
  struct End {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    auto operator<=>(const End&) const = default;
  };
  // A connection as its connecting side sees it.
  struct Ends {
    End local;
    End remote;
    auto operator<=>(const Ends&) const = default;
  };

  // Holds one stream's entry; dropping it forgets the stream, unless a
  // newer stream with the same ends has taken the entry over: a port the
  // system gave by itself is free again once its connection was reset,
  // while the stream that had it has yet to close its socket.
  class Mark {
   public:
    Mark() = default;
    Mark(const Ends& ends, std::uint64_t serial) : ends_(ends), serial_(serial) {}
    ~Mark();
    Mark(Mark&& other) noexcept : ends_(other.ends_), serial_(other.serial_) { other.ends_.reset(); }
    Mark& operator=(Mark&& other) noexcept;
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    // Whether it holds an entry.
    bool IsHeld() const { return ends_.has_value(); }

   private:
    std::optional<Ends> ends_;
    std::uint64_t serial_ = 0;
  };

  // The stream connected on `descriptor` (its ends as the socket gives
  // them), carried for the DMZ relay at `dmzAddress`. An empty mark when the
  // socket's ends cannot be read.
  [[nodiscard]] static Mark Add(int descriptor, std::string dmzAddress);
  // The same for a socket bound to its local end and not yet connected to
  // `remote`: the server may accept the connection, and ask, before the
  // connecting side learns that it is connected.
  [[nodiscard]] static Mark AddBeforeConnect(int descriptor, const sockaddr* remote, std::string dmzAddress);
  // The DMZ relay's address when the connection accepted on `descriptor` is
  // a stream: its peer is the stream's local end and its own end the
  // stream's remote end.
  static std::optional<std::string> FindAccepted(int descriptor);
};

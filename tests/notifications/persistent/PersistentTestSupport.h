#pragma once
// Shared pieces of the persistent-connection tests: a connected pair of
// stream sockets whose one end becomes a Socket as the HTTP server would
// hand it over (non-blocking, with the peer address the test gives) while
// the test keeps the other end, and registrations that carry a persistent
// address and subnet.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/server/HTTPHeaderMap.h"
#include "notifications/persistent/HeldConnection.h"
#include "platform/net/Socket.h"
#include "registration/RegistrationRequest.h"
#include "registration/RelayRegistrationList.h"

namespace persisttest {

using Bytes = std::vector<std::uint8_t>;

class Peer {
 public:
  // `peerAddress`: the address the relay's end believes the peer has.
  explicit Peer(const std::string& peerAddress = "10.0.0.5") {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    relayEnd_ = fds[0];
    fd_ = fds[1];
    address_ = IPAddress::ParseText(MakeRef(peerAddress));
  }
  ~Peer() { Close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The relay's end, once.
  Socket TakeSocket() { return Socket(relayEnd_, nullptr, address_, false); }
  std::shared_ptr<HeldConnection> TakeHeld() { return std::make_shared<HeldConnection>(TakeSocket()); }
  int fd() const { return fd_; }
  // Makes the relay's send buffer small, so that writes come out partly.
  void ShrinkBuffers(int bytes) {
    ::setsockopt(relayEnd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }

  // Up to `size` bytes, waiting at most `waitMilliseconds` for each read;
  // fewer when the relay closed its end or went quiet.
  Bytes Read(std::size_t size, int waitMilliseconds = 5000) {
    Bytes out;
    while (out.size() < size) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, waitMilliseconds) != 1) break;
      std::uint8_t buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, size - out.size()), 0);
      if (n <= 0) break;
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }
  // True when the relay closed its end (nothing more will come).
  bool SeesEnd(int waitMilliseconds = 5000) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, waitMilliseconds) != 1) return false;
      std::uint8_t buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
  }
  void Write(const std::string& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int relayEnd_ = -1;
  int fd_ = -1;
  IPAddress address_;
};

// Registers `id` from `address`, with a persistent address and subnet when
// given; `relay` marks a child relay.
inline void RegisterWithPersistent(RelayRegistrationList& list, std::uint64_t id, const std::string& address,
                                   const std::string& persistentAddress, const std::string& persistentSubnet,
                                   bool relay = false) {
  HTTPHeaderMap headers;
  if (!persistentAddress.empty()) headers.Add(MakeRef("x-vlt-persistent-address"), MakeRef(persistentAddress));
  if (!persistentSubnet.empty()) headers.Add(MakeRef("x-vlt-persistent-subnet"), MakeRef(persistentSubnet));
  RegistrationRequest r =
      ParseRegistrationRequest(MakeRef("Body=" + std::to_string(id) + "&ClientVersion=11.0.1"), headers);
  r.IsRelay = relay;
  list.Register(r, IPAddress::ParseText(MakeRef(address)));
}

}  // namespace persisttest

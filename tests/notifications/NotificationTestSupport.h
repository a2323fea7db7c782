#pragma once
// Shared pieces of the notification tests: a registration list in a scratch
// folder with computers registered in one line each, and loopback UDP
// sockets standing for registered clients (each binds its own 127.0.0.x
// address, all on one port, as clients share the notification port).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "formats/json/JSONParser.h"
#include "http/server/HTTPHeaderMap.h"
#include "notifications/ClientNotificationQueue.h"
#include "notifications/RelayNotification.h"
#include "registration/RegistrationRequest.h"
#include "registration/RelayRegistrationList.h"
#include "sites/archives/ZlibFilters.h"

namespace notifytest {

// computer -> the commands of its pending batch, in sending order
using Delivered = std::map<std::uint64_t, std::vector<std::uint32_t>>;

// Takes every pending batch of the queue.
inline Delivered TakeDelivered(ClientNotificationQueue& queue) {
  Delivered out;
  while (auto batch = queue.TakeNextBatch())
    for (const ClientMessage& m : batch->GetMessages()) out[batch->ComputerID()].push_back(m.command);
  return out;
}

// A registration list kept in `folder`, whose own computer is `ownID`.
inline std::unique_ptr<RelayRegistrationList> OpenRegistrationList(const std::string& folder, std::uint64_t ownID) {
  const FileLocation database(MakeRef(folder + "/registrationlist.db"));
  RelayRegistrationList::CreateOrMigrateSchema(database);
  auto list = std::make_unique<RelayRegistrationList>(database, 86'400'000'000LL);
  list->SetComputerID(ownID);
  return list;
}

// Registers `id` below `parent` from `address`; `extra`: more request
// parameters ("&AdapterInfo=..." makes a wake-on-LAN forwarder).
inline void RegisterComputer(RelayRegistrationList& list, std::uint64_t id, std::uint64_t parent,
                             const std::string& address, const std::string& extra = "", bool relay = false,
                             bool proxy = false) {
  RegistrationRequest r = ParseRegistrationRequest(
      MakeRef("Body=" + std::to_string(id) + "&ClientVersion=11.0.1" + extra), HTTPHeaderMap());
  r.ParentID = parent;
  r.IsRelay = relay;
  r.RequiresProxy = proxy;
  list.Register(r, IPAddress::ParseText(MakeRef(address)));
}

// A relay's notification as its child relay receives it: deflated JSON.
inline RelayNotification Inflated(const std::string& packed) {
  const std::string text = ZlibDecompressText(ByteRange(packed));
  RelayNotification n;
  ReadNotificationJSON(ParseJSON(MakeRef(text)), n);
  return n;
}

using Bytes = std::vector<std::uint8_t>;

// The command number of a client datagram (after its tag and sequence
// number); 0 for a datagram too short to hold one.
inline std::uint32_t DatagramCommand(const Bytes& d) {
  return d.size() < 13 ? 0
                       : (std::uint32_t{d[9]} << 24 | std::uint32_t{d[10]} << 16 | std::uint32_t{d[11]} << 8 | d[12]);
}

// A loopback UDP socket standing for one client.
class Receiver {
 public:
  // Binds address:port (0 picks one); fd() < 0 when the bind failed.
  Receiver(const char* address, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &in.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t length = sizeof in;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &length);
    port_ = ntohs(in.sin_port);
    address_ = in;
  }
  ~Receiver() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // The source port of every datagram Next returned, in order.
  std::vector<std::uint16_t> sources;
  std::uint16_t Port() const { return port_; }

  // The next datagram; empty after `waitMilliseconds` without one.
  Bytes Next(int waitMilliseconds = 10'000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMilliseconds) != 1) return {};
    Bytes data(2048);
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n > 0) sources.push_back(ntohs(from.sin_port));
    return data;
  }
  // Sends a marker to this socket from the test itself: whatever the sender
  // sent arrived before it on loopback.
  void Mark() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::sendto(fd, "END", 3, 0, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    ::close(fd);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in address_{};
};


// Every datagram up to the marker the test sends after the code under test
// has finished sending (loopback keeps the order of one sender's datagrams,
// and the marker comes after all of them).
inline std::vector<Bytes> DrainToMark(Receiver& receiver) {
  receiver.Mark();
  std::vector<Bytes> received;
  for (;;) {
    Bytes next = receiver.Next();
    if (next.empty()) break;
    if (next == Bytes{'E', 'N', 'D'}) {
      receiver.sources.pop_back();  // the marker's, from the test's own socket
      break;
    }
    received.push_back(std::move(next));
  }
  return received;
}

// One receiver per address, all on one free port; empty when no common port
// was found.
inline std::vector<std::unique_ptr<Receiver>> BindClients(const std::vector<std::string>& addresses) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::vector<std::unique_ptr<Receiver>> clients;
    std::uint16_t port = 0;
    for (const std::string& address : addresses) {
      clients.push_back(std::make_unique<Receiver>(address.c_str(), port));
      if (clients.back()->fd() < 0) break;
      port = clients.back()->Port();
    }
    if (clients.size() == addresses.size() && clients.back()->fd() >= 0) return clients;
  }
  return {};
}

}  // namespace notifytest

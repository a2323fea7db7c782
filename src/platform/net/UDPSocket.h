#pragma once
// UDPSocket: a datagram socket opened on first use for the family of the
// address it is to send to. In dual-stack mode it is opened as IPv6 and then
// carries IPv4 destinations as mapped addresses, so one descriptor serves
// every destination.
//
//   UDPSocket socket(UDPSocketOptions().SetTimeout(0).SetType(SOCK_DGRAM, 0));
//   SocketAddressEntry to(address, 52311, true);
//   if (socket.EnsureFamily(to.family)) socket.SendTo(bytes, length, 0, to.Address(), to.length);
//
// Every operation presets LastError() to EBADF, then sets it to 0 on success
// or to the system's error number on failure.
#include <sys/socket.h>

#include <cstdint>
#include <mutex>

struct UDPSocketOptions {
  std::int16_t family = AF_INET;
  std::int64_t timeoutMicroseconds = 30'000'000;  // 0: none
  std::int32_t type = SOCK_STREAM;
  std::int32_t protocol = 0;
  bool dualStack = true;
  bool openNow = false;

  UDPSocketOptions& SetFamily(std::int16_t f) { family = f; return *this; }
  UDPSocketOptions& SetTimeout(std::int64_t microseconds) { timeoutMicroseconds = microseconds; return *this; }
  UDPSocketOptions& SetType(std::int32_t t, std::int32_t p) { type = t; protocol = p; return *this; }
  UDPSocketOptions& SetDualStack(bool wanted) { dualStack = wanted; return *this; }
  UDPSocketOptions& SetOpenNow(bool open) { openNow = open; return *this; }
};

class UDPSocket {
 public:
  explicit UDPSocket(const UDPSocketOptions& options);
  ~UDPSocket();
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  // Closes any descriptor and opens a new one (IPv6 in dual-stack mode).
  void Open();
  void Close();
  // True when an open descriptor can send to the family; otherwise reopens
  // for it and answers whether that worked.
  bool EnsureFamily(int family);
  // One sendto call; -1 without a system call while closed.
  std::int32_t SendTo(const void* bytes, std::size_t length, int flags, const sockaddr* address,
                      socklen_t addressLength);
  // One sendmmsg call over `count` prepared messages: how many went out
  // (each one's msg_len filled in), or -1 with LastError() when the first
  // failed. The kernel drops the error of a later message, so a caller sends
  // again from the first unsent message to learn it.
  int SendMany(mmsghdr* messages, unsigned count);

  bool IsOpen() const { return descriptor_ >= 0; }
  int Family() const { return family_; }
  bool IsDualStackOpen() const { return dualStackOpen_; }
  std::int32_t LastError() const { return lastError_; }

 private:
  std::int16_t family_;
  std::int64_t timeoutMicroseconds_;
  std::int32_t type_;
  std::int32_t protocol_;
  bool dualStackWanted_;
  bool dualStackOpen_ = false;
  std::int32_t lastError_ = 0;
  int descriptor_ = -1;
  std::recursive_mutex mutex_;
};

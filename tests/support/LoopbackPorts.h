#pragma once
// Loopback ports for servers the tests start.

namespace testsupport {

// A port on 127.0.0.1 held for a server started later, in this process or a
// child. The port is bound with address reuse on and never listened on: the
// system skips it when it picks ports for other sockets (a bind to port 0, the
// local end of an outgoing connection) and refuses a plain bind to it, while a
// server that binds it with address reuse, as the relay's listener does, can
// listen there. A port told to other processes before its server starts (in
// another relay's settings) so stays that server's, across restarts too.
class ReservedLoopbackPort {
 public:
  // Throws std::system_error when no port can be bound.
  ReservedLoopbackPort();
  ~ReservedLoopbackPort();
  ReservedLoopbackPort(ReservedLoopbackPort&& other) noexcept;
  ReservedLoopbackPort& operator=(ReservedLoopbackPort&& other) noexcept;

  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testsupport

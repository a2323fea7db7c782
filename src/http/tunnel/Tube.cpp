#include "http/tunnel/Tube.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>

#include <boost/asio/post.hpp>

#include "foundation/errors/LogSeam.h"
#include "foundation/text/LocaleText.h"
#include "http/tunnel/PlumberConnection.h"
#include "platform/net/OpenFileLimit.h"

std::size_t TubeStreamBound() {
  const std::optional<ConnectionSizing> sizing = PublishedConnectionSizing();
  return sizing ? static_cast<std::size_t>(sizing->bounds.tunnelStreams) : TubeMaxStreams;
}

std::string EndpointAddressText(const boost::asio::ip::address& address) {
  std::string text;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    text = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
  else
    text = address.to_string();
  const CopiedUString<UTF8> utf8 = Local8BitToUTF8(MakeRef<Local8Bit>(text));
  return std::string(AsStringView(utf8.Ref()));
}

Tube::Tube(boost::asio::io_context& loop, std::uint16_t localPort, bool dmzSide, TubeTiming timing,
           TunnelStatePublisher& state, std::size_t streamLimit)
    : loop_(loop),
      socket_(loop),
      state_(state),
      reader_(*this, localPort, dmzSide, streamLimit),
      writer_(*this),
      pinger_(*this, timing.pingPeriod),
      keepAlive_(*this, timing.keepAliveTimeout) {}

Tube::~Tube() {
  if (IsLogCategoryEnabled("debug"))
    LogMessage("debug") << "Tube: tunnel with " << remoteAddress_ << " is shutting down";
}

void Tube::Assign(int descriptor) {
  if (socket_.is_open()) {
    ::close(descriptor);
    throw boost::system::system_error(boost::asio::error::already_open, "assign");
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  const bool v6 = ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
                  local.ss_family == AF_INET6;
  boost::system::error_code error;
  socket_.assign(v6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), descriptor, error);
  if (error) {
    ::close(descriptor);
    throw boost::system::system_error(error, "assign");
  }
  socket_.set_option(boost::asio::socket_base::keep_alive(true), error);
  if (error) {
    socket_.close();
    throw boost::system::system_error(error, "set_option");
  }
  // Neither the reader on the loop nor the writer's thread ever blocks in a
  // call on the connection: the reader waits for it through the loop, the
  // writer in poll (the descriptors share this mode).
  socket_.non_blocking(true, error);
  if (error) {
    socket_.close();
    throw boost::system::system_error(error, "assign");
  }
  // The writer writes through a descriptor of its own: the loop closes its
  // descriptor at shutdown while a write may still be under way, and a
  // number closed under a writer could be reused by an unrelated file.
  const int writerDescriptor = ::dup(descriptor);
  if (writerDescriptor < 0) {
    error.assign(errno, boost::system::system_category());
    socket_.close();
    throw boost::system::system_error(error, "assign");
  }
  writer_.AdoptDescriptor(writerDescriptor);

  const auto remote = socket_.remote_endpoint(error);
  if (!error) remoteAddress_ = EndpointAddressText(remote.address());
  const auto localEndpoint = socket_.local_endpoint(error);
  if (error) {
    if (IsLogCategoryEnabled("debug")) LogMessage("debug") << "Tube: could not grab the local ip used by the relay";
  } else {
    state_.SetTunnelLocalAddress(MakeRef(EndpointAddressText(localEndpoint.address())));
  }
  open_.store(true, std::memory_order_release);
}

void Tube::OnTunnelEstablished() {
  LogMessage("critical") << "DMZ Persistent Connection established with " << remoteAddress_;
  reader_.Start();
  writer_.Start();
  pinger_.Schedule();
  keepAlive_.Start();
  if (IsLogCategoryEnabled("debug"))
    LogMessage("debug") << "Tube: tunnel initialization with " << remoteAddress_ << " has been completed";
}

void Tube::Shutdown() {
  if (!socket_.is_open()) return;
  LogMessage("critical") << "DMZ Persistent Connection with " << remoteAddress_ << " is shutting down";
  open_.store(false, std::memory_order_release);
  boost::system::error_code ignored;
  // Shutting the connection down (not only closing this descriptor) also
  // ends a write blocked on it in the writer's thread.
  socket_.shutdown(boost::asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
  keepAlive_.Cancel();
  pinger_.Cancel();
  writer_.Stop();
  reader_.Stop();
}

void Tube::SendControl(std::uint16_t id, std::uint8_t type) {
  if (!IsOpen()) return;
  writer_.Queue({id, type, {}}, [](const boost::system::error_code&) {});
}

void Tube::SendData(std::uint16_t id, std::uint8_t type, boost::asio::const_buffer body, TubeCompletion completion) {
  if (!IsOpen()) return;
  // The callers read at most this much at once; a longer body would be cut
  // into more frames than the writer lays out.
  assert(body.size() <= TubeMaxDataPerSend);
  writer_.Queue({id, type, body}, std::move(completion));
}

void Tube::SendPing(TubeCompletion completion) {
  writer_.Queue({TubePingConnectionId, TubeMessageType::PING, {}}, std::move(completion));
}

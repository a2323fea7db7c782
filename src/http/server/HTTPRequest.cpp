#include "http/server/HTTPRequest.h"

#include <openssl/ssl.h>
#include <sys/ioctl.h>

#include "http/server/HTTPResponseWriter.h"
#include "platform/net/HTTPServerConfiguration.h"

UStringRef<UTF8> HTTPMethodText(HTTPMethod method) noexcept {
  static constexpr const char* Names[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "CONNECT", "TRACE", "OPTIONS"};
  const auto index = static_cast<std::size_t>(method);
  if (index >= std::size(Names)) return UStringRef<UTF8>();
  return MakeRef(Names[index]);
}

std::uint64_t HTTPRequestParameters::DeclaredBodyLength() const noexcept {
  return headers.GetNumber(MakeRef("Content-Length"));
}

bool HTTPRequestParameters::BodyArrived() const noexcept {
  const std::uint64_t declared = DeclaredBodyLength();
  if (bodyBytesRead >= declared) return true;
  const std::uint64_t left = declared - bodyBytesRead;
  const std::uint64_t windowed = BodyWindow().Length();
  if (windowed >= left) return true;
  if (socket.Descriptor() < 0) return false;
  // TLS bytes still in the socket are records, not the body's bytes: only
  // what the TLS object decrypted counts.
  int queued = 0;
  if (socket.IsTLS()) {
    queued = SSL_pending(socket.TLSObject());
  } else if (::ioctl(socket.Descriptor(), FIONREAD, &queued) != 0) {
    return false;
  }
  return queued > 0 && windowed + static_cast<std::uint64_t>(queued) >= left;
}

bool HTTPRequestParameters::DiscardBufferedBody() noexcept {
  const std::uint64_t declared = DeclaredBodyLength();
  if (bodyBytesRead >= declared) return true;
  const std::uint64_t left = declared - bodyBytesRead;
  const std::uint64_t buffered = BodyWindow().Length();
  const std::uint64_t taken = left < buffered ? left : buffered;
  ConsumeBodyWindow(taken);
  bodyBytesRead += taken;
  return taken == left;
}

bool KeepsConnectionOpen(bool useKeepAlive, const HTTPResponseWriter& writer,
                         const HTTPHeaderMap& requestHeaders) noexcept {
  if (!useKeepAlive || !writer.IsStarted() || !writer.IsComplete()) return false;
  // Only the whole first value counts: "keep-alive, close" keeps the
  // connection, as clients have always seen it.
  const auto connection = requestHeaders.FirstValue(MakeRef("Connection"));
  return !(connection && EqualsIgnoringASCIICase(*connection, MakeRef("Close")));
}

bool HTTPRequestParameters::FinishConnection(const HTTPServerConfiguration& configuration,
                                             const HTTPResponseWriter& writer) noexcept {
  if (KeepsConnectionOpen(configuration.UseKeepAlive, writer, headers)) return true;
  // Runs on a plug-in thread too: the server thread closes the descriptor.
  socket.Hangup();
  return false;
}

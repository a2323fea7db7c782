// The relay HTTP server's answer to a DMZ tunnel request: the request's
// connection is answered "200 OK" and taken over as the tunnel to the inner
// relay that asked.
#include <unistd.h>

#include <string>

#include "foundation/errors/Exceptions.h"
#include "foundation/errors/LogSeam.h"
#include "http/server/HTTPResponse.h"
#include "http/tunnel/DMZTakeOver.h"
#include "platform/net/Socket.h"
#include "relay/server/RelayHTTPServer.h"

namespace {

// The answer goes out on the connection itself: once it is written the
// connection belongs to the tunnel, not to the server's response machinery.
void WriteTakeOverAnswer(Socket& socket) {
  static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nOK";
  ByteRange range(reinterpret_cast<const std::uint8_t*>(answer),
                  reinterpret_cast<const std::uint8_t*>(answer) + sizeof answer - 1);
  while (!range.IsEmpty()) {
    if (socket.Send(range) == 0 && !WaitForWritable(socket.Descriptor(), 10'000'000))
      throw ExceptionPL(MakeRef("the tunnel request could not be answered"));
  }
}

}  // namespace

void RelayHTTPServer::AnswerDMZTunnelRequest(const std::shared_ptr<HTTPRequestParameters>& request) {
  // The tunnel carries every request this relay sends upward: only a
  // verified parent relay, from a listed address, may open it.
  if (ClientAccessVerdict(*request, &ExternalValidatedRequestPlugIn()) != AccessVerdict::Allow) {
    SendHookResponse(request, MakeHTMLErrorResponse(403));
    return;
  }
  DMZTakeOver* takeOver = services_.dmzTakeOver;
  const std::string address(AsStringView(request->socket.Peer().ToText().Text()));
  if (takeOver == nullptr) {
    SendHookResponse(request, MakeHTMLErrorResponse(403));
    return;
  }
  if (!takeOver->IsAllowedPeer(address)) {
    if (IsLogCategoryEnabled("debug"))
      LogMessage("debug") << "A DMZ connection request has been received from " << address
                          << " but the address is not among the allowed addresses";
    SendHookResponse(request, MakeHTMLErrorResponse(403));
    return;
  }
  if (!takeOver->Accepts(address)) {
    SendHookResponse(request, MakeHTMLErrorResponse(403));
    return;
  }
  // From here the connection is the tunnel's: the request no longer closes
  // it. The socket object keeps the TLS session until the tunnel end goes.
  auto connection = std::make_shared<Socket>(ReleaseConnection(request));
  const int descriptor = ::dup(connection->Descriptor());
  if (descriptor < 0) return;
  if (!takeOver->TakeOver(address, [&connection] { WriteTakeOverAnswer(*connection); }, descriptor, connection))
    return;
  if (services_.dmzTunnelOpened) services_.dmzTunnelOpened();
}

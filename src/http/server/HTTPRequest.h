#pragma once
// HTTPRequestParameters: the record of one received request. The request
// parser (ReadingHTTPConnection.h) creates it, moving the connection's socket
// into it; the server, the dispatcher and a plug-in thread may hold it at
// once through a shared pointer, and the last holder's release closes the
// socket.
//
// The record keeps the receive buffer of the parser: the body bytes that
// arrived together with the head stay there (the body window) and are read
// from there first, so a body is never copied or held whole by the parser.
//
//   auto request = parser.Request();
//   request->method == HTTPMethod::Get;
//   request->headers.FirstValue(MakeRef("Host"));
//   request->BodyWindow();          // bytes already received after the head
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "foundation/errors/Exceptions.h"
#include "foundation/net/FairShares.h"
#include "foundation/net/IPAddress.h"
#include "foundation/text/UString.h"
#include "http/server/HTTPHeaderMap.h"
#include "platform/net/Socket.h"

struct HTTPServerConfiguration;
class HTTPResponseWriter;
// A connection's place among the server's connections, held until released
// (on whichever thread lets the connection's last record go). The limit is
// the server's, shared: a record may outlive the server. Its hold counts
// against the peer's part only while the connection waits for its client
// (HTTPServer.h).
class ConnectionAdmission {
 public:
  ConnectionAdmission(std::shared_ptr<FairShareLimit> limit, const PeerStanding& standing)
      : limit_(std::move(limit)), hold_(*limit_, standing) {}
  ConnectionAdmission(const ConnectionAdmission&) = delete;
  ConnectionAdmission& operator=(const ConnectionAdmission&) = delete;

  FairShareHold& Hold() { return hold_; }
  // Whether the peer is this machine or the parent, judged on first asking
  // (a take as a stranger's needs no judgement: their connections may hold
  // strangers' places too).
  bool IsOwn() const { return hold_.Standing().IsOwn(); }

 private:
  std::shared_ptr<FairShareLimit> limit_;  // before hold_: outlives it
  FairShareHold hold_;
};

// The method codes. The parser produces only GET, POST, PUT, DELETE and
// CONNECT; the others exist for the access log and the plug-ins' tables.
enum class HTTPMethod : std::uint8_t {
  Get = 0,
  Post = 1,
  Put = 2,
  Delete = 3,
  Head = 4,
  Connect = 5,
  Trace = 6,
  Options = 7,
};

// "GET" ... "OPTIONS"; empty for a code outside the table. Static text.
UStringRef<UTF8> HTTPMethodText(HTTPMethod method) noexcept;

// A request the parser refuses, with the status to answer (400, 414, 501).
// The server answers it with a JSON error response of that status.
class HTTPRequestError : public DebuggableException {
 public:
  explicit HTTPRequestError(std::int32_t status) : status_(status) {}
  HTTPRequestError(std::int32_t status, UStringRef<UTF8> text) : status_(status), text_(text) {}

  std::int32_t Status() const noexcept { return status_; }
  UStringRef<UTF8> Text() const noexcept { return text_.Ref(); }

 private:
  std::int32_t status_;
  CopiedUString<UTF8> text_;
};

struct HTTPRequestParameters {
  // Each read takes at most this many bytes.
  static constexpr std::size_t ReceiveBufferSize = 1024;

  explicit HTTPRequestParameters(Socket&& connection)
      : socket(std::move(connection)), clientAddress(socket.Peer()) {}
  HTTPRequestParameters(const HTTPRequestParameters&) = delete;
  HTTPRequestParameters& operator=(const HTTPRequestParameters&) = delete;

  // The bytes already received after the head and not yet read: the first
  // body bytes, or the start of a pipelined next request. Borrows from the
  // record.
  ByteRange BodyWindow() const { return ByteRange(bodyRead, bodyEnd); }
  // Marks n window bytes as read.
  void ConsumeBodyWindow(std::uint64_t n) {
    const std::uint64_t left = BodyWindow().Length();
    bodyRead += n < left ? n : left;
  }
  // The declared body length (the parser accepts one plain Content-Length
  // only; none is 0).
  std::uint64_t DeclaredBodyLength() const noexcept;
  // Whether the rest of the declared body has arrived: it waits in the
  // window, among the bytes the TLS object decrypted, or (plain) whole in
  // the socket's receive queue. A request whose body has arrived is served
  // at the handler's speed; one whose body is still to come waits for its
  // sender.
  bool BodyArrived() const noexcept;
  // Before the connection is read for its next request: marks the part of
  // the declared body that nobody read and that is already in the window as
  // read. False when body bytes are still on the socket: those would be
  // parsed as a request, so the connection must close instead.
  bool DiscardBufferedBody() noexcept;

  // The end-of-request decision: shuts the connection down unless keep-alive
  // is on, the writer wrote its status line, the response is complete and
  // the request did not ask to close (first "Connection" value "close" in any
  // letter case). Returns whether the connection stays open. Never throws.
  // The descriptor is only hung up (Socket::Hangup): the server thread closes
  // it when it takes the request back.
  bool FinishConnection(const HTTPServerConfiguration& configuration, const HTTPResponseWriter& writer) noexcept;

  Socket socket;
  HTTPMethod method = HTTPMethod::Get;
  // The request target exactly as received: not decoded, not normalised.
  CopiedUString<UTF8> url;
  // The head was refused before it became a request (HTTPRequestError): its
  // refusal is the connection's last answer, as what follows such a head
  // cannot be read as a request.
  bool headRefused = false;
  // The request line as received when it was refused itself (a method the
  // parser does not take, no version), which method and url cannot tell;
  // empty otherwise. No longer than the request line limit.
  std::string refusedLine;
  HTTPHeaderMap headers;
  std::array<std::uint8_t, ReceiveBufferSize> buffer{};
  std::uint8_t* bodyBegin = nullptr;
  std::uint8_t* bodyRead = nullptr;
  std::uint8_t* bodyEnd = nullptr;
  // Body bytes handed to a reader so far (window and socket together).
  std::uint64_t bodyBytesRead = 0;
  IPAddress clientAddress;
  // The client address with "X-Forwarded-For" applied, computed once by the
  // plug-in's request context (valid once set).
  IPAddress forwardedClientAddress;
  bool forwardedClientAddressSet = false;
  // The connection is a stream of a DMZ tunnel's inner end (set by the
  // relay's request hook): the request comes from the DMZ side, below this
  // relay, whatever client address it was given; never from this machine,
  // the parent or a relay above.
  bool throughDMZTunnel = false;
  // For such a stream, the tunnel's far end (the DMZ relay's address as the
  // tunnel knows it; not valid when the tunnel could not tell): which
  // tunnel it came through.
  IPAddress dmzTunnelFarEnd;
  // Whose request it is for the limits requests share (a plug-in's threads,
  // the JSON memory budget): the client address once the server's hooks
  // have set it, and that peer's rank. Set by the server
  // before the request is dispatched.
  PeerStanding standing;
  // Whether the body had arrived when the server dispatched the request
  // (BodyArrived, asked once: a call to the kernel or the TLS object). The
  // request's holds are parted by it until a read of the body says more.
  bool bodyArrivedAtDispatch = false;
  // Microseconds the handler took; written on the handler's thread and read
  // by the server after the handler has let the request go.
  std::atomic<std::int64_t> handlerTime{0};
  // The status of the answer's head once it is made; 0 while none is, and
  // for good when the connection ended without one (or a plug-in wrote raw
  // bytes of its own). Set by the sender for the answers it makes and by a
  // plug-in's context for the one its writer makes; read by the server once
  // the request is back (HTTPServer::OnRequestEnded).
  std::atomic<std::int32_t> answerStatus{0};
  // The metrics label text of the request ("method=..,route=..").
  CopiedUString<UTF8> metricLabels;
  // Holds this connection's place among the server's connections (its
  // peer's part of them) for as long as the connection lasts; handed on to
  // the record of its next request.
  std::shared_ptr<ConnectionAdmission> admission;
  // Set by the request's context before it hands the connection back with
  // Socket::Hangup (read by the server once it sees the hang-up): the
  // answer is out and the sending side ended, but the client may still send
  // this many bytes of the body it declared (as they go on the wire: over
  // TLS, with the records' own bytes). The server reads and drops them for
  // a while before it closes, so that the client, done sending, reads the
  // answer instead of a reset. 0: the connection closes at once.
  std::uint64_t lingerBytes = 0;
  // Set by a server hook that answered a request asking for its connection
  // to be kept: once the answer is out and the connection still open, the
  // server thread gives the socket to it instead of reading the next
  // request. Runs on the server thread and must not wait.
  std::function<void(Socket&&)> takeOver;
};

// The decision of FinishConnection without the socket, for callers that hold
// only its parts.
[[nodiscard]] bool KeepsConnectionOpen(bool useKeepAlive, const HTTPResponseWriter& writer,
                                       const HTTPHeaderMap& requestHeaders) noexcept;

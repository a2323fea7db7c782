#pragma once
// HTTPRequestSender: carries out HTTP(S) requests one at a time over the
// transfer library, on the calling thread (no background thread). The request
// is pushed in (HTTPRequestReceiver), the response pulled out
// (HTTPResponseReader); every step runs the transfer only as far as needed.
// Only the first part of a request body, up to the post buffer, is copied (so
// it can be sent again on a new connection); the rest goes to the library
// straight from the caller's memory. The response body is buffered only
// between two steps.
//
//   HTTPRequestSender sender(options);
//   sender.Perform(HTTPMethod::Post, url, headers, bodyReader, bodyLength, receiver);
//
// A sender may be reused: BeginRequest clears every per-request setting while
// the library's open connections stay. A kept connection is never sent on
// once its server has ended it (a read time-out while the sender waited:
// anything on it to read, its TLS close notify first, is that end), nor once
// it has waited idle for most of the minute after which a relay's server
// ends it: the request goes on a new connection, however often in a row.
// Should the end meet the request on its way out all the same, a request
// that its server had ended the connection for before it went out goes once
// more, on a new connection; a request other than a GET or a HEAD that went
// out on a connection that then ended without an answer is never sent again,
// as its server may have taken it: the failure is raised. So is an answer
// cut off within its head.
//
// A sender can also be driven by its owner instead of a waiting thread:
// Start hands the library the whole request and returns at once, and the
// owner's own poll() loop moves the transfer on (Step), so one thread can
// carry many transfers that wait on slow servers.
#include <poll.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"
#include "http/client/HTTPExchange.h"
#include "http/client/HTTPRequestOptions.h"

// Proxy authentication lists that leave no method to use.
class NoProxyAuthenticationMethodError : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};
class FIPSNotSupportedAuthenticationMethodError : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

// Proxy authentication flags from a comma-separated list of method names
// (libcurl's CURLAUTH_* bits); throws the two errors above.
std::uint64_t ProxyAuthenticationFlags(UStringRef<UTF8> methods, bool fipsMode);

class HTTPRequestSender : public HTTPRequestReceiver, public HTTPResponseReader, private DataReader {
 public:
  // The options are borrowed and must outlive the sender.
  explicit HTTPRequestSender(const HTTPRequestOptions& options);
  ~HTTPRequestSender() override;
  HTTPRequestSender(const HTTPRequestSender&) = delete;
  HTTPRequestSender& operator=(const HTTPRequestSender&) = delete;

  // HTTPRequestReceiver
  void BeginRequest(HTTPMethod method, UStringRef<UTF8> url) override;
  DataReceiver& Header(UStringRef<UTF8> name) override;
  void EndHeader() override;
  DataReceiver& Body(std::uint64_t size) override;
  DataReceiver& BodyOfType(std::uint64_t size, UStringRef<UTF8> contentType) override;

  // HTTPResponseReader
  std::uint32_t StatusCode() override;
  UStringRef<UTF8> ReasonPhrase() override;
  UStringRef<UTF8> HeaderBlock() override;
  DataReader& BodyReader() override { return *this; }

  // One whole request: headers, body from the reader, response into the receiver.
  void Perform(HTTPMethod method, UStringRef<UTF8> url, const HTTPRequestHeaders& headers, DataReader& body,
               std::uint64_t bodyLength, HTTPResponseReceiver& receiver);

  // Starts the request without touching the network: the owner then waits
  // with poll() for the sockets WaitingFor names, at most NextStepWithin,
  // and calls Step with what poll found, until Step answers true. The body
  // is borrowed and must stay as it is until the sender is gone or begins
  // another request.
  void Start(HTTPMethod method, UStringRef<UTF8> url, const HTTPRequestHeaders& headers,
             const std::uint8_t* bodyBegin, const std::uint8_t* bodyEnd);
  // Moves a started transfer on as far as it goes without waiting, acting
  // on what poll reported for its sockets (entries for other descriptors
  // are passed over) and on its timers that are due. True once the head of
  // the final answer is in (StatusCode then answers at once; the answer's
  // body is not read, and whatever befalls it is no failure) or the transfer
  // has ended. Raises the transfer's failure before that head: no
  // connection, a refused certificate, no byte moving for the inactivity
  // time, the interruptor's stop.
  bool Step(std::span<const pollfd> ready);
  // The sockets a started transfer waits on, with the poll events it waits
  // for, appended to `sockets`.
  void WaitingFor(std::vector<pollfd>& sockets) const;
  // Microseconds until Step is due even though no socket is ready: a timer
  // of the transfer library, or the inactivity check.
  std::int64_t NextStepWithin() const;

  // For a started transfer with a body: microseconds from the whole body
  // going out (its connection made, TLS included) to the final head of the
  // answer: the server's own time and the link's, without the connection
  // this end made; -1 before the answer has come, or without a body.
  std::int64_t AnswerTook() const;
  // For a started transfer with a body: microseconds since the whole body
  // went out; -1 before it did, or without a body.
  std::int64_t SinceRequestWentOut() const;
  // For a started transfer: microseconds its connection took to make (TCP,
  // without TLS), and since then; -1 when no connection was made (refused,
  // or none yet).
  std::int64_t ConnectTook() const;
  std::int64_t ConnectionStood() const;
  // The descriptor of the connection's most recent socket, -1 before any.
  int Socket() const;
  // With persistentSocket: hands the connection's socket to the caller, who
  // closes it after the sender is gone; -1 when the connection was closed.
  // Every other socket of the sender is closed by the sender.
  int TakeSocket();
  // With persistentSocket: the TLS session (an SSL*) of the connection, null
  // for a plain connection or before any.
  void* TLSSession() const;

  struct Transfer;

 private:
  // DataReader over the response body.
  bool AtEnd() override;
  void Read(ByteCursor& cursor) override;

  std::unique_ptr<Transfer> transfer_;
};

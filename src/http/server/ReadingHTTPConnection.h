#pragma once
// ReadingHTTPConnection: the request parser of one connection and one
// request. The server feeds it whatever the socket delivers; once the empty
// line after the head has been seen it hands Request() to dispatch and drops
// the parser. A kept-alive connection gets a fresh parser for its next
// request, seeded with the bytes received beyond the previous one.
//
//   ReadingHTTPConnection reading(std::move(socket), configuration, MonotonicMicroseconds(), left.begin, left.end);
//   if (reading.HasUnparsedBytes()) reading.ParseUnparsedBytes();
//   ... on readiness: reading.ReadFromSocket(now);  after each pass: reading.CheckReadTimeOut(now);
//   if (reading.IsComplete()) Dispatch(reading.Request());
//
// Only the request line and the header lines are read; the version is never
// looked at and the target is kept as received. Lines end with CR LF, a lone
// CR or a lone LF, and the result does not depend on how the bytes were cut
// into reads. A body is framed by one plain Content-Length or not at all:
// any Transfer-Encoding is refused with 501, a repeated, listed or malformed
// Content-Length with 400. Refusals throw HTTPRequestError (400, 414, 501);
// the header size limit throws ExceptionPL and ends the connection without
// an answer. Any exception leaves the parser done.
//
// Everything runs on the server thread; there is no lock.
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/streams/LineFraming.h"
#include "http/server/HTTPRequest.h"

struct HTTPServerConfiguration;

class ReadingHTTPConnection : public LineReceiver, public FairShareReclaimer {
 public:
  // Creates the record (the socket moves into it) and copies up to 1024
  // already received bytes into its buffer as the unparsed window. Both
  // times start at `now` (MonotonicMicroseconds).
  ReadingHTTPConnection(Socket&& socket, const HTTPServerConfiguration& configuration, std::int64_t now,
                        const std::uint8_t* first = nullptr, const std::uint8_t* last = nullptr);
  ReadingHTTPConnection(const ReadingHTTPConnection&) = delete;
  ReadingHTTPConnection& operator=(const ReadingHTTPConnection&) = delete;

  bool HasUnparsedBytes() const { return unparsedBegin_ < unparsedEnd_; }
  void ParseUnparsedBytes();
  // Reads once from a plain socket, and for TLS as long as reads find bytes,
  // the TLS object holds more and the request is not done. SocketClosedError when the peer
  // has closed.
  void ReadFromSocket(std::int64_t now);
  // Gives bytes to the parser as socket reads would, at most 1024 at a time
  // through the record's buffer, until the request is done. Returns how many
  // bytes were taken; bytes after a complete head that fit the same read are
  // taken too and form the body window.
  std::uint64_t Feed(const std::uint8_t* first, const std::uint8_t* last, std::int64_t now);
  // Ends the connection without a request when nothing arrived for longer
  // than the read time-out, or when the head is not complete within
  // RequestHeadTimeOut: of the accept on a new connection (its TLS handshake
  // gives the parser no byte, yet is part of what the client must deliver),
  // of the head's first byte on a kept-alive one.
  void CheckReadTimeOut(std::int64_t now);

  bool IsDone() const { return done_; }
  // Done with the empty line seen (not by a time-out or an error).
  bool IsComplete() const { return complete_; }
  // A kept-alive connection waiting for its next request, of which no byte
  // has come yet: one the server may close to make room for a new one. Its
  // head's time starts with the head's first byte.
  void MarkKeptAlive();
  bool IsIdleKeptAlive() const {
    return keptAlive_ && !headStarted_ && !done_ && !HasUnparsedBytes() && !request_->socket.HasPendingTLSData();
  }
  std::int64_t RequestStartTime() const { return requestStart_; }
  // Whether the server counts it among its idle kept-alive connections.
  bool countedIdle = false;
  std::int64_t LastActivityTime() const { return lastActivity_; }
  const std::shared_ptr<HTTPRequestParameters>& Request() const { return request_; }

  // FairShareReclaimer: its place was taken for another peer's connection.
  // Connections are taken on the server thread only, so this runs there:
  // the connection goes on the server's list (SetReclaimedList), which the
  // server closes once the take is done.
  void Reclaim(const FairShareLimit& limit) noexcept override;
  void SetReclaimedList(ReadingHTTPConnection** list) { reclaimedList_ = list; }
  ReadingHTTPConnection* NextReclaimed() const { return nextReclaimed_; }

  // LineReceiver
  void LineText(const std::uint8_t* begin, const std::uint8_t* end) override;
  void LineEnd(std::uint64_t start, std::uint64_t end) override;

 private:
  // Parses [buffer, buffer + size) of the record's buffer.
  void FeedChunk(std::uint64_t size);
  void ParseRequestLine();
  void HeaderLine();
  void AddPendingHeader();
  void CheckBodyFraming();

  const HTTPServerConfiguration& configuration_;
  std::shared_ptr<HTTPRequestParameters> request_;
  LineMaker lines_;
  std::string pending_;
  std::string line_;
  std::uint64_t bodyOffset_ = 0;
  std::uint64_t fedBefore_ = 0;
  bool requestLineSeen_ = false;
  bool done_ = false;
  bool complete_ = false;
  std::int64_t lastActivity_;
  std::int64_t requestStart_;
  // Whether a byte of the head has been fed.
  bool headStarted_ = false;
  // Where the head's time counts from, once it runs: the accept for a new
  // connection, the first byte for a kept-alive one.
  std::int64_t headStart_;
  bool headClockRunning_ = true;
  bool keptAlive_ = false;
  std::uint8_t* unparsedBegin_ = nullptr;
  std::uint8_t* unparsedEnd_ = nullptr;
  ReadingHTTPConnection** reclaimedList_ = nullptr;
  ReadingHTTPConnection* nextReclaimed_ = nullptr;
};

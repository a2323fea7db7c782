#pragma once
// HTTPResponseMaker: turns a streamed response into an HTTPResponse record
// while passing every call on, unchanged, to a target receiver. With the
// default (do-nothing) target it only records; with a real one (a
// connection's writer) it relays a response and keeps a copy of it.
//
//   HTTPResponse answer;
//   HTTPResponseMaker maker;
//   maker.SetTargetDefaultReceiver(answer);
//   sender.Send(request, maker);          // any producer of a response
//   answer.status; answer.headers; answer.body;
//
// After Status the record's body is the reason phrase until End replaces it
// with the collected body: a producer that stops after the headers leaves the
// reason phrase there. A second Status (after an interim answer) restarts the
// body but keeps the headers already recorded.
//
// Caveat: the record and the target are borrowed and must outlive the maker.
// The body is collected in memory: use a maker only where a whole answer is
// wanted in memory (the parent's small answers), never for downloads.
#include <cstdint>

#include "foundation/streams/ByteStreams.h"
#include "foundation/text/UString.h"
#include "http/server/HTTPResponse.h"
#include "http/server/HTTPResponseWriter.h"

class HTTPResponseMaker : public HTTPResponseReceiver {
 public:
  HTTPResponseMaker() = default;
  HTTPResponseMaker(const HTTPResponseMaker&) = delete;
  HTTPResponseMaker& operator=(const HTTPResponseMaker&) = delete;

  HTTPResponseMaker& SetTarget(HTTPResponseReceiver& target, HTTPResponse& record);
  HTTPResponseMaker& SetTargetDefaultReceiver(HTTPResponse& record);

  // HTTPResponseReceiver. A record must be bound first.
  void Status(std::uint32_t code, UStringRef<UTF8> reason) override;
  void Header(UStringRef<UTF8> name, UStringRef<UTF8> value) override;
  DataReceiver& EndOfHeaders() override;
  void End() override;

 private:
  // Appends body bytes to the collected text without beginning or ending.
  class BodyCollector : public DataReceiver {
   public:
    explicit BodyCollector(CopiedUString<UTF8>& text) : text_(text) {}
    void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override {
      if (begin < end) text_.AppendText(UStringRef<UTF8>(begin, end));
    }

   private:
    CopiedUString<UTF8>& text_;
  };

  HTTPResponse& Record();

  CopiedUString<UTF8> body_;
  BodyCollector collector_{body_};
  DataTee2 tee_;
  HTTPResponseReceiver* target_ = &DefaultHTTPResponseReceiver();
  HTTPResponse* record_ = nullptr;
};

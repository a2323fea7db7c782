#pragma once
// HeaderHandlerResponseReceiver: receives an upstream answer for a site file
// fetch. The status line and the headers go back into one block of header
// text for a header handler ("http/1.0 {code} {phrase}", then "name: value"
// per header in the order received, then an empty line; CR LF line ends),
// and the body goes into a file (created or truncated at the end of the
// headers) while its bytes are counted.
//
//   HeaderHandlerResponseReceiver receiver(handler, target);  // any handler with ReadHeader(UStringRef<UTF8>)
//   requester.Request(HTTPMethod::Get, url, receiver, ...);
//   handler.statusCode; receiver.BodySize();
//
// Header names are written in lower case. Handlers search the block byte for
// byte for lower-case names ("content-length:"), while servers may send any
// letter case ("Content-Length"); names mean the same in any case, so
// lowering them keeps every header readable.
//
// Without a file location the body is only counted. A failure while writing
// leaves the partly written file as it is; the caller decides what to do
// with it.
#include <cstdint>
#include <functional>
#include <string>

#include "http/server/HTTPResponseWriter.h"
#include "platform/locations/FileLocation.h"
#include "platform/files/FileReaders.h"
#include "platform/files/FileSinks.h"

class HeaderHandlerResponseReceiver : public HTTPResponseReceiver {
 public:
  // Gets the whole block once, at the end of the headers.
  using HeadReader = std::function<void(UStringRef<UTF8> head)>;
  HeaderHandlerResponseReceiver(HeadReader readHead, const FileLocation& bodyFile);
  // The handler is borrowed and must outlive the receiver.
  template <class Handler>
    requires requires(Handler& h, UStringRef<UTF8> head) { h.ReadHeader(head); }
  HeaderHandlerResponseReceiver(Handler& handler, const FileLocation& bodyFile)
      : HeaderHandlerResponseReceiver(HeadReader([&handler](UStringRef<UTF8> head) { handler.ReadHeader(head); }),
                                      bodyFile) {}
  ~HeaderHandlerResponseReceiver() override;
  HeaderHandlerResponseReceiver(const HeaderHandlerResponseReceiver&) = delete;
  HeaderHandlerResponseReceiver& operator=(const HeaderHandlerResponseReceiver&) = delete;

  void Status(std::uint32_t code, UStringRef<UTF8> reason) override;
  void Header(UStringRef<UTF8> name, UStringRef<UTF8> value) override;
  // Hands the block to the handler, then opens the body file.
  DataReceiver& EndOfHeaders() override;
  // After the body: closes the file.
  void End() override { EndOfBody(); }
  // Closes the body file when it is open (a failing close raises the file error).
  void EndOfBody();

  std::uint64_t BodySize() const { return counter_.Count(); }
  const std::string& HeaderText() const { return headerText_; }

 private:
  HeadReader readHead_;
  FileLocation bodyFile_;
  UnixPlatform::FileWritingPath path_;
  FileDataSink fileSink_;
  std::string headerText_;
  DataCounter counter_;
  DataTee2 tee_;
};

#pragma once
// HeaderHandler: the relay's side of one request it sends upstream on behalf
// of its clients. Before the request it writes the client's throttle wishes
// and the relay's User-Agent as header lines; once the answer's head is in,
// it reads back the status, the body length and whether the upstream server
// offers the send-back channel.
//
//   HeaderHandler handler(MakeRef("VLTGather"), MakeRef(RelayVersion));
//   handler.downloadRate = 1000;
//   handler.WriteClientHeaders(lines);   // "x-vlt-download-bytespersecond:1000\r\n...User-Agent: (VLTGather 11.0.7.61)\r\n"
//   handler.ReadHeader(head);            // head: "http/1.0 200 OK\r\ncontent-length: 12\r\n..."
//
// Reading never throws: an unusable length sets lengthMissing, an unreadable
// status leaves the status as it was.
#include <cstdint>
#include <functional>

#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

class HeaderHandler {
 public:
  HeaderHandler(UStringRef<UTF8> applicationName, UStringRef<UTF8> version);
  virtual ~HeaderHandler() = default;

  // Reads the head (lower-case names, as the response receiver writes it).
  virtual void ReadHeader(UStringRef<UTF8> head);
  // Appends the request's extra header lines, each ended by CR LF.
  virtual void WriteClientHeaders(CopiedUString<UTF8>& text);
  virtual void Hook() {}

  bool lengthMissing = false;
  std::uint64_t contentLength = 0;
  std::function<void(std::uint64_t)> lengthCallback;
  std::uint32_t statusCode = 0;
  std::uint32_t downloadRate = 0;
  bool dynamicThrottleEnabled = false;
  std::uint32_t dynamicPercentage = 0;
  std::uint32_t dynamicMinimum = 0;
  std::uint32_t dynamicMaximum = 0;
  CopiedUString<UTF8> throttleGroup;
  bool sendBackChannel = false;

 private:
  CopiedUString<UTF8> applicationName_;
  CopiedUString<UTF8> version_;
};

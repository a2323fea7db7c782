// Header text from upstream: the head an upstream answer gives the relay's
// header handler, and header blocks applied to an outgoing request. Neither
// fails; no header name reaching the request holds a line break or a colon.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/FuzzSupport.h"
#include "http/client/RequestHeaderText.h"
#include "http/client/UpstreamHeaderHandler.h"

namespace {

class CheckingRequest : public HTTPRequestReceiver {
 public:
  DataReceiver& Header(UStringRef<UTF8> name) override {
    for (const std::uint8_t* p = name.Begin(); p != name.End(); ++p)
      if (*p == '\r' || *p == '\n' || *p == ':') FuzzFailure("a header name with a line break or colon");
    return IgnoreDataReceiver::Instance();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UStringRef<UTF8> text(data, data + size);
  HeaderHandler handler(MakeRef("VLTGather"), MakeRef("1.0"));
  handler.ReadHeader(text);
  if (handler.lengthMissing && handler.contentLength != 0) FuzzFailure("a missing length with a value");
  CheckingRequest request;
  ApplyHeaderText(request, text);
  return 0;
}

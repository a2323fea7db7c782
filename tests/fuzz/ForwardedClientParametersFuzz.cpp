// A parent's notify request parameters: any query text either raises one of
// the reader's exceptions or gives a message whose datagram fits 512 bytes.
#include <cstddef>
#include <cstdint>

#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "http/server/CGIParameterMgr.h"
#include "notifications/ClientMessageDatagram.h"
#include "notifications/ForwardedClientMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ForwardedClientMessage message;
  try {
    CGIParameterMgr parameters;
    parameters.LoadParameters(UStringRef<UTF8>(data, data + size));
    message = ForwardedClientMessage::FromRequestParameters(parameters);
  } catch (const DebuggableException&) {
    return 0;
  }
  std::uint8_t buffer[ClientDatagramCapacity];
  std::uint8_t* position = buffer;
  if (EncodeClientMessage(position, buffer + sizeof buffer, message.message, 1) &&
      (position < buffer || position > buffer + sizeof buffer)) {
    FuzzFailure("a datagram outside its buffer");
  }
  return 0;
}

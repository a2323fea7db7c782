// Forwarded client messages in a parent's notification JSON: a message that
// reads writes back (unless its ids pass the JSON integer range) to JSON that
// reads to an equal message, and its datagram never passes 512 bytes.
#include <cstddef>
#include <cstdint>

#include "formats/json/JSONParser.h"
#include "formats/json/JSONWriter.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/TextReceivers.h"
#include "fuzz/support/FuzzSupport.h"
#include "notifications/ClientMessageDatagram.h"
#include "notifications/ForwardedClientMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ForwardedClientMessage message;
  try {
    ReadForwardedClientMessage(ParseJSON(data, data + size), message);
  } catch (const DebuggableException&) {
    return 0;
  }
  std::uint8_t buffer[ClientDatagramCapacity];
  std::uint8_t* position = buffer;
  if (EncodeClientMessage(position, buffer + sizeof buffer, message.message, 1) &&
      (position < buffer || position > buffer + sizeof buffer)) {
    FuzzFailure("a datagram outside its buffer");
  }
  CopiedUString<UTF8> text;
  UStringReceiver<CopiedUString<UTF8>> out(text);
  JSONWriter writer(out);
  writer.Begin();
  WriteForwardedClientMessage(writer, message);
  writer.End();
  ForwardedClientMessage again;
  try {
    ReadForwardedClientMessage(ParseJSON(text.Ref()), again);
  } catch (const DebuggableException&) {
    FuzzFailure("a written forwarded message does not read back");
  }
  if (message < again || again < message) FuzzFailure("a written forwarded message reads back differently");
  return 0;
}

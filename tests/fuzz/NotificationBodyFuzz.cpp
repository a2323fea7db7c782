// "notify" bodies as the parent posts them: the first input byte picks the
// Content-Encoding header (none, "deflate", "DEFLATE", "gzip"), the rest is
// the body. A body that reads is queued twice; merging the same news again
// changes nothing, so the pending record writes the same text either way.
#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/json/JSONWriter.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/TextReceivers.h"
#include "fuzz/support/FuzzSupport.h"
#include "http/server/HTTPHeaderMap.h"
#include "notifications/IncomingNotificationPlugIn.h"
#include "notifications/IncomingNotificationQueue.h"
#include "settings/ConstDataReader.h"

namespace {

std::string Write(const RelayNotification& notification) {
  CopiedUString<UTF8> text;
  UStringReceiver<CopiedUString<UTF8>> out(text);
  JSONWriter writer(out);
  writer.Begin();
  WriteNotificationJSON(writer, notification);
  writer.End();
  return std::string(AsStringView(text.Ref()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const Encodings[] = {nullptr, "deflate", "DEFLATE", "gzip"};
  HTTPHeaderMap headers;
  if (const char* encoding = Encodings[data[0] & 3]) headers.Add(MakeRef("Content-Encoding"), MakeRef(encoding));
  RelayNotification notification;
  try {
    ConstDataReader body(data + 1, data + size);
    ReadNotificationJSON(ReadNotificationBody(body, headers, 1 << 16), notification);
  } catch (const DebuggableException&) {
    return 0;
  }
  IncomingNotificationQueue queue;
  queue.AddNotification(notification);
  std::string once;
  try {
    once = Write(queue.CopyPending());
  } catch (const NumeralTooLarge&) {
    return 0;  // an id of 2^63 or more has no JSON form
  }
  queue.AddNotification(notification);
  if (Write(queue.CopyPending()) != once) FuzzFailure("the same news merged twice reads differently");
  if (!queue.GetEvent().Wait(0)) FuzzFailure("an addition left the event reset");
  return 0;
}

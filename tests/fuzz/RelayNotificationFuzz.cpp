// Notification bodies a parent posts: a body that reads writes back (unless a
// mailbox id passes the JSON integer range) to text that reads to a record
// that writes the same text again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/json/JSONParser.h"
#include "formats/json/JSONWriter.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/TextReceivers.h"
#include "fuzz/support/FuzzSupport.h"
#include "notifications/RelayNotification.h"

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
  RelayNotification notification;
  try {
    ReadNotificationJSON(ParseJSON(data, data + size), notification);
  } catch (const DebuggableException&) {
    return 0;
  }
  std::string text;
  try {
    text = Write(notification);
  } catch (const NumeralTooLarge&) {
    return 0;  // a forwarded id of 2^63 or more has no JSON form
  }
  RelayNotification again;
  try {
    ReadNotificationJSON(ParseJSON(MakeRef(text)), again);
  } catch (const DebuggableException&) {
    FuzzFailure("a written notification does not read back");
  }
  if (Write(again) != text) FuzzFailure("a written notification reads back differently");
  RelayNotification merged;
  MergeNotification(merged, notification);
  MergeNotification(merged, again);
  if (Write(merged) != text) FuzzFailure("merging a notification with itself changes it");
  return 0;
}

// Notification bodies a parent posts: a body that reads writes back (unless a
// mailbox id passes the JSON integer range) to text that reads to a record
// that writes the same text again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/json/JSONParser.h"
#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "notifications/RelayNotification.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RelayNotification notification;
  try {
    ReadNotificationJSON(ParseJSON(data, data + size), notification);
  } catch (const DebuggableException&) {
    return 0;
  }
  std::string text;
  try {
    text = WriteNotificationText(notification);
  } catch (const NumeralTooLarge&) {
    return 0;  // a forwarded id of 2^63 or more has no JSON form
  }
  RelayNotification again;
  try {
    ReadNotificationJSON(ParseJSON(MakeRef(text)), again);
  } catch (const DebuggableException&) {
    FuzzFailure("a written notification does not read back");
  }
  if (WriteNotificationText(again) != text) FuzzFailure("a written notification reads back differently");
  RelayNotification merged;
  MergeNotification(merged, notification);
  MergeNotification(merged, again);
  if (WriteNotificationText(merged) != text) FuzzFailure("merging a notification with itself changes it");
  return 0;
}

// "notify" bodies as the parent posts them: the first input byte picks the
// Content-Encoding header (none, "deflate", "DEFLATE", "gzip"), the rest is
// the body, read within a 64 KiB limit (raw and inflated). A body that reads
// is queued: the pending record then carries news exactly when the body did.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "formats/json/JSONMemoryBudget.h"
#include "formats/json/JSONParser.h"
#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "http/server/HTTPHeaderMap.h"
#include "notifications/IncomingNotificationPlugIn.h"
#include "notifications/IncomingNotificationQueue.h"
#include "settings/ConstDataReader.h"


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const Encodings[] = {nullptr, "deflate", "DEFLATE", "gzip"};
  HTTPHeaderMap headers;
  if (const char* encoding = Encodings[data[0] & 3]) headers.Add(MakeRef("Content-Encoding"), MakeRef(encoding));
  RelayNotification notification;
  // A small budget of its own: a body it cannot hold is refused, and gives
  // back all it took.
  JSONMemoryBudget budget(1u << 20);
  try {
    JSONBudgetShare share(budget);
    ConstDataReader body(data + 1, data + size);
    ReadNotificationJSON(ReadNotificationBody(body, headers, 1 << 16, MaxNotificationValues, share), notification);
  } catch (const DebuggableException&) {
    if (budget.InUse() != 0) FuzzFailure("a refused body kept part of the budget");
    return 0;
  }
  if (budget.InUse() != 0) FuzzFailure("a read body kept part of the budget");
  IncomingNotificationQueue queue;
  queue.AddNotification(notification);
  if (!queue.GetEvent().Wait(0)) FuzzFailure("an addition left the event reset");
  if (queue.CopyPending().IsEmpty() != notification.IsEmpty()) FuzzFailure("queued news differs from the body's");
  const std::unique_ptr<RelayNotification> taken = queue.TakePending();
  if (!taken || queue.GetEvent().Wait(0)) FuzzFailure("taking left the queue signalled or lost the record");
  return 0;
}

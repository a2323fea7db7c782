#pragma once
// SkeinNotifier: how the tracker tells a client that its peer-sharing state
// changed (it was elected, or the file it waits for is now held by a peer).
// The relay's outgoing notification queue implements it; a computer that the
// relay does not reach directly gets nothing.
#include <cstdint>

#include "foundation/text/UStringRef.h"

class SkeinNotifier {
 public:
  virtual ~SkeinNotifier() = default;
  // Notification type 30 carrying the hash.
  virtual void NotifySkeinFile(std::uint64_t computerID, UStringRef<UTF8> hash) = 0;
  // Notification type 31 carrying the hash.
  virtual void NotifySkeinSite(std::uint64_t computerID, UStringRef<UTF8> hash) = 0;
};

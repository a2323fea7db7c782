#include "crypto/setup/CurrentTime.h"

#include <ctime>

std::int64_t CurrentLocalTimePoint() {
  // The local broken-down time shifted back by the zone's offset is the UTC
  // instant again, so the whole seconds of time() are the answer.
  return static_cast<std::int64_t>(std::time(nullptr)) * 1000000;
}

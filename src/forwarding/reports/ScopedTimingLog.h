#pragma once
// ScopedTimingLog: how long a named stretch of work takes, in the log's
// "timing" category. One line on entering ("Entering <name>"), one on leaving
// ("Exiting <name> (<ms> ms)"); every line the thread logs in between is
// indented one level deeper, so nested scopes show as nested blocks.
//
//   {
//     ScopedTimingLog timing("ProcessEncryptedReport");
//     Decrypt();            // its log lines are indented by two more spaces
//   }                       // "Exiting ProcessEncryptedReport (12 ms)"
//
// Caveat: the nesting level belongs to the thread, so a guard must end on the
// thread that made it. With "timing" off nothing is written, but the level
// still goes up and down.
#include <functional>

#include "encoding/DateTime.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

class ScopedTimingLog {
 public:
  explicit ScopedTimingLog(UStringRef<UTF8> name);
  explicit ScopedTimingLog(const char* name);
  ~ScopedTimingLog();
  ScopedTimingLog(const ScopedTimingLog&) = delete;
  ScopedTimingLog& operator=(const ScopedTimingLog&) = delete;

  // Test seam: the microseconds a scope took, in place of the stopwatch
  // (null restores it).
  static void SetElapsedForTesting(std::function<TimeInterval()> elapsed);

 private:
  void Start();

  CopiedUString<UTF8> name_;
  Stopwatch stopwatch_;
};

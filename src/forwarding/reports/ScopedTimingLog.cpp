#include "forwarding/reports/ScopedTimingLog.h"

#include <cstring>
#include <mutex>

#include "foundation/errors/LogSeam.h"

namespace {

constexpr char kTiming[] = "timing";

std::mutex& ElapsedMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<TimeInterval()>& ElapsedOverride() {
  static std::function<TimeInterval()> elapsed;
  return elapsed;
}

}  // namespace

ScopedTimingLog::ScopedTimingLog(UStringRef<UTF8> name) : name_(name) { Start(); }

ScopedTimingLog::ScopedTimingLog(const char* name) : name_(MakeRef(std::string_view(name, std::strlen(name)))) {
  Start();
}

void ScopedTimingLog::Start() {
  if (IsLogCategoryEnabled(kTiming)) LogMessage(kTiming, true) << "Entering " << name_.Ref();
  stopwatch_.Start();
  IncreaseLogNesting();
}

ScopedTimingLog::~ScopedTimingLog() {
  DecreaseLogNesting();
  try {
    if (!IsLogCategoryEnabled(kTiming)) return;
    TimeInterval elapsed = stopwatch_.Elapsed();
    {
      std::lock_guard<std::mutex> hold(ElapsedMutex());
      if (ElapsedOverride()) elapsed = ElapsedOverride()();
    }
    LogMessage(kTiming, true) << "Exiting " << name_.Ref() << " (" << elapsed / 1000 << " ms)";
  } catch (...) {
    // A destructor must not throw; the line is lost.
  }
}

void ScopedTimingLog::SetElapsedForTesting(std::function<TimeInterval()> elapsed) {
  std::lock_guard<std::mutex> hold(ElapsedMutex());
  ElapsedOverride() = std::move(elapsed);
}

#include "foundation/errors/CaughtException.h"

#include <mutex>
#include <vector>

namespace {

// The catchers in registration order. A recursive mutex: a catcher's copy
// constructor may itself capture (and so lock) without deadlocking.
struct CatcherRegistry {
  std::recursive_mutex mutex;
  std::vector<ExceptionCatcher> catchers;  // guarded by mutex

  CatcherRegistry() {
    // The generic catcher first, so that every specific one wins over it;
    // StopRequest must survive every hand-over between threads.
    catchers.push_back(&CatchExceptionOfType<std::exception>);
    catchers.push_back(&CatchExceptionOfType<StopRequest>);
  }
};

CatcherRegistry& Registry() {
  static CatcherRegistry registry;
  return registry;
}

}  // namespace

CaughtExceptionOfType<std::exception>::CaughtExceptionOfType(const std::exception& exception)
    : held_(exception.what()) {}

void CaughtExceptionOfType<std::exception>::Rethrow() const { throw CopiedStdException(held_); }

const char* CaughtExceptionOfType<std::exception>::what() const noexcept { return held_.what(); }

UStringRef<UTF8> CaughtExceptionOfType<std::exception>::Description() const noexcept { return held_.Description(); }

void RegisterExceptionCatcher(ExceptionCatcher catcher) {
  CatcherRegistry& registry = Registry();
  std::lock_guard<std::recursive_mutex> hold(registry.mutex);
  for (ExceptionCatcher known : registry.catchers) {
    if (known == catcher) return;
  }
  registry.catchers.push_back(catcher);
}

std::unique_ptr<CaughtException> CaptureCurrentException() {
  CatcherRegistry& registry = Registry();
  std::lock_guard<std::recursive_mutex> hold(registry.mutex);
  for (auto it = registry.catchers.rbegin(); it != registry.catchers.rend(); ++it) {
    std::unique_ptr<CaughtException> result;
    try {
      (*it)(result);
    } catch (...) {
      // Not this catcher's type, or the copy failed: try the previous one.
      continue;
    }
    if (result) return result;
  }
  return std::make_unique<CaughtExceptionOfType<ExceptionCannotBeCopied>>(ExceptionCannotBeCopied());
}

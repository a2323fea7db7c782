#include "foundation/system/CallbackRegistry.h"

#include <utility>

CallbackRegistry& CallbackRegistry::Instance() {
  static CallbackRegistry* const registry = new CallbackRegistry();
  return *registry;
}

void CallbackRegistry::Register(Callback callback) {
  std::lock_guard<std::mutex> hold(mutex_);
  callbacks_.push_back(std::move(callback));
}

void CallbackRegistry::CallAll() {
  // Call outside the lock: a callback that registers another must not deadlock.
  std::vector<Callback> snapshot;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    snapshot = callbacks_;
  }
  for (const Callback& callback : snapshot) callback();
}

#pragma once
// CallbackRegistry: the process-wide list of callbacks that release
// per-thread resources. Every thread started by the platform layer calls
// CallAll on itself after its body has returned, so a library that keeps
// thread-local state (the crypto library's per-thread error queue, for one)
// registers its clean-up once and it runs on every ending thread.
//
//   CallbackRegistry::Instance().Register([] { ReleaseMyThreadState(); });
//
// Caveat: callbacks run on the ending thread, in the order of registration,
// and must not throw.
#include <functional>
#include <mutex>
#include <vector>

class CallbackRegistry {
 public:
  using Callback = std::function<void()>;

  // The one registry of the process, set up on first use. It is never
  // destroyed, so a detached thread that ends during process exit still finds it.
  static CallbackRegistry& Instance();

  void Register(Callback callback);

  // Calls every registered callback once, oldest first. A callback may
  // register further callbacks; they run from the next CallAll on.
  void CallAll();

 private:
  CallbackRegistry() = default;

  std::mutex mutex_;
  std::vector<Callback> callbacks_;  // guarded by mutex_
};

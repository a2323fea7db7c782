#pragma once
// A one-shot meeting point for the load benches' client threads: every
// thread that arrives waits until the last one has, so the load starts at
// one moment and the clock can start with it.
#include <condition_variable>
#include <cstddef>
#include <mutex>

class BenchBarrier {
 public:
  explicit BenchBarrier(std::size_t n) : left_(n) {}
  void Arrive() {
    std::unique_lock<std::mutex> hold(mutex_);
    if (--left_ == 0) changed_.notify_all();
    changed_.wait(hold, [&] { return left_ == 0; });
  }

 private:
  std::size_t left_;
  std::mutex mutex_;
  std::condition_variable changed_;
};

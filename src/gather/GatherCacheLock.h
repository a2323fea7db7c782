#pragma once
// The gathercache store is shared by every many-version site: gather runs
// add content to it while the sweep of DeleteUnreferencedCacheFiles removes
// what no stored list names. A run writes a list before the content it
// names, so a sweep that read the lists before the list was written and
// walked the store after the content arrived would delete that content.
// This lock keeps the two apart: any number of runs write at once, the sweep
// runs alone.
//
//   { GatherCacheLock::Writing hold(GatherCacheLock::Instance());
//     ... write the site's list, then bring its content into the store ... }
//   { GatherCacheLock::Sweeping hold(GatherCacheLock::Instance());
//     ... read every list, remove what none of them names ... }
//
// Neither is recursive: a thread holding Writing must not sweep.
#include <functional>
#include <shared_mutex>

class GatherCacheLock {
 public:
  // The process's lock.
  static GatherCacheLock& Instance();

  class Writing {
   public:
    explicit Writing(GatherCacheLock& lock);
    ~Writing();
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;

   private:
    GatherCacheLock& lock_;
  };

  class Sweeping {
   public:
    explicit Sweeping(GatherCacheLock& lock);
    ~Sweeping();
    Sweeping(const Sweeping&) = delete;
    Sweeping& operator=(const Sweeping&) = delete;

   private:
    GatherCacheLock& lock_;
  };

  // Test seam: called on the sweeping thread when a sweep has to wait for
  // writers (or another sweep) before it starts. Set it while no sweep runs.
  std::function<void()> sweepWaits;

 private:
  std::shared_mutex mutex_;
};

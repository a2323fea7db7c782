#pragma once
// A value derived from the settings, kept until the settings change. Code on
// a hot path (every request of a plug-in) reads its settings through one
// instead of asking the configuration files for each of them every time;
// a change to the files, or a write, still reaches the very next Current().
//
//   struct Limits { std::uint32_t children; };
//   SettingsSnapshot<Limits> limits([] { return Limits{ReadClientRegisterSetting("MaxChildCount", 0)}; });
//   if (count > limits.Current()->children) ...
//
// Safe to use from many threads at once. The reading function runs without
// the snapshot's lock held; two threads that find the settings changed at
// the same moment may both run it, and the later reading is kept.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "settings/ConfigurationFiles.h"

template <class T>
class SettingsSnapshot {
 public:
  explicit SettingsSnapshot(std::function<T()> read) : read_(std::move(read)) {}

  // The value as of the settings now; what the reading function throws
  // passes on (and nothing is kept).
  std::shared_ptr<const T> Current() {
    const std::uint64_t count = ConfigFilesChangeCount();
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (value_ && count_ == count) return value_;
    }
    auto made = std::make_shared<const T>(read_());
    std::lock_guard<std::mutex> hold(lock_);
    if (!value_ || count_ <= count) {
      value_ = made;
      count_ = count;
    }
    return made;
  }

 private:
  std::function<T()> read_;
  std::mutex lock_;
  std::shared_ptr<const T> value_;  // guarded by lock_
  std::uint64_t count_ = 0;         // the change count value_ was read at
};

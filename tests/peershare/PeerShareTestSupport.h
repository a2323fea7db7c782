#pragma once
// Pieces shared by the peer-sharing tests: the in-memory registration list
// (tools/peershare), a notifier that records what it was asked to send, and a log sink
// that keeps the lines.
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/errors/LogSeam.h"
#include "peershare/SkeinNotifier.h"
#include "../tools/peershare/MemoryRegistrationList.h"

namespace peertest {

using MemoryRegistrations = peerfixture::MemoryRegistrationList;

inline IPSubnet Subnet(const char* text) { return IPSubnet::Parse(MakeRef(text)); }
inline IPAddress Address(const char* text) { return IPAddress(MakeRef(text)); }

// "file:<id>:<hash>" or "site:<id>:<hash>" per notification, in order.
class RecordingNotifier : public SkeinNotifier {
 public:
  void NotifySkeinFile(std::uint64_t id, UStringRef<UTF8> hash) override { Note("file", id, hash); }
  void NotifySkeinSite(std::uint64_t id, UStringRef<UTF8> hash) override { Note("site", id, hash); }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::exchange(sent_, {});
  }

 private:
  void Note(const char* kind, std::uint64_t id, UStringRef<UTF8> hash) {
    std::lock_guard<std::mutex> hold(mutex_);
    sent_.push_back(std::string(kind) + ":" + std::to_string(id) + ":" + std::string(AsStringView(hash)));
  }
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

class LineRecorder : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { return true; }
  void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(std::string(AsStringView(category)) + "|" + std::string(AsStringView(message)));
  }
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class ScopedLines {
 public:
  ScopedLines() : sink_(std::make_shared<LineRecorder>()), previous_(InstallLogSink(sink_)) {}
  ~ScopedLines() { InstallLogSink(previous_); }
  LineRecorder& Lines() { return *sink_; }

 private:
  std::shared_ptr<LineRecorder> sink_;
  std::shared_ptr<LogSink> previous_;
};

}  // namespace peertest

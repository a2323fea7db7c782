#pragma once
// Helpers of the HTTP client tests: a log sink that keeps every line, and a
// receiver that records a response.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/LogSeam.h"
#include "http/client/HTTPExchange.h"

namespace clienttest {

class RecordedLog : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { return true; }
  void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.emplace_back(std::string(AsStringView(category)), std::string(AsStringView(message)));
  }
  std::vector<std::pair<std::string, std::string>> Lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  // Lines of a category that contain the text.
  std::vector<std::string> Matching(const std::string& category, const std::string& text) {
    std::vector<std::string> found;
    for (const auto& [c, m] : Lines())
      if (c == category && m.find(text) != std::string::npos) found.push_back(m);
    return found;
  }
  bool AnyContains(const std::string& text) {
    for (const auto& line : Lines())
      if (line.second.find(text) != std::string::npos) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> lines_;
};

// Installs a RecordedLog for the scope.
class LogCapture {
 public:
  LogCapture() : log_(std::make_shared<RecordedLog>()), previous_(InstallLogSink(log_)) {}
  ~LogCapture() { InstallLogSink(previous_); }
  RecordedLog& operator*() { return *log_; }
  RecordedLog* operator->() { return log_.get(); }

 private:
  std::shared_ptr<RecordedLog> log_;
  std::shared_ptr<LogSink> previous_;
};

class RecordingReceiver : public HTTPResponseReceiver {
 public:
  void Status(std::uint32_t code, UStringRef<UTF8>) override {
    status = code;
    body.clear();
  }
  DataReceiver& EndOfHeaders() override { return sink; }
  std::uint32_t status = 0;
  std::string body;
  StringReceiver sink{&body};
};

}  // namespace clienttest

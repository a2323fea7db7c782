#pragma once
// Helpers of the relay tests: a log sink that keeps the lines, a private
// VLT_ROOT with its relay configuration file, and a bounded wait.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/errors/LogSeam.h"
#include "platform/threads/Event.h"
#include "settings/ConfigurationFiles.h"
#include "support/TestSupport.h"

namespace relaytest {

// Receives every log line while installed; "debug" is enabled or not as asked.
class CapturingSink : public LogSink {
 public:
  explicit CapturingSink(bool debug = true) : debug_(debug) {}
  bool IsEnabled(UStringRef<UTF8> category) override {
    const std::string_view name = AsStringView(category);
    return name == "critical" || (debug_ && name == "debug");
  }
  void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(std::string(AsStringView(category)) + ": " + std::string(AsStringView(message)));
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

 private:
  bool debug_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Installs a CapturingSink for the scope.
class CapturedLog {
 public:
  explicit CapturedLog(bool debug = true) : sink_(std::make_shared<CapturingSink>(debug)) {
    previous_ = InstallLogSink(sink_);
  }
  ~CapturedLog() { InstallLogSink(previous_); }
  std::vector<std::string> Lines() { return sink_->Lines(); }

 private:
  std::shared_ptr<CapturingSink> sink_;
  std::shared_ptr<LogSink> previous_;
};

// The key path of a relay setting (scope 2).
inline std::string RelaySettingSection(const std::string& application, const std::string& module,
                                       const std::string& variable) {
  return "Software\\Veltro\\KeystoneClient\\Settings\\Client\\_" + application + "_" + module + "_" + variable;
}

// VLT_ROOT on a scratch directory with a relay configuration file whose
// sections are given as key path -> (entry -> value).
class PrivateRoot {
 public:
  using Sections = std::map<std::string, std::map<std::string, std::string>>;

  PrivateRoot() {
    ::setenv("VLT_ROOT", dir_.Path().c_str(), 1);
    ResetConfigFilesForTesting();
  }
  ~PrivateRoot() {
    ::unsetenv("VLT_ROOT");
    ResetConfigFilesForTesting();
  }

  const std::string& Path() const { return dir_.Path(); }
  std::string operator/(const std::string& relative) const { return dir_ / relative; }

  // Replaces the relay's configuration file (through a rename, so the store
  // sees a new file even within the same second).
  void WriteRelayConfig(const Sections& sections) const {
    std::string text;
    for (const auto& [section, entries] : sections) {
      text += "[" + section + "]\n";
      for (const auto& [name, value] : entries) text += name + " = " + value + "\n";
    }
    const std::string path = dir_ / "var/opt/VLTRelay/vltrelay.config";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testsupport::WriteFileBytes(path + ".new", text);
    std::filesystem::rename(path + ".new", path);
  }

 private:
  testsupport::ScratchDirectory dir_;
};

// Waits for an event far longer than any test needs; false means the
// awaited thing never happened.
inline bool Eventually(Event& event) { return event.Wait(30 * 1000000LL); }

}  // namespace relaytest

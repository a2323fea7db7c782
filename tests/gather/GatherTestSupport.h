#pragma once
// A private VLT_ROOT with the server's storage folder set, so the gather
// folders (mirror inbox, sites folder) land in the test's scratch directory.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/CryptoTestSupport.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/numbers/ManyVersion.h"
#include "gather/GatherOptions.h"
#include "gather/GatherState.h"
#include "gather/URLToGatherIDMap.h"
#include "settings/ConfigRoot.h"
#include "settings/SettingsStore.h"

class GatherRoot : public ConfigRoot {
 protected:
  void SetUp() override {
    ConfigRoot::SetUp();
    storage_ = root_.Path() + "/storage";
    std::filesystem::create_directories(storage_);
    Write(RelayConfig, "[Software\\Veltro\\Keystone Server\\GlobalOptions]\nStoragePath = " + storage_ + "\n");
  }

  // A client setting as an administrator's tool writes it.
  void SetClient(const std::string& name, const std::string& value) {
    ASSERT_TRUE(GetSettingStore().SetValue(MakeRef("Client"), MakeRef(name), MakeRef(value), 1736080496000000LL));
  }
  // The stored text, or "<absent>".
  std::string Stored(const std::string& name) {
    UnixSettingIterator it = GetSettingStore().FindSetting(MakeRef("Client"), MakeRef(name));
    if (it.AtEnd()) return "<absent>";
    return std::string(AsStringView(it.Current().GetValue().Ref()));
  }

  std::string storage_;
};

// Keeps every log line as "{category}: {message}".
class LineSink : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { return true; }
  void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(std::string(AsStringView(category)) + ": " + std::string(AsStringView(message)));
  }
  // A line exactly so.
  bool Has(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const std::string& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  // The lines of the category that contain the text.
  std::size_t Count(const std::string& category, const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::size_t found = 0;
    for (const std::string& l : lines_) {
      if (l.rfind(category + ": ", 0) == 0 && l.find(text) != std::string::npos) ++found;
    }
    return found;
  }
  // The last line that begins with the text; empty when there is none.
  std::string LastStarting(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto l = lines_.rbegin(); l != lines_.rend(); ++l) {
      if (l->rfind(text, 0) == 0) return *l;
    }
    return std::string();
  }
  // A line of the category that contains the text.
  bool Has(const std::string& category, const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const std::string& l : lines_) {
      if (l.rfind(category + ": ", 0) == 0 && l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Records what clients would be told.
class RecordingNotifier : public SiteVersionNotifier {
 public:
  void NotifyActionSiteVersion(const ManyVersion& v) override { calls.push_back("action " + std::to_string(v[0])); }
  void NotifySiteVersion(UStringRef<UTF8> url, std::uint32_t version) override {
    calls.push_back("site " + std::string(AsStringView(url)) + " " + std::to_string(version));
  }
  void NotifySiteManyVersion(UStringRef<UTF8> url, const ManyVersion& v) override {
    calls.push_back("many " + std::string(AsStringView(url)) + " " + std::to_string(v[0]));
  }
  std::vector<std::string> calls;
};

// A gather state in the private root, with its log lines and notifications
// recorded.
class GatherStateRoot : public GatherRoot {
 protected:
  void SetUp() override {
    GatherRoot::SetUp();
    testsupport::EnsureCryptoSetUp();
    sink_ = std::make_shared<LineSink>();
    previous_ = InstallLogSink(sink_);
    map_ = std::make_unique<URLToGatherIDMap>(GetMirrorInboxFolder());
    state_ = std::make_unique<GatherState>(GetMirrorInboxFolder(), options_, *map_);
    state_->SetSiteVersionNotifier(&notifier_);
  }
  void TearDown() override {
    state_.reset();
    InstallLogSink(previous_);
    GatherRoot::TearDown();
  }

  GatherOptionsManager options_;
  std::unique_ptr<URLToGatherIDMap> map_;
  std::unique_ptr<GatherState> state_;
  RecordingNotifier notifier_;
  std::shared_ptr<LineSink> sink_;
  std::shared_ptr<LogSink> previous_;
};

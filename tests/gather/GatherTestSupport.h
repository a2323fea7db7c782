#pragma once
// A private VLT_ROOT with the server's storage folder set, so the gather
// folders (mirror inbox, sites folder) land in the test's scratch directory.
#include <filesystem>
#include <string>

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

#pragma once
// A private root for the relay's fixed paths: VLT_ROOT points at a scratch
// directory for the test, and the configuration store starts empty.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "settings/ConfigurationFiles.h"
#include "support/TestSupport.h"

inline constexpr const char* ClientConfig = "/var/opt/VLTClient/vltclient.config";
inline constexpr const char* RelayConfig = "/var/opt/VLTRelay/vltrelay.config";
inline constexpr const char* ServerConfig = "/var/opt/VLTServer/vltserver.config";
inline constexpr const char* PortalConfig = "/var/opt/VLTGantry/vltgantry.config";
inline constexpr const char* WebReportsConfig = "/var/opt/VLTTallylineServer/vlttallyline.config";
inline constexpr const char* PropagationConfig = "/var/opt/UnixSpindleworks/spindler.config";

// The section of the relay's port setting, as files spell it.
inline constexpr const char* PortSection =
    "Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTRelay_HTTPServer_PortNumber";

class ConfigRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VLT_ROOT", root_.Path().c_str(), 1);
    ResetConfigFilesForTesting();
  }
  void TearDown() override {
    ::unsetenv("VLT_ROOT");
    ResetConfigFilesForTesting();
  }

  // The real location of a fixed path under the test's root.
  std::string PathOf(const char* absolute) const { return root_.Path() + absolute; }

  void Write(const char* absolute, const std::string& text) const {
    const std::string path = PathOf(absolute);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testsupport::WriteFileBytes(path, text);
  }
  std::string Read(const char* absolute) const { return testsupport::ReadFileBytes(PathOf(absolute)); }
  bool Exists(const std::string& path) const { return std::filesystem::exists(path); }

  // A file holding one entry in one section.
  static std::string OneEntry(const std::string& section, const std::string& name, const std::string& value) {
    return "[" + section + "]\n" + name + " = " + value + "\n";
  }

  testsupport::ScratchDirectory root_;
};

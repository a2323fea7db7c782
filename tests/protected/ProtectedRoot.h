#pragma once
// A private machine for the protected values: VLT_ROOT at a scratch
// directory (configuration files, stores and "/var/opt/VLTCommon" all live
// there), a host name and a volume UUID set by the test, and no cached store
// or encryptor from an earlier test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "settings/ConfigRoot.h"
#include "protected/HostIdentitySources.h"
#include "protected/ProtectedValueStore.h"
#include "protected/SystemDerivedKeyEncryptor.h"

class FakeHostIdentity : public HostIdentitySource {
 public:
  CopiedUString<UTF8> HostName() override { return CopiedUString<UTF8>(MakeRef(host)); }
  std::string RootVolumeUUID() override { return uuid; }

  std::string host = "relay-a.example";
  std::string uuid = "3f1c9a2e-0b7d-4c55-9e21-7a6b8c0d1e2f";
};

class ProtectedRoot : public ConfigRoot {
 protected:
  void SetUp() override {
    ConfigRoot::SetUp();
    std::filesystem::create_directories(PathOf("/var/opt/VLTRelay"));
    std::filesystem::create_directories(PathOf("/var/opt/VLTClient"));
    SetHostIdentitySource(&machine_);
    Forget();
  }
  void TearDown() override {
    Forget();
    SetHostIdentitySource(nullptr);
    ConfigRoot::TearDown();
  }
  static void Forget() {
    ForgetProtectedStoreCaches();
    ForgetSystemDerivedKeyEncryptorForTesting();
  }

  std::string Common(const std::string& name = "") const {
    return PathOf("/var/opt/VLTCommon") + (name.empty() ? "" : "/" + name);
  }
  static std::uint32_t ModeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
    return st.st_mode & 07777;
  }
  // Names in a directory that are left-over temporary files.
  static std::vector<std::string> TemporaryFiles(const std::string& directory) {
    std::vector<std::string> found;
    if (!std::filesystem::exists(directory)) return found;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      const std::string name = entry.path().filename();
      if (name.find(".tmp") != std::string::npos || name.rfind("veltro", 0) == 0) found.push_back(name);
    }
    return found;
  }

  FakeHostIdentity machine_;
};

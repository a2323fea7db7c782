#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/FileErrors.h"
#include "protected/IdentityFiles.h"
#include "protected/ProtectedRoot.h"
#include "support/TestSupport.h"

namespace {

constexpr const char* IdentityNames[] = {"VLTShared.id", "VLTLib.id", "VLTDeploy.id", "VLTComm.id"};

class IdentityFilesTest : public ProtectedRoot {
 protected:
  std::string Text(const std::string& path) const { return testsupport::ReadFileBytes(path); }
  static std::int64_t MTime(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mtime;
  }
  static void SetMTime(const std::string& path, std::int64_t seconds) {
    struct utimbuf times {
      static_cast<time_t>(seconds), static_cast<time_t>(seconds)
    };
    ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
  }
  HostRecordList Load() {
    HostRecordList list;
    LoadHostIdentity(FileLocation(MakeRef(Common("VLTHostname.id"))), list);
    return list;
  }
  static std::string Describe(const HostRecordList& list) {
    std::string out;
    for (const HostRecord& r : list) {
      out += std::string(AsStringView(r.host.Ref())) + ":";
      for (const auto& c : r.components) out += std::string(AsStringView(c.Ref())) + ",";
      out += ";";
    }
    return out;
  }
};

TEST_F(IdentityFilesTest, TheFirstKeyDerivationMakesTheFolderTheFilesAndTheHostRecord) {
  const SystemDerivedKeyEncryptor encryptor;

  EXPECT_EQ(ModeOf(Common()), 0500u);
  for (const char* name : IdentityNames) {
    SCOPED_TRACE(name);
    const std::string path = Common(name);
    EXPECT_EQ(ModeOf(path), 0400u);
    const std::string text = Text(path);
    ASSERT_GT(text.size(), 510u);
    // Seven comment lines of 71 characters, then "ID = ", digits, line feed.
    for (int line = 0; line < 7; ++line) {
      const std::string l = text.substr(static_cast<std::size_t>(line) * 72, 72);
      EXPECT_EQ(l.substr(0, 3), "/* ");
      EXPECT_EQ(l.substr(68), " */\n");
      const char fill = line == 0 || line == 6 ? '*' : ' ';
      if (line != 2 && line != 4) {
        EXPECT_EQ(l.substr(3, 65), std::string(65, fill));
      } else {
        EXPECT_NE(l.substr(3, 65), std::string(65, ' ')) << "a notice line";
      }
    }
    EXPECT_EQ(text.substr(504, 5), "ID = ");
    const std::string digits = text.substr(509, text.size() - 510);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
    EXPECT_TRUE(digits == "0" || digits[0] != '0');
    EXPECT_EQ(text.back(), '\n');
  }
  EXPECT_EQ(ModeOf(Common("VLTHostname.id")), 0600u);
  EXPECT_EQ(Text(Common("VLTHostname.id")),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Hostnames>\n\t<Host>\n\t\t<Name>relay-a.example</Name>\n"
            "\t\t<Component>Relay</Component>\n\t</Host>\n</Hostnames>");
  EXPECT_TRUE(TemporaryFiles(Common()).empty());
}

TEST_F(IdentityFilesTest, TheValueComesFromTheFileTimesAndReadingItChangesNothing) {
  const CopiedUString<UTF8> first = IdentityFilesValue();
  std::vector<std::string> before;
  for (const char* name : IdentityNames) before.push_back(Text(Common(name)) + std::to_string(MTime(Common(name))));
  EXPECT_EQ(IdentityFilesValue().Ref(), first.Ref());
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(Text(Common(IdentityNames[i])) + std::to_string(MTime(Common(IdentityNames[i]))), before[i]);
  }

  // The low byte of each time is one byte of the number, most significant first.
  SetMTime(Common("VLTShared.id"), 1000000);        // 1000000 mod 256 = 64
  SetMTime(Common("VLTLib.id"), 0x5F00 + 0x2A);     // 42
  SetMTime(Common("VLTDeploy.id"), 0x5F00 + 0x01);  // 1
  SetMTime(Common("VLTComm.id"), 0x5F00 + 0xFF);    // 255
  EXPECT_EQ(AsStringView(IdentityFilesValue().Ref()), std::to_string((64u << 24) | (42u << 16) | (1u << 8) | 255u));
  EXPECT_EQ(ModificationTimeByte(FileLocation(MakeRef(Common("VLTShared.id")))), 64);
}

// A damaged installation is reported and nothing that exists is replaced:
// every key made on the machine depends on those files.
TEST_F(IdentityFilesTest, MissingIdentityFilesFailWithoutTouchingTheOthers) {
  (void)IdentityFilesValue();
  struct Case {
    std::vector<std::string> removed;
    bool rewritten;  // all four are made anew
  };
  for (const Case& c : {Case{{"VLTComm.id"}, false}, Case{{"VLTLib.id"}, false},
                        Case{{"VLTShared.id", "VLTLib.id", "VLTDeploy.id", "VLTComm.id"}, true}}) {
    SCOPED_TRACE(c.removed.front() + " and " + std::to_string(c.removed.size() - 1) + " more");
    std::map<std::string, std::string> kept;
    for (const char* name : IdentityNames) kept[name] = Text(Common(name)) + std::to_string(MTime(Common(name)));
    for (const std::string& name : c.removed) std::filesystem::remove(Common(name));
    if (c.rewritten) {
      EXPECT_NO_THROW(IdentityFilesValue());
      for (const char* name : IdentityNames) EXPECT_EQ(ModeOf(Common(name)), 0400u);
      continue;
    }
    if (c.removed.front() == "VLTComm.id") {
      EXPECT_THROW(IdentityFilesValue(), FileFoundError);
    } else {
      EXPECT_THROW(IdentityFilesValue(), FileItemError);
    }
    for (const char* name : IdentityNames) {
      if (std::filesystem::exists(Common(name))) {
        EXPECT_EQ(Text(Common(name)) + std::to_string(MTime(Common(name))), kept[name]) << name;
      }
    }
    EXPECT_FALSE(std::filesystem::exists(Common(c.removed.front()))) << "nothing was written";
    // Put the installation back for the next case.
    std::filesystem::remove_all(Common());
    (void)IdentityFilesValue();
  }
}

// Threads that derive keys at once must find one set of identity files, not
// race each other into writing them.
TEST_F(IdentityFilesTest, ThreadsReadingTheValueAtOnceMakeTheFilesOnce) {
  constexpr int Threads = 8;
  std::vector<std::string> values(Threads);
  std::vector<std::string> errors(Threads);
  std::vector<std::thread> threads;
  for (int i = 0; i < Threads; ++i) {
    threads.emplace_back([&, i] {
      try {
        values[i] = std::string(AsStringView(IdentityFilesValue().Ref()));
      } catch (const DebuggableException& e) {
        errors[i] = std::string(AsStringView(e.Description()));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < Threads; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(values[i], values[0]) << i;
  }
}

TEST_F(IdentityFilesTest, RestrictingPutsTheModesBack) {
  const SystemDerivedKeyEncryptor encryptor;
  std::filesystem::permissions(Common(), std::filesystem::perms::all);
  for (const char* name : IdentityNames) std::filesystem::permissions(Common(name), std::filesystem::perms::all);
  std::filesystem::permissions(Common("VLTHostname.id"), std::filesystem::perms::all);
  RestrictAllIdentityFiles();
  EXPECT_EQ(ModeOf(Common()), 0500u);
  for (const char* name : IdentityNames) EXPECT_EQ(ModeOf(Common(name)), 0400u) << name;
  EXPECT_EQ(ModeOf(Common("VLTHostname.id")), 0600u);
}

TEST_F(IdentityFilesTest, ModificationTimeByteOfNothingRaisesFileItemError) {
  EXPECT_THROW(ModificationTimeByte(FileLocation(MakeRef(Common("absent")))), FileItemError);
  RestrictToOwnerRead(FileLocation(MakeRef(Common("absent"))));  // no error either
  EXPECT_FALSE(std::filesystem::exists(Common("absent")));
}

TEST_F(IdentityFilesTest, HostRecordsReadAsTheFileSaysAndPruneKeepsOtherComponents) {
  std::filesystem::create_directories(Common());
  testsupport::WriteFileBytes(Common("VLTHostname.id"),
                              "<?xml version=\"1.0\"?><Hostnames>"
                              "<Host><Component>Early</Component><Name>a</Name><Component>Relay</Component></Host>"
                              "<Host><Name>b</Name><Component>Relay</Component><Component>Client</Component></Host>"
                              "<Other/></Hostnames>");
  EXPECT_EQ(Describe(Load()), ":Early,;a:Relay,;b:Relay,Client,;");

  HostRecordList list = Load();
  EXPECT_TRUE(RemoveComponentFromOtherHosts(MakeRef("a"), MakeRef("Relay"), list));
  EXPECT_EQ(Describe(list), ":Early,;a:Relay,;b:Client,;");  // other components stay
  list = Load();
  EXPECT_TRUE(RemoveComponentFromOtherHosts(MakeRef("c"), MakeRef("Relay"), list));
  EXPECT_EQ(Describe(list), ":Early,;b:Client,;");

  machine_.host = "b";
  PruneRelayHostNames();
  EXPECT_EQ(Describe(Load()), ":Early,;b:Relay,Client,;");
  EXPECT_EQ(ModeOf(Common("VLTHostname.id")), 0600u);
}

TEST_F(IdentityFilesTest, AHostFileWithAnotherRootIsReplacedAndADamagedOneIsReported) {
  std::filesystem::create_directories(Common());
  testsupport::WriteFileBytes(Common("VLTHostname.id"), "<Names><Host><Name>x</Name></Host></Names>");
  EXPECT_TRUE(Load().empty());
  RecordHostComponent(MakeRef("relay-a.example"), MakeRef("Relay"));
  EXPECT_EQ(Describe(Load()), "relay-a.example:Relay,;");

  const std::string damaged = "<Hostnames><Host><Name>a</Na";
  testsupport::WriteFileBytes(Common("VLTHostname.id"), damaged);
  try {
    RecordHostComponent(MakeRef("relay-a.example"), MakeRef("Relay"));
    ADD_FAILURE() << "a damaged file was read";
  } catch (const HostIdentityFileUnreadable& e) {
    EXPECT_NE(std::string(AsStringView(e.Description())).find("VLTHostname.id"), std::string::npos);
  }
  EXPECT_EQ(Text(Common("VLTHostname.id")), damaged) << "the other components' records are not thrown away";
  EXPECT_TRUE(TemporaryFiles(Common()).empty());
}

TEST_F(IdentityFilesTest, TheVolumeIdentityIsTheTrimmedUUIDOrTheFixedFallback) {
  machine_.uuid = " \t3f1c9a2e-0b7d-4c55-9e21-7a6b8c0d1e2f\n";
  EXPECT_EQ(AsStringView(RootVolumeIdentity().Ref()), "3f1c9a2e-0b7d-4c55-9e21-7a6b8c0d1e2f");
  machine_.uuid = "";
  const CopiedUString<UTF8> fallback = RootVolumeIdentity();
  EXPECT_EQ(fallback.Length(), 36u);
  EXPECT_EQ(RootVolumeIdentity().Ref(), fallback.Ref());
  machine_.uuid = "  ";
  EXPECT_EQ(RootVolumeIdentity().Ref(), fallback.Ref());
  EXPECT_EQ(AsStringView(RelayComponentName().Ref()), "Relay");
}

}  // namespace

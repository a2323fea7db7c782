/*
 * Drives the settings store through real files laid out under the fixture's root and checks what
 * reads, writes, batches and enumeration give back. A typical test writes raw file text, calls the
 * store's free functions, then compares the value read or the bytes left in the relay's file. What
 * the store has loaded stays in memory across those calls, so some tests reset it to force a fresh
 * load while others rely on the next read noticing a changed file. Batches keep one order: lock
 * through a guard, change entries with the Locked functions, then write and unlock with the same
 * guard.
 */
#include "settings/ConfigurationFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ConfigRoot.h"
#include "foundation/errors/LogSeam.h"
#include "platform/files/FileErrors.h"
#include "settings/IniDictionary.h"
#include "support/ChildProcesses.h"

namespace {

std::string ReadValue(const std::string& keyPath, const std::string& entry, bool* fromClient = nullptr) {
  CopiedUString<UTF8> text;
  if (!ReadSettingRecord(MakeRef(keyPath), MakeRef(entry), text, fromClient)) return "<none>";
  return std::string(AsStringView(text.Ref()));
}

const std::string PortKey = PortSection;

using ConfigurationFilesTest = ConfigRoot;

TEST_F(ConfigurationFilesTest, RelayFileIsCreatedFromItsDefault) {
  const std::string defaultText = OneEntry(PortSection, "value", "8080");
  Write("/var/opt/VLTRelay/vltrelay.config.default", defaultText);
  // The default is made private first, so the mode checks below show that the new file gets a mode
  // of its own and not the 0600 of its source.
  ASSERT_EQ(::chmod(PathOf("/var/opt/VLTRelay/vltrelay.config.default").c_str(), 0600), 0);

  EXPECT_EQ(ReadValue(PortKey, "value"), "8080");
  EXPECT_EQ(Read(RelayConfig), defaultText);
  struct stat st;
  ASSERT_EQ(::stat(PathOf(RelayConfig).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0444, 0444u);  // the other components read it too
  // A file that every user may write is ignored by reads, as the tests on refused files show, so
  // the created one must not be writable by group or others.
  EXPECT_EQ(st.st_mode & 0022, 0u);
  // Nothing else is left beside it.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(PathOf("/var/opt/VLTRelay"))) {
    (void)e;
    ++files;
  }
  // The default and the file made from it; a leftover temporary file would make it three.
  EXPECT_EQ(files, 2u);
}

TEST_F(ConfigurationFilesTest, WithoutRelayFileOrDefaultReadsSeeTheClientAndWritesFail) {
  Write(ClientConfig, OneEntry("K", "name", "client"));
  // The messages come out during the load that the first read triggers, so the capture has to
  // start before it.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReadValue("K", "name"), "client");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("No default config file found: " + PathOf(RelayConfig) + ".default\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Could not find config file '" + PathOf(RelayConfig) + "': "), std::string::npos) << err;
  // A write rewrites an existing relay file; with none loaded it is refused and must not create
  // one.
  EXPECT_FALSE(WriteConfigValue(MakeRef("K"), MakeRef("name"), MakeRef("x")));
  EXPECT_FALSE(Exists(PathOf(RelayConfig)));
}

TEST_F(ConfigurationFilesTest, LookupsFollowTheSearchOrderAndTheRecordRule) {
  Write(ClientConfig,
        "[Both]\nname = client\n"
        "[DateOnly]\neffective date = Sun, 05 Jan 2025 12:00:00 +0000\n");
  Write(RelayConfig,
        "[Both]\nname = relay\nvalue = relay value\n"
        "[DateOnly]\nvalue = from relay\n"
        "[RelayOnly]\nVALUE = 7\n");
  Write(WebReportsConfig, "[Reports]\nvalue = reports\n[Both]\neffective date = reports date\n");

  bool fromClient = true;
  EXPECT_EQ(ReadValue("Both", "name", &fromClient), "client");
  EXPECT_TRUE(fromClient);
  // The file spells the entry VALUE; names match without regard to case.
  EXPECT_EQ(ReadValue("RelayOnly", "value", &fromClient), "7");
  EXPECT_FALSE(fromClient);
  EXPECT_EQ(ReadValue("Reports", "Value"), "reports");
  // A date in the client's file hides the relay's value, and the reverse.
  EXPECT_EQ(ReadValue("DateOnly", "value"), "<none>");
  EXPECT_EQ(ReadValue("DateOnly", "Effective Date", &fromClient), "Sun, 05 Jan 2025 12:00:00 +0000");
  EXPECT_TRUE(fromClient);
  // The client's [Both] holds only "name", which does not claim the record, so the relay answers.
  // Having "value" there, the relay in turn hides the date in the reports file, and the next read
  // finds nothing.
  EXPECT_EQ(ReadValue("Both", "VALUE"), "relay value");
  EXPECT_EQ(ReadValue("Both", "effective date"), "<none>");

  // A write goes to the relay's file; the client's value still wins.
  EXPECT_TRUE(WriteConfigValue(MakeRef("Both"), MakeRef("name"), MakeRef("new")));
  EXPECT_EQ(ReadValue("Both", "name"), "client");
  CopiedUString<UTF8> relayOnly;
  // This read passes over the client's file, so it can show what the write stored while the
  // ordinary read still gives "client".
  EXPECT_TRUE(ReadRelayConfigValue(MakeRef("Both"), MakeRef("name"), relayOnly));
  EXPECT_EQ(AsStringView(relayOnly.Ref()), "new");
  EXPECT_TRUE(IsInClientConfigFile(MakeRef("Both"), MakeRef("name")));
  EXPECT_FALSE(IsInClientConfigFile(MakeRef("RelayOnly"), MakeRef("value")));
}

TEST_F(ConfigurationFilesTest, KeyPathsArePercentEncodedIntoSectionNames) {
  EXPECT_EQ(AsStringView(ConfigSectionName(MakeRef("Software\\Veltro\\My.Key")).Ref()), "Software\\Veltro\\My%2eKey");
  // Space, brackets, hyphen and underscore stay as they are; the colon, the slash and the two
  // UTF-8 bytes of the last letter become lower-case escapes.
  EXPECT_EQ(AsStringView(ConfigSectionName(MakeRef("a-b_c [d] e:f/\xC3\xA9")).Ref()), "a-b_c [d] e%3af%2f%c3%a9");
  // The store itself spells this escape %2e, so the lookup has to match the file's %2E in spite of
  // the letter case.
  Write(RelayConfig, "[A%2EB]\nvalue = upper\n");
  EXPECT_EQ(ReadValue("A.B", "value"), "upper");
}

TEST_F(ConfigurationFilesTest, WritesRewriteTheRelayFileInItsLayout) {
  Write(RelayConfig, "; hand-written\n[Software\\Veltro]\n  Name=  x  \n[Empty]\n");
  ASSERT_TRUE(WriteConfigValue(MakeRef("Software\\Veltro"), MakeRef("Path"), MakeRef("C:\\Temp\\a b")));
  // The text is made anew from the entries in memory, so the hand-written comment, the odd spacing
  // and the section without entries are gone. The blank in the value comes out as %20 and is
  // decoded again by the read below.
  EXPECT_EQ(Read(RelayConfig),
            "\n[Software\\Veltro]\n"
            "Name                           = x\n"
            "Path                           = C:\\Temp\\a%20b\n"
            "\n");
  EXPECT_EQ(ReadValue("Software\\Veltro", "Path"), "C:\\Temp\\a b");
  // The rewrite goes through this neighbouring file, which must be gone once the write has
  // succeeded.
  EXPECT_FALSE(Exists(PathOf(RelayConfig) + ".tmp"));

  ASSERT_TRUE(RemoveConfigValue(MakeRef("Software\\Veltro"), MakeRef("Name")));
  ASSERT_TRUE(RemoveConfigValue(MakeRef("Software\\Veltro"), MakeRef("Path")));
  EXPECT_EQ(Read(RelayConfig), "\n");  // the section has no entries left
  EXPECT_EQ(ReadValue("Software\\Veltro", "Name"), "<none>");
}

// A rewrite keeps every entry the file had, however it was spelled: entries
// before the first section line, sections whose names hold ':'.
TEST_F(ConfigurationFilesTest, ARewriteKeepsEveryEntryTheFileHad) {
  Write(RelayConfig, "early = 1\n[a:b]\nx = 2\n[S]\nvalue = 3\n");
  ASSERT_TRUE(WriteConfigValue(MakeRef("S"), MakeRef("other"), MakeRef("4")));
  // Parsing the result compares entries and not layout. Keys are section, colon, name: "early" has
  // the empty section and becomes ":early", while x under [a:b] becomes "a:b:x".
  const auto back = ParseIniText(Read(RelayConfig));
  const struct {
    const char* key;
    const char* value;
  } kept[] = {{":early", "1"}, {"a:b:x", "2"}, {"S:value", "3"}, {"S:other", "4"}};
  for (const auto& k : kept) {
    const std::string* value = back->Get(k.key);
    // Get returns null for an absent key, so the test has to stop here before the pointer is used.
    ASSERT_NE(value, nullptr) << k.key << " in\n" << Read(RelayConfig);
    EXPECT_EQ(*value, k.value) << k.key;
  }
  EXPECT_EQ(ReadValue("S", "value"), "3");
}

TEST_F(ConfigurationFilesTest, ValuesWithAnyBytesSurviveTheFile) {
  Write(RelayConfig, "");
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  // Each value is one that plain text would lose: the quote pairs would read back as empty, the
  // outer blanks would be trimmed, and the long one holds a '=' far into its line.
  const std::string values[] = {all, "", "''", "\"\"", " padded ", std::string(6000, 'v') + "=x"};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    ASSERT_TRUE(WriteConfigValue(MakeRef("S"), MakeRef("v" + std::to_string(i)), MakeRef(values[i])));
  }
  ResetConfigFilesForTesting();  // read everything back from the file
  for (std::size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ReadValue("S", "v" + std::to_string(i)), values[i]);
  }
}

TEST_F(ConfigurationFilesTest, UnreadableEntryNamesAreRefused) {
  Write(RelayConfig, "");
  // Reading would not give these names back: "a=b" would be cut at the '=', " lead" would lose its
  // blank, "[x" would pass for a section line and "#x" for a comment.
  for (const char* name : {"", "a=b", "line\nbreak", " lead", "[x", "#x"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(WriteConfigValue(MakeRef("S"), MakeRef(name), MakeRef("v")));
  }
  // The refusal comes before any rewrite, so the file keeps its zero bytes and does not even gain
  // a section line.
  EXPECT_EQ(Read(RelayConfig), "");
}

TEST_F(ConfigurationFilesTest, FailedWriteLeavesFileAndMemoryAsTheyWere) {
  const std::string before = OneEntry("S", "value", "old");
  Write(RelayConfig, before);
  EXPECT_EQ(ReadValue("S", "value"), "old");
  // A directory in the way of the temporary file makes the rewrite fail.
  ASSERT_TRUE(std::filesystem::create_directory(PathOf(RelayConfig) + ".tmp"));

  EXPECT_FALSE(WriteConfigValue(MakeRef("S"), MakeRef("value"), MakeRef("new")));
  EXPECT_FALSE(RemoveConfigValue(MakeRef("S"), MakeRef("value")));
  EXPECT_EQ(ReadValue("S", "value"), "old");
  EXPECT_EQ(Read(RelayConfig), before);

  // The next successful write does not carry the failed value along.
  std::filesystem::remove(PathOf(RelayConfig) + ".tmp");
  // This writes a different entry, but the whole file is made from memory, so a leftover of the
  // failed value would reach the disk here.
  ASSERT_TRUE(WriteConfigValue(MakeRef("S"), MakeRef("other"), MakeRef("1")));
  EXPECT_EQ(ReadValue("S", "value"), "old");
  EXPECT_NE(Read(RelayConfig).find("old"), std::string::npos);
}

// Keeps the critical lines while installed.
class CriticalLines : public LogSink {
 public:
  // The filtering rests on this answer alone; Dispatch keeps whatever it is handed without looking
  // at the category.
  bool IsEnabled(UStringRef<UTF8> category) override { return AsStringView(category) == "critical"; }
  void Dispatch(UStringRef<UTF8>, UStringRef<UTF8> message, bool) override {
    // Builds a string of its own, so the kept lines do not depend on the caller's buffer.
    lines.emplace_back(AsStringView(message));
  }
  std::vector<std::string> lines;
};

// Puts a full file system of a few pages where the relay's file lives, in a
// mount namespace of the calling process's own; false when the system does
// not allow it.
bool MountFullFileSystem(const std::string& directory) {
  // A new mount namespace needs privileges that a test run may lack; the caller then takes its
  // other branch.
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // Where the root mount is shared, a mount made in the new namespace would still spread to the
  // old one. Making the whole tree private first prevents that.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // 64k is sixteen pages of 4096 bytes, so the file system can be filled with a few writes.
  return ::mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=64k") == 0;
}

TEST_F(ConfigurationFilesTest, ARewriteThatFindsNoSpaceIsLoggedAndLeavesTheFile) {
  const std::string before = OneEntry("S", "value", "old");
  Write(RelayConfig, before);
  const std::string path = PathOf(RelayConfig);
  const std::string directory = std::filesystem::path(path).parent_path();

  // In a child: the mount and the disk-full state stay out of this process.
  const testsupport::ChildOutcome child = testsupport::RunInChild([&](int report) {
    // The errno the rewrite should fail with; its text is reported to the parent, which expects it
    // in the log line.
    int expected = ENOSPC;
    if (MountFullFileSystem(directory)) {
      // The new mount hides what the directory held, so the file has to be put there again, and
      // before the filler takes the space.
      testsupport::WriteFileBytes(path, before);
      const int filler = ::open((directory + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      const std::string page(4096, 'f');
      // Writes whole pages until one fails, which leaves no page for the temporary file of the
      // rewrite.
      while (::write(filler, page.data(), page.size()) > 0) {
      }
      ::close(filler);
    } else {
      // No mounts here: a file size limit makes the rewrite fail instead.
      expected = EFBIG;
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit{0, 0};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    auto sink = std::make_shared<CriticalLines>();
    InstallLogSink(sink);
    // Forgets anything loaded earlier, so the write starts from the file as it lies under the new
    // conditions.
    ResetConfigFilesForTesting();
    const bool written =
        WriteConfigValue(MakeRef("S"), MakeRef("value"), MakeRef(std::string(3 * before.size(), 'n')));
    const bool removed = RemoveConfigValue(MakeRef("S"), MakeRef("value"));
    // The report is read by position: the outcome, the expected error text, the logged lines, a
    // line "--", and then the raw bytes of the file.
    std::string out = std::string(written ? "written" : "refused") + (removed ? " removed" : " kept") + "\n";
    out += AsStringView(SystemErrorText(expected).Ref());
    out += "\n";
    for (const std::string& line : sink->lines) out += line + "\n";
    out += "--\n" + testsupport::ReadFileBytes(path);
    ::write(report, out.data(), out.size());
    return 0;
  });
  ASSERT_EQ(child.exitCode, 0) << child.report;
  std::vector<std::string> lines;
  std::size_t at = 0;
  // Splits only up to the "--" line, as what follows is file content. The break at npos matters
  // too: npos + 1 wraps to 0 and the loop would begin again from the start.
  while (at < child.report.size()) {
    const std::size_t end = child.report.find('\n', at);
    lines.push_back(child.report.substr(at, end - at));
    if (end == std::string::npos || lines.back() == "--") break;
    at = end + 1;
  }
  // Outcome, reason and "--" make three lines even when nothing was logged, and the slice below
  // needs them: it drops two at the front and one at the end.
  ASSERT_GE(lines.size(), 3u) << child.report;
  EXPECT_EQ(lines[0], "refused kept");
  const std::string reason = lines[1];
  // One line for each failed rewrite, with the reason.
  const std::vector<std::string> logged(lines.begin() + 2, lines.end() - 1);
  const std::string line = "Unable to write the configuration file " + path + ": " + reason;
  EXPECT_EQ(logged, (std::vector<std::string>{line, line})) << child.report;
  // The old file is whole.
  EXPECT_EQ(child.report.substr(child.report.find("--\n") + 3), before);
}

TEST_F(ConfigurationFilesTest, ChangedFilesAreReadAgain) {
  Write(RelayConfig, OneEntry("S", "value", "1"));
  EXPECT_EQ(ReadValue("S", "value"), "1");

  // An edit right after the last read, well within the same second.
  Write(RelayConfig, OneEntry("S", "value", "22"));
  EXPECT_EQ(ReadValue("S", "value"), "22");

  // Same size, modification time moved back: still a different file version.
  Write(RelayConfig, OneEntry("S", "value", "33"));
  const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  // "22" and "33" are equally long and the time is now older than at the last read, so neither a
  // grown file nor a newer time gives the change away.
  ASSERT_EQ(::utimensat(AT_FDCWD, PathOf(RelayConfig).c_str(), past, 0), 0);
  EXPECT_EQ(ReadValue("S", "value"), "33");

  // A file replaced by another one (as editors save) is seen too.
  const std::string other = PathOf(RelayConfig) + ".new";
  testsupport::WriteFileBytes(other, OneEntry("S", "value", "44"));
  // The replacement gets the same size and the same modification time as the file it takes over
  // from, so those two cannot tell them apart.
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), past, 0), 0);
  std::filesystem::rename(other, PathOf(RelayConfig));
  EXPECT_EQ(ReadValue("S", "value"), "44");

  Write(ClientConfig, OneEntry("S", "value", "client"));
  EXPECT_EQ(ReadValue("S", "value"), "client");
  // Removing the client's file has to uncover the relay's value again, which its appearance had
  // hidden.
  std::filesystem::remove(PathOf(ClientConfig));
  EXPECT_EQ(ReadValue("S", "value"), "44");
}

// Reads are answered from memory until something happens to the files, so
// every way a file can change must still be noticed by the very next read.
TEST_F(ConfigurationFilesTest, EveryKindOfChangeReachesTheNextRead) {
  const std::string elsewhere = root_.Path() + "/elsewhere";
  // One way of changing files. The read between the two steps matters: it fills the memory that
  // the change must then make stale.
  struct Case {
    const char* name;
    std::function<void()> before;  // then a first read, which must see "old"
    std::function<void()> change;  // then a read, which must see "new"
  };
  const Case cases[] = {
      {"a file whose folder did not exist yet", [&] { Write(RelayConfig, OneEntry("S", "value", "old")); },
       [&] { Write(ClientConfig, OneEntry("S", "value", "new")); }},
      {"the relay's folder replaced by another one",
       [&] { Write(RelayConfig, OneEntry("S", "value", "old")); },
       [&] {
         const std::string folder = PathOf("/var/opt/VLTRelay");
         std::filesystem::create_directories(folder + ".next");
         // The new folder is complete before it is moved into place, so the renames are the only
         // thing that happens at the watched path.
         testsupport::WriteFileBytes(folder + ".next/vltrelay.config", OneEntry("S", "value", "new"));
         // The old folder lives on under another name with its file untouched, so following the
         // folder itself instead of its path would show no change.
         std::filesystem::rename(folder, folder + ".old");
         std::filesystem::rename(folder + ".next", folder);
       }},
      {"the target of a linked file edited where it lies",
       [&] {
         std::filesystem::create_directories(elsewhere);
         testsupport::WriteFileBytes(elsewhere + "/relay.config", OneEntry("S", "value", "old"));
         std::filesystem::create_directories(PathOf("/var/opt/VLTRelay"));
         // The later edit touches only the target; the link and the folder it lies in stay as they
         // are.
         std::filesystem::create_symlink(elsewhere + "/relay.config", PathOf(RelayConfig));
       },
       [&] { testsupport::WriteFileBytes(elsewhere + "/relay.config", OneEntry("S", "value", "new!")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the folders. The link's target lies outside "var" and removing a
    // link leaves its target, so that folder is removed separately.
    std::filesystem::remove_all(root_.Path() + "/var");
    std::filesystem::remove_all(elsewhere);
    ResetConfigFilesForTesting();
    c.before();
    ASSERT_EQ(ReadValue("S", "value"), "old");
    c.change();
    // One case writes "new!", so only the first three characters are compared.
    EXPECT_EQ(ReadValue("S", "value").substr(0, 3), "new");
  }
}

// Values derived from settings are kept while the change count stays: it
// must move with every way the settings in memory change, and stay put while
// nothing changes, or the keeping would be pointless.
TEST_F(ConfigurationFilesTest, TheChangeCountMovesWithEveryChangeAndOnlyThen) {
  // The callbacks return void because the ASSERT macros in them require it; a failure there leaves
  // the callback, not the test.
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* after;  // what the setting reads afterwards
  };
  const Case cases[] = {
      {"the relay's file edited", [&] { Write(RelayConfig, OneEntry("S", "value", "edited")); }, "edited"},
      {"a setting written", [] { ASSERT_TRUE(WriteConfigValue(MakeRef("S"), MakeRef("value"), MakeRef("written"))); },
       "written"},
      {"a batch written",
       [] {
         ConfigFilesGuard guard;
         LockConfigFiles(guard);
         ASSERT_TRUE(RemoveConfigValueLocked(MakeRef("S"), MakeRef("value")));
         ASSERT_TRUE(WriteRelayConfigAndUnlock(guard));
       },
       "<none>"},
      {"the client's file appearing", [&] { Write(ClientConfig, OneEntry("S", "value", "client")); }, "client"},
      {"the store reset", [] { ResetConfigFilesForTesting(); }, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_.Path() + "/var");
    Write(RelayConfig, OneEntry("S", "value", "old"));
    ResetConfigFilesForTesting();
    ASSERT_EQ(ReadValue("S", "value"), "old");
    // Taken after a first read, so the load itself is already counted and the repeated read must
    // leave the number alone.
    const std::uint64_t before = ConfigFilesChangeCount();
    EXPECT_EQ(ReadValue("S", "value"), "old");
    EXPECT_EQ(ConfigFilesChangeCount(), before) << "nothing changed";
    c.change();
    // No read comes between the change and this call, so asking for the count must itself notice
    // an edited file.
    const std::uint64_t after = ConfigFilesChangeCount();
    // The reset case ends with the same "old" it began with and still has to move the count: it
    // tells of a reload, not of a different value.
    EXPECT_NE(after, before);
    EXPECT_EQ(ReadValue("S", "value"), c.after);
  }
}

TEST_F(ConfigurationFilesTest, PropagationServerFilesAreWatchedNotRead) {
  Write(RelayConfig, OneEntry("S", "value", "relay"));
  Write(PropagationConfig, OneEntry("S", "value", "propagation"));
  EXPECT_EQ(ReadValue("S", "value"), "relay");
  // Both files change between two reads, and the answer must still come from the relay's file.
  Write(PropagationConfig, OneEntry("S", "value", "changed"));
  Write(RelayConfig, OneEntry("S", "value", "relay2"));
  EXPECT_EQ(ReadValue("S", "value"), "relay2");
}

TEST_F(ConfigurationFilesTest, ServerFileStandsInForAnUnreadableRelayFile) {
  Write(ServerConfig, OneEntry("S", "value", "server"));
  // A missing relay file stops the load pass before the server's file.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReadValue("S", "value"), "<none>");
  testing::internal::GetCapturedStderr();
  // Something that is there but cannot be read as a file lets it in.
  ASSERT_TRUE(std::filesystem::create_directories(PathOf(RelayConfig)));
  EXPECT_EQ(ReadValue("S", "value"), "server");
  // The server's file lends its values to reads only; a write still needs a relay file and is
  // refused.
  EXPECT_FALSE(WriteConfigValue(MakeRef("S"), MakeRef("value"), MakeRef("x")));
}

// Collects critical log lines for each test. InstallLogSink hands back the sink it replaces, and
// TearDown installs that one again before the base class cleans up.
class UntrustedFilesTest : public ConfigRoot {
 protected:
  void SetUp() override {
    ConfigRoot::SetUp();
    previous_ = InstallLogSink(sink_);
  }
  void TearDown() override {
    InstallLogSink(previous_);
    ConfigRoot::TearDown();
  }
  // The critical lines logged since the last call.
  std::vector<std::string> Take() { return std::exchange(sink_->lines, {}); }

  std::shared_ptr<CriticalLines> sink_ = std::make_shared<CriticalLines>();
  std::shared_ptr<LogSink> previous_;
};

TEST_F(UntrustedFilesTest, AFileWritableByAnyoneIsIgnoredAndTheLogSaysWhyOncePerChange) {
  Write(RelayConfig, OneEntry("S", "value", "relay"));
  Write(ClientConfig, OneEntry("S", "value", "client"));
  ASSERT_EQ(::chmod(PathOf(ClientConfig).c_str(), 0666), 0);
  EXPECT_EQ(ReadValue("S", "value"), "relay");
  const std::string refusal = "Ignoring config file '" + PathOf(ClientConfig) + "': it is writable by every user";
  // The comparison with a whole list also shows that the relay's own file drew no complaint.
  EXPECT_EQ(Take(), std::vector<std::string>{refusal});
  EXPECT_EQ(ReadValue("S", "value"), "relay");
  EXPECT_TRUE(Take().empty()) << "the same version of the file is reported once";

  Write(ClientConfig, OneEntry("S", "value", "client1"));  // still writable by anyone
  EXPECT_EQ(ReadValue("S", "value"), "relay");
  // The new text makes this another version of the file, so the refusal is logged a second time
  // although its reason is the same.
  EXPECT_EQ(Take(), std::vector<std::string>{refusal});

  ASSERT_EQ(::chmod(PathOf(ClientConfig).c_str(), 0644), 0);
  Write(ClientConfig, OneEntry("S", "value", "client2"));
  EXPECT_EQ(ReadValue("S", "value"), "client2");
  EXPECT_TRUE(Take().empty());
}

TEST_F(UntrustedFilesTest, AFileOfAnotherUserIsIgnoredAndTheLogSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  Write(RelayConfig, OneEntry("S", "value", "relay"));
  Write(ClientConfig, OneEntry("S", "value", "client"));
  ASSERT_EQ(::chown(PathOf(ClientConfig).c_str(), 65534, 65534), 0);
  EXPECT_EQ(ReadValue("S", "value"), "relay");
  EXPECT_EQ(Take(), std::vector<std::string>{"Ignoring config file '" + PathOf(ClientConfig) +
                                                   "': it is owned by user 65534, neither root nor the relay's user"});
}

TEST_F(UntrustedFilesTest, ARefusalFoundInsideABatchIsLoggedWhenTheBatchLetsGo) {
  Write(RelayConfig, OneEntry("S", "value", "relay"));
  Write(ClientConfig, OneEntry("S", "value", "client"));
  ASSERT_EQ(::chmod(PathOf(ClientConfig).c_str(), 0666), 0);
  {
    ConfigFilesGuard guard;
    // Nothing was read before this, so the refusal can first be found inside the batch.
    LockConfigFiles(guard);
    EXPECT_TRUE(Take().empty()) << "nothing is logged while the files are held";
    EXPECT_TRUE(WriteRelayConfigAndUnlock(guard));
  }
  // Checked after the guard is gone: the line was kept back, not lost, and comes out once.
  EXPECT_EQ(Take().size(), 1u);
}

TEST_F(ConfigurationFilesTest, NumericReads) {
  Write(RelayConfig,
        "[N]\nmax32 = 4294967295\nover32 = 4294967296\nbad = 80x\nneg = -1\nplus = +5\n"
        "max64 = 18446744073709551615\nminI64 = -9223372036854775808\nempty = \"\"\n");
  // The flags are the expected results of the three readers. The unsigned ones accept no sign, so
  // "+5" passes only as a signed number. 4294967296 is one more than 32 bits hold, and the largest
  // 64-bit value does not fit a signed one. An empty value fails just as a missing entry does.
  const struct {
    const char* entry;
    bool ok32, ok64, okI64;
  } cases[] = {
      {"max32", true, true, true},   {"over32", false, true, true}, {"bad", false, false, false},
      {"neg", false, false, true},   {"plus", false, false, true},  {"max64", false, true, false},
      {"minI64", false, false, true}, {"empty", false, false, false}, {"missing", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // Each target starts at 7, so a failed read that still wrote to it would show.
    std::uint32_t u32 = 7;
    std::uint64_t u64 = 7;
    std::int64_t i64 = 7;
    EXPECT_EQ(ReadConfigUInt32(MakeRef("N"), MakeRef(c.entry), u32), c.ok32);
    EXPECT_EQ(ReadConfigUInt64(MakeRef("N"), MakeRef(c.entry), u64), c.ok64);
    EXPECT_EQ(ReadConfigInt64(MakeRef("N"), MakeRef(c.entry), i64), c.okI64);
    if (!c.ok32) {
      EXPECT_EQ(u32, 7u);
    }
    if (!c.ok64) {
      EXPECT_EQ(u64, 7u);
    }
    if (!c.okI64) {
      EXPECT_EQ(i64, 7);
    }
  }
  std::int64_t i64 = 0;
  ASSERT_TRUE(ReadConfigInt64(MakeRef("N"), MakeRef("minI64"), i64));
  EXPECT_EQ(i64, INT64_MIN);

  // The writers are checked through the text they store, at the upper limits of both unsigned
  // types.
  ASSERT_TRUE(WriteConfigInt64(MakeRef("W"), MakeRef("i"), -42));
  ASSERT_TRUE(WriteConfigUInt32(MakeRef("W"), MakeRef("u"), 4294967295u));
  ASSERT_TRUE(WriteConfigUInt64(MakeRef("W"), MakeRef("u64"), 18446744073709551615ull));
  EXPECT_EQ(ReadValue("W", "i"), "-42");
  EXPECT_EQ(ReadValue("W", "u"), "4294967295");
  EXPECT_EQ(ReadValue("W", "u64"), "18446744073709551615");
}

TEST_F(ConfigurationFilesTest, SectionsAreEnumeratedFromEveryFileIncludingTheFirst) {
  Write(ClientConfig, "[C1]\na = 1\n[C%2e2]\nb = 2\n");
  Write(RelayConfig, "[R1]\na = 1\n[C1]\nb = 2\n");
  Write(PortalConfig, "[P1]\na = 1\n");
  std::vector<std::string> names;
  CopiedUString<UTF8> name;
  // The position is a cursor that the call moves on; a false return ends the walk.
  for (std::int32_t position = 0; NextConfigSection(position, name);) {
    names.emplace_back(AsStringView(name.Ref()));
    // If the cursor ever stood still, this bound would end the test instead of letting it run on
    // forever.
    ASSERT_LT(names.size(), 20u);
  }
  // Files are walked one after another and not merged, so C1, present in two of them, comes twice.
  // C%2e2 is given back decoded.
  EXPECT_EQ(names, (std::vector<std::string>{"C1", "C.2", "R1", "C1", "P1"}));
}

TEST_F(ConfigurationFilesTest, BatchRemovalsAreWrittenOnceOrDroppedTogether) {
  Write(RelayConfig, "[A]\nvalue = 1\neffective date = d\n[B]\nvalue = 2\n");
  {
    ConfigFilesGuard guard;
    LockConfigFiles(guard);
    ASSERT_TRUE(RemoveConfigValueLocked(MakeRef("A"), MakeRef("value")));
    ASSERT_TRUE(RemoveConfigValueLocked(MakeRef("A"), MakeRef("effective date")));
    EXPECT_TRUE(WriteRelayConfigAndUnlock(guard));
  }
  // With both of its entries removed, section A leaves no section line behind.
  EXPECT_EQ(Read(RelayConfig), "\n[B]\nvalue                          = 2\n\n");

  ASSERT_TRUE(std::filesystem::create_directory(PathOf(RelayConfig) + ".tmp"));
  {
    ConfigFilesGuard guard;
    LockConfigFiles(guard);
    ASSERT_TRUE(RemoveConfigValueLocked(MakeRef("B"), MakeRef("value")));
    // The failed write must also bring back the removed entry in memory, which the read below
    // relies on.
    EXPECT_FALSE(WriteRelayConfigAndUnlock(guard));
  }
  EXPECT_EQ(ReadValue("B", "value"), "2");
  {
    ConfigFilesGuard guard;
    LockConfigFiles(guard);
    // The guard leaves its scope with the removal unwritten, so the change has to be dropped along
    // with the lock.
    ASSERT_TRUE(RemoveConfigValueLocked(MakeRef("B"), MakeRef("value")));
    // Abandoned without writing.
  }
  EXPECT_EQ(ReadValue("B", "value"), "2");
}

TEST_F(ConfigurationFilesTest, ReadersAndWritersOnSeveralThreads) {
  Write(RelayConfig, OneEntry("S", "value", "0"));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string v = ReadValue("S", "value");
        if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) ++bad;
      }
    });
  }
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(WriteConfigValue(MakeRef("S"), MakeRef("value"), MakeRef(std::to_string(i))));
  }
  // Must come before the joins, since the readers leave their loop only on this flag.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(ReadValue("S", "value"), "50");
}

}  // namespace

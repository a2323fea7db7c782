#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/errors/LogSeam.h"
#include "protected/ProtectedRoot.h"
#include "protected/ProtectedValueStore.h"
#include "support/TestSupport.h"

namespace protected_value_store_test {

namespace {

constexpr const char* RelayStore = "/var/opt/VLTRelay/vltrelay.obf";
constexpr const char* ClientStore = "/var/opt/VLTClient/vltclient.obf";
constexpr const char* ServerStore = "/var/opt/VLTServer/vltserver.obf";
constexpr const char* PortalStore = "/var/opt/VLTGantry/vltrelay.obf";

class ProtectedValueStoreTest : public ProtectedRoot {
 protected:
  std::string Get(const std::string& name, bool fresh = false) {
    return std::string(AsStringView(GetProtectedValue(MakeRef(name), fresh).Ref()));
  }
  // A store file as the store writes it.
  static std::string File(const std::vector<std::pair<std::string, std::string>>& values) {
    std::string text;
    for (const auto& [name, value] : values)
      text += "\n[" + name + "]\nvalue" + std::string(25, ' ') + " = " + value + "\n";
    return text + "\n";
  }
  static std::string OneValue(const std::string& name, const std::string& value) { return File({{name, value}}); }
};

TEST_F(ProtectedValueStoreTest, TheFirstWriteMakesAnOwnerOnlyFileWithOneSection) {
  ASSERT_TRUE(SetRelayProtectedValue(MakeRef("Proxy_Password"), MakeRef("{aes,1}AbC+/=")));
  EXPECT_EQ(Read(RelayStore), OneValue("Proxy_Password", "{aes,1}AbC+/="));
  EXPECT_EQ(ModeOf(PathOf(RelayStore)), 0600u);
  EXPECT_TRUE(TemporaryFiles(PathOf("/var/opt/VLTRelay")).empty());
  EXPECT_EQ(Get("proxy_password"), "{aes,1}AbC+/=");

  // Another case of the name is the same value; the section keeps its first spelling.
  ASSERT_TRUE(SetRelayProtectedValue(MakeRef("PROXY_PASSWORD"), MakeRef("second")));
  EXPECT_EQ(Read(RelayStore), OneValue("Proxy_Password", "second"));
  // A mode an administrator chose is kept.
  std::filesystem::permissions(PathOf(RelayStore), std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::owner_write |
                                                       std::filesystem::perms::group_read);
  ASSERT_TRUE(SetRelayProtectedValue(MakeRef("Other"), MakeRef("x")));
  EXPECT_EQ(ModeOf(PathOf(RelayStore)), 0640u);
}

TEST_F(ProtectedValueStoreTest, WritesThatCannotHappenReportFalseAndCreateNothing) {
  EXPECT_FALSE(SetProtectedValue(4, MakeRef("Proxy_Password"), MakeRef("x")));
  EXPECT_FALSE(SetProtectedValue(-1, MakeRef("Proxy_Password"), MakeRef("x")));
  EXPECT_FALSE(SetRelayProtectedValue(MakeRef(""), MakeRef("x")));
  EXPECT_FALSE(std::filesystem::exists(PathOf(RelayStore)));

  // The component's folder is missing: no store can be made there.
  EXPECT_FALSE(SetProtectedValue(WebReportsProtectedStore, MakeRef("a"), MakeRef("x")));
  EXPECT_EQ(Get("a"), "");
}

// A failed write must not leave the value behind in memory, where later
// reads (and the next successful write) would take it as stored.
TEST_F(ProtectedValueStoreTest, AFailedReplacementLeavesFileAndCacheAsTheyWere) {
  ASSERT_TRUE(SetRelayProtectedValue(MakeRef("a"), MakeRef("old")));
  // The store's folder turns into a file: no new store file can be made.
  const std::string folder = PathOf("/var/opt/VLTRelay");
  const std::string aside = PathOf("/var/opt/VLTRelay-aside");
  std::filesystem::rename(folder, aside);
  testsupport::WriteFileBytes(folder, "not a folder");
  EXPECT_FALSE(SetRelayProtectedValue(MakeRef("a"), MakeRef("new")));
  std::filesystem::remove(folder);
  std::filesystem::rename(aside, folder);

  EXPECT_EQ(Get("a"), "old");
  ASSERT_TRUE(SetRelayProtectedValue(MakeRef("b"), MakeRef("other")));
  EXPECT_EQ(Read(RelayStore), File({{"a", "old"}, {"b", "other"}}))
      << "the failed value did not ride along with the next write";
}

TEST_F(ProtectedValueStoreTest, LookupsVisitClientServerRelayInOrderAndNeverThePortal) {
  Write(ClientStore, OneValue("Both", "from-client") + OneValue("Empty", ""));
  Write(ServerStore, OneValue("ServerOnly", "from-server"));
  Write(RelayStore, OneValue("Both", "from-relay") + OneValue("Empty", "relay-fills-in"));
  Write(PortalStore, OneValue("PortalOnly", "from-portal"));
  EXPECT_EQ(Get("Both"), "from-client");
  EXPECT_EQ(Get("ServerOnly"), "from-server");
  EXPECT_EQ(Get("Empty"), "relay-fills-in") << "an empty text counts as none";
  EXPECT_EQ(Get("PortalOnly"), "");
  EXPECT_EQ(Get(""), "");

  // Another process rewrites the relay's store: cached reads keep the first
  // load, fresh ones see the change.
  Write(RelayStore, OneValue("Both", "x") + OneValue("Empty", "changed"));
  EXPECT_EQ(Get("Empty"), "relay-fills-in");
  EXPECT_EQ(Get("Empty", true), "changed");
  EXPECT_TRUE(HasClientProtectedValue(MakeRef("both")));
  EXPECT_FALSE(HasClientProtectedValue(MakeRef("Empty")));
  EXPECT_TRUE(ProtectedStoreExists(RelayProtectedStore));
  EXPECT_FALSE(ProtectedStoreExists(WebReportsProtectedStore));
  EXPECT_FALSE(ProtectedStoreExists(PortalProtectedStore)) << "the portal's store is never asked about";
}

TEST_F(ProtectedValueStoreTest, TextOutsideASCIIIsStoredInTheDeploymentCharacterSet) {
  // The deployment set is US-ASCII until start-up sets another: what it
  // cannot hold is substituted.
  ASSERT_TRUE(SetRelayProtectedValue(MakeRef("n"), MakeRef("caf\xc3\xa9")));
  EXPECT_EQ(Get("n"), "caf?");
  // Percent escapes in the file are undone once, when it is read.
  Write(RelayStore, OneValue("p", "a%25b%41"));
  ForgetProtectedStoreCaches();
  EXPECT_EQ(Get("p"), "a%bA");
  ASSERT_TRUE(SetRelayProtectedValue(MakeRef("q"), MakeRef("100%41")));
  EXPECT_EQ(Get("q", true), "100%41") << "what is written reads back as written";
}

TEST_F(ProtectedValueStoreTest, APassStoresEveryNonEmptyResultUnderItsName) {
  Write(RelayStore, File({{"A", "1"}, {"B", "2"}, {"C", "3"}}));
  const std::string before = Read(RelayStore);
  RunProtectedValuePass(RelayProtectedStore, [](UStringRef<UTF8>) { return CopiedUString<UTF8>(); });
  EXPECT_EQ(Read(RelayStore), before) << "nothing to change, nothing written";

  RunProtectedValuePass(RelayProtectedStore, [](UStringRef<UTF8> v) {
    return AsStringView(v) == "2" ? CopiedUString<UTF8>(MakeRef("two")) : CopiedUString<UTF8>();
  });
  EXPECT_EQ(Read(RelayStore), File({{"A", "1"}, {"B", "two"}, {"C", "3"}}));
  std::filesystem::remove(PathOf(RelayStore));
  ForgetProtectedStoreCaches();
  RunProtectedValuePass(RelayProtectedStore, [](UStringRef<UTF8>) { return CopiedUString<UTF8>(MakeRef("x")); });
  EXPECT_FALSE(std::filesystem::exists(PathOf(RelayStore))) << "a pass over no store makes none";
}

// Keeps the critical lines while installed.
class CriticalLines : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8> category) override { return AsStringView(category) == "critical"; }
  void Dispatch(UStringRef<UTF8>, UStringRef<UTF8> message, bool) override {
    lines.emplace_back(AsStringView(message));
  }
  std::vector<std::string> lines;
};

class UntrustedStoresTest : public ProtectedValueStoreTest {
 protected:
  void SetUp() override {
    ProtectedValueStoreTest::SetUp();
    previous_ = InstallLogSink(sink_);
  }
  void TearDown() override {
    InstallLogSink(previous_);
    ProtectedValueStoreTest::TearDown();
  }
  std::vector<std::string> Take() { return std::exchange(sink_->lines, {}); }

  std::shared_ptr<CriticalLines> sink_ = std::make_shared<CriticalLines>();
  std::shared_ptr<LogSink> previous_;
};

// Another component's store comes before the relay's own in every lookup: one
// that anyone may change, or that a stranger owns, would put its values in
// place of the relay's secrets, so it is believed only on the terms of the
// components' configuration files.
TEST_F(UntrustedStoresTest, AnotherComponentsStoreOthersCanChangeIsIgnoredAndLoggedOnce) {
  const struct {
    const char* label;
    const char* store;
    mode_t mode;
    uid_t owner;
    const char* reason;
  } cases[] = {
      {"client's, writable by all", ClientStore, 0666, 0, "it is writable by every user"},
      {"server's, writable by all", ServerStore, 0602, 0, "it is writable by every user"},
      {"client's, a stranger's", ClientStore, 0600, 65534,
       "it is owned by user 65534, neither root nor the relay's user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.owner != 0 && ::geteuid() != 0) {
      std::cout << "skipped (giving a file to another user needs root): " << c.label << "\n";
      continue;
    }
    std::filesystem::remove(PathOf(ClientStore));
    std::filesystem::remove(PathOf(ServerStore));
    Write(RelayStore, OneValue("Secret", "relay's"));
    Write(c.store, OneValue("Secret", "planted"));
    const std::string planted = Read(c.store);
    ASSERT_EQ(::chmod(PathOf(c.store).c_str(), c.mode), 0);
    if (c.owner != 0) {
      ASSERT_EQ(::chown(PathOf(c.store).c_str(), c.owner, c.owner), 0);
    }
    Forget();
    Take();

    EXPECT_EQ(Get("Secret"), "relay's");
    EXPECT_EQ(Take(), std::vector<std::string>{"Ignoring protected value file '" + PathOf(c.store) + "': " + c.reason});
    EXPECT_EQ(Get("Secret"), "relay's");
    EXPECT_EQ(Get("Secret", true), "relay's");
    EXPECT_FALSE(HasClientProtectedValue(MakeRef("Secret")));
    EXPECT_TRUE(Take().empty()) << "one line however often the value is asked for";

    // Nor is a new value written into it, where its owner or anyone could read it.
    if (std::string(c.store) == ClientStore) {
      EXPECT_FALSE(SetProtectedValue(ClientProtectedStore, MakeRef("Other"), MakeRef("x")));
      EXPECT_EQ(Read(c.store), planted);
    }

    // Put right, the store is believed again, and a later fault is reported anew.
    ASSERT_EQ(::chown(PathOf(c.store).c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(PathOf(c.store).c_str(), 0600), 0);
    EXPECT_EQ(Get("Secret", true), "planted");
    EXPECT_TRUE(Take().empty());
    ASSERT_EQ(::chmod(PathOf(c.store).c_str(), 0666), 0);
    EXPECT_EQ(Get("Secret", true), "relay's");
    EXPECT_EQ(Take().size(), 1u);
  }
}

TEST_F(UntrustedStoresTest, TheRelaysOwnStoreIsItsOwnBusiness) {
  Write(RelayStore, OneValue("Secret", "relay's"));
  ASSERT_EQ(::chmod(PathOf(RelayStore).c_str(), 0666), 0);
  EXPECT_EQ(Get("Secret"), "relay's");
  EXPECT_TRUE(SetRelayProtectedValue(MakeRef("Other"), MakeRef("x")));
  EXPECT_TRUE(Take().empty());
}

}  // namespace

}  // namespace protected_value_store_test

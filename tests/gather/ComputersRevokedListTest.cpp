#include "gather/run/ComputersRevokedList.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "crypto/revocation/RevocationStore.h"
#include "gather/GatherTestSupport.h"
#include "platform/files/FileStats.h"
#include "sites/filelists/SiteFileList.h"
#include "support/TestSupport.h"

namespace computers_revoked_list_test {

namespace {

// The cases in which the step leaves the store as it was, without needing
// the deployment's masthead (reading it would throw here: none is set).
TEST(ComputersRevokedList, SitesWithoutAReadableListChangeNothing) {
  testsupport::EnsureCryptoSetUp();
  ::unsetenv("VLTClientActionMastheadPath");
  testsupport::ScratchDirectory scratch;
  const std::string site = scratch / "site";
  const std::string elsewhere = scratch / "elsewhere";
  std::filesystem::create_directories(site);
  std::filesystem::create_directories(elsewhere);
  testsupport::WriteFileBytes(elsewhere + "/ComputersRevoked.crl", "not DER");
  const FileLocation siteFolder(MakeRef(site));

  struct Case {
    const char* name;
    bool listed;       // the file list names the file
    const char* file;  // what lies in the site's folder, nullptr: nothing
    bool failureLogged;
  };
  const Case cases[] = {
      {"not named by the file list, though present", false, "whatever", false},
      {"named but missing on disk", true, nullptr, false},
      {"named but not a revocation list", true, "not DER", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(site + "/ComputersRevoked.crl");
    if (c.file) testsupport::WriteFileBytes(site + "/ComputersRevoked.crl", c.file);
    STDFileList list(false);
    if (c.listed) list.AddFile(FileStats(FileLocation(MakeRef(elsewhere + "/ComputersRevoked.crl"))));
    const std::size_t before = RevocationStore::Instance().EncodedSize();
    const auto log = std::make_shared<LineSink>();
    const std::shared_ptr<LogSink> previous = InstallLogSink(log);
    EXPECT_NO_THROW(InstallComputersRevokedList(list, siteFolder));
    InstallLogSink(previous);
    EXPECT_EQ(RevocationStore::Instance().EncodedSize(), before);
    EXPECT_EQ(log->Has("debug: Failed to read the ComputersRevoked.crl."), c.failureLogged);
  }
}

}  // namespace

}  // namespace computers_revoked_list_test

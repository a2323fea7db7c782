#include "relay/UploadStartup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "crypto/CryptoTestSupport.h"
#include "forwarding/uploads/PostFileOptionsManager.h"
#include "forwarding/uploads/UploadManager.h"
#include "relay/RelayTestSupport.h"
#include "relay/RelayUploadManagerLog.h"
#include "relay/TaskScheduler.h"
#include "http/client/HTTPRequester.h"

namespace {

using relaytest::PrivateRoot;
using relaytest::RelaySettingSection;

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(UploadStartup, CleanupTasksSayTheirAgeLimits) {
  struct Case {
    PrivateRoot::Sections settings;
    std::vector<std::string> expected;
    std::vector<std::string> absent;
  } cases[] = {
      {{}, {"debug: PostFileCleanup enabled, delete files older than 72 hours"}, {"PostFileTransientCleanup"}},
      {{{RelaySettingSection("VLTRelay", "UploadManager", "CleanupHours"), {{"value", "12"}}}},
       {"debug: PostFileCleanup enabled, delete files older than 24 hours ( value 12 is too low )"},
       {"PostFileTransientCleanup"}},
      {{{RelaySettingSection("VLTRelay", "PostFile", "Ingest"), {{"value", "1"}}},
        {RelaySettingSection("VLTRelay", "TransientDir", "CleanupHours"), {{"value", "30"}}}},
       {"debug: PostFileCleanup enabled, delete files older than 72 hours",
        "debug: PostFileTransientCleanup enabled, delete files older than 30 hours"},
       {}},
  };
  for (const Case& c : cases) {
    PrivateRoot root;
    root.WriteRelayConfig(c.settings);
    ResetConfigFilesForTesting();
    PostFileOptionsManager options;
    TaskScheduler scheduler;
    relaytest::CapturedLog log;
    RegisterPostFileCleanupTasks(scheduler, options);
    const std::vector<std::string> lines = log.Lines();
    for (const std::string& line : c.expected) EXPECT_TRUE(Has(lines, line)) << line;
    for (const std::string& text : c.absent)
      for (const std::string& line : lines) EXPECT_EQ(line.find(text), std::string::npos) << line;
  }
}

TEST(UploadStartup, ManagerStartsOnlyWithAnUploadURLAndTakesTheParentHost) {
  testsupport::EnsureCryptoSetUp();
  PrivateRoot root;
  root.WriteRelayConfig({{RelaySettingSection("VLTRelay", "UploadManager", "ParentRelayHost"), {{"value", "http://p:9"}}},
                         {RelaySettingSection("VLTRelay", "UploadManager", "BufferDirectory"), {{"value", root / "b"}}}});
  ResetConfigFilesForTesting();
  HTTPRequester requester;
  RelayUploadManagerLog log;
  std::unique_ptr<UploadManager> manager = StartUploadManager(requester, log);
  ASSERT_NE(manager, nullptr);
  CopiedUString<UTF8> host;
  ASSERT_TRUE(UploadManager::CurrentParentHost(host));
  EXPECT_EQ(AsStringView(host.Ref()), "http://p:9");
}

}  // namespace

#include "relay/subsystems/RelayUploadManagerLog.h"

#include <gtest/gtest.h>

#include "relay/RelayTestSupport.h"

namespace {

TEST(RelayUploadManagerLog, ErrorsAreCriticalLinesAndDebugLinesFollowTheDebugCategory) {
  for (const bool debugOn : {true, false}) {
    relaytest::CapturedLog log(debugOn);
    RelayUploadManagerLog sink;
    UploadManagerLog& uploadLog = sink;
    uploadLog.LogError(MakeRef("parent refused the file"));
    uploadLog.LogDebug(MakeRef("sent 3 files"));
    uploadLog.LogError(MakeRef(""));

    std::vector<std::string> expected = {"critical: UploadManager: parent refused the file"};
    if (debugOn) expected.push_back("debug: UploadManager: sent 3 files");
    expected.push_back("critical: UploadManager: ");
    EXPECT_EQ(log.Lines(), expected) << "debug " << debugOn;
  }
}

}  // namespace

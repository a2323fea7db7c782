/*
 * Checks the order in which the deployment's encoding name is chosen: the header passed in wins,
 * then the two settings in turn, then UTF-8, with each case set up as text in the relay's file.
 */
#include <gtest/gtest.h>

#include <string>

#include "settings/ConfigRoot.h"
#include "settings/DeploymentEncoding.h"

namespace {

constexpr const char* QdtSection =
    "Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTClient_QdtEncoding_IANAName";
constexpr const char* DeploymentSection =
    "Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTClient_DeploymentEncoding_IANAName";

class DeploymentEncodingTest : public ConfigRoot {};

TEST_F(DeploymentEncodingTest, MastheadThenQdtSettingThenDeploymentSettingThenUTF8) {
  const struct {
    const char* header;
    const char* qdt;         // null: not configured
    const char* deployment;  // null: not configured
    const char* chosen;
  } cases[] = {
      {"windows-1252", "ISO-8859-1", "Shift_JIS", "windows-1252"},
      {"", "ISO-8859-1", "Shift_JIS", "ISO-8859-1"},
      {"", nullptr, "ISO-8859-1", "ISO-8859-1"},
      {"", "", "ISO-8859-1", "ISO-8859-1"},  // an empty setting leaves its default
      {"", nullptr, nullptr, "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + "/" + (c.qdt ? c.qdt : "-") + "/" + (c.deployment ? c.deployment : "-"));
    std::string config;
    if (c.qdt != nullptr) config += OneEntry(QdtSection, "value", c.qdt);
    if (c.deployment != nullptr) config += OneEntry(DeploymentSection, "value", c.deployment);
    // With neither setting configured this writes an empty file, so the relay's file exists but
    // holds no entry.
    Write(RelayConfig, config);
    // Drops what the previous row loaded, so that each row is answered from its own file.
    ResetConfigFilesForTesting();
    EXPECT_EQ(DeploymentEncodingName(c.header), c.chosen);
  }
}

}  // namespace

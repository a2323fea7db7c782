/*
 * Checks how the startup FIPS mode follows from two sources, the relay's configured setting first
 * and the masthead second. The fixture writes the setting, then the table asserts the decision and
 * the resulting mode separately, because the same decision to consult the masthead can end in mode
 * 0, 2 or 3.
 */
#include "crypto/setup/FIPSModeChoice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "settings/ConfigRoot.h"

namespace {

class FIPSModeChoice : public ConfigRoot {
 protected:
  // Without a value the configuration is written with no such entry, which leaves the choice to
  // the masthead.
  void Setting(const std::optional<std::string>& value) {
    ResetConfigFilesForTesting();
    Write(RelayConfig, value ? OneEntry("Software\\Veltro\\KeystoneClient\\Settings\\Client\\"
                                        "_VLTClient_Cryptography_FipsMode",
                                        "value", *value)
                             : std::string());
  }
};

TEST_F(FIPSModeChoice, SettingThenMasthead) {
  MastheadFIPSHeaders none;
  MastheadFIPSHeaders strict;
  strict.strict = 1;
  strict.fips = 1;
  MastheadFIPSHeaders approved;
  approved.approved = 5;
  struct Case {
    std::optional<std::string> setting;
    const MastheadFIPSHeaders* masthead;  // null: no masthead file
    std::int32_t decision;
    int mode;
  };
  // Matching ignores case but needs the whole word: "required" gives decision 0, while "requiredx"
  // falls through to the masthead, whose approved header gives mode 2.
  const Case cases[] = {
      {"REQUIRED", &none, 0, 2},        {"required", nullptr, 0, 2},  {"None", &strict, 1, 0},
      {std::nullopt, &strict, 2, 3},    {std::nullopt, &approved, 2, 2},
      {std::nullopt, nullptr, 2, 0},    // no file: asks, but there is no level to take
      {"yes", &none, 3, 0},             {"requiredx", &approved, 2, 2},
      {"", &none, 3, 0},
  };
  for (const Case& c : cases) {
    Setting(c.setting);
    // The null test must stay first, since the masthead is dereferenced after it.
    const bool asks = c.masthead == nullptr || MastheadRequiresFIPS(*c.masthead);
    EXPECT_EQ(FipsModeDecision(asks), c.decision) << c.setting.value_or("(none)");
    EXPECT_EQ(StartupFipsMode(c.masthead), c.mode) << c.setting.value_or("(none)");
  }
  MastheadFIPSHeaders fips;
  fips.fips = 1;
  EXPECT_EQ(MastheadFIPSLevel(fips), 1);
  EXPECT_EQ(MastheadFIPSLevel(none), 0);
}

}  // namespace

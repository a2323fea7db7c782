#include "crypto/setup/FIPSModeChoice.h"

#include "foundation/text/AsciiText.h"
#include "foundation/text/UString.h"
#include "settings/SettingsSections.h"

int MastheadFIPSLevel(const MastheadFIPSHeaders& headers) {
  if (headers.strict != 0) return 3;
  if (headers.approved != 0) return 2;
  if (headers.fips != 0) return 1;
  return 0;
}

std::int32_t FipsModeDecision(bool mastheadAsks) {
  CopiedUString<UTF8> value;
  if (ReadClientSetting(MakeRef("_VLTClient_Cryptography_FipsMode"), value) && !value.IsEmpty()) {
    if (Ascii::EqualIgnoringCase(value.Ref(), MakeRef("required"))) return 0;
    if (Ascii::EqualIgnoringCase(value.Ref(), MakeRef("none"))) return 1;
  }
  return mastheadAsks ? 2 : 3;
}

int StartupFipsMode(const MastheadFIPSHeaders* masthead) {
  const bool asks = masthead == nullptr || MastheadRequiresFIPS(*masthead);
  const std::int32_t decision = FipsModeDecision(asks);
  if (decision == 0) return 2;
  if (decision == 2 && masthead != nullptr) return MastheadFIPSLevel(*masthead);
  return 0;
}

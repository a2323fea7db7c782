#include "settings/DeploymentEncoding.h"

#include "encoding/ICUConverter.h"
#include "settings/TypedSettings.h"

std::string DeploymentEncodingName(std::string_view mastheadQdtCharset) {
  if (!mastheadQdtCharset.empty()) return std::string(mastheadQdtCharset);
  CopiedUString<UTF8> name;
  ReadSettingString(2, MakeRef("VLTClient"), MakeRef("DeploymentEncoding"), MakeRef("IANAName"), name);
  // Read over the first: unset or empty, it leaves the deployment setting.
  ReadSettingString(2, MakeRef("VLTClient"), MakeRef("QdtEncoding"), MakeRef("IANAName"), name);
  if (!name.IsEmpty()) return std::string(AsStringView(name.Ref()));
  return DefaultConverterName();
}

#include "gather/plugins/DownloadMirrorActionStatus.h"

#include <array>

#include "formats/json/JSONValue.h"
#include "formats/json/JSONWriter.h"
#include "formats/xml/XMLTextWriter.h"
#include "formats/xml/XMLTreeElement.h"
#include "foundation/errors/Exceptions.h"

namespace {
constexpr std::array<const char*, 4> kNames = {"Failed", "Ready", "InProgress", "Pending"};
}  // namespace

UStringRef<UTF8> DownloadMirrorActionStatusName(DownloadMirrorActionStatus status) {
  const auto index = static_cast<std::uint32_t>(status);
  return index < kNames.size() ? MakeRef(kNames[index]) : UStringRef<UTF8>();
}

DownloadMirrorActionStatus ParseDownloadMirrorActionStatus(UStringRef<UTF8> text) {
  for (std::uint32_t index = 0; index < kNames.size(); ++index) {
    if (text == MakeRef(kNames[index])) return static_cast<DownloadMirrorActionStatus>(index);
  }
  VLT_REQUIRE(false);
  return DownloadMirrorActionStatus::Failed;
}

DownloadMirrorActionStatus ReadDownloadMirrorActionStatusXML(const XMLTreeElement& element) {
  return ParseDownloadMirrorActionStatus(element.TextCopy().Ref());
}

DownloadMirrorActionStatus ReadDownloadMirrorActionStatusJSON(const SharingPtr<JSONValue>& value) {
  CopiedUString<UTF8> text;
  GetJSONString(value, text);
  return ParseDownloadMirrorActionStatus(text.Ref());
}

void WriteDownloadMirrorActionStatusXML(XMLTextWriter& writer, DownloadMirrorActionStatus status) {
  const UStringRef<UTF8> name = DownloadMirrorActionStatusName(status);
  if (!name.IsEmpty()) writer.WriteChoosingCDATA(name);
}

void WriteDownloadMirrorActionStatusJSON(JSONWriter& writer, DownloadMirrorActionStatus status) {
  const auto index = static_cast<std::uint32_t>(status);
  if (index < kNames.size()) writer.WriteCString(kNames[index]);
}

#pragma once
// Fills an HTTPServerConfiguration from the settings of module "HTTPServer"
// (scope 2) of one application, once at start-up. Each setting is read with
// the field's current value as its default, so an absent setting leaves the
// built-in default in place; nothing is clamped or checked beyond what the
// typed settings do.
//
//   HTTPServerConfiguration configuration;
//   HTTPServerSettingsReader(MakeRef("VLTRelay")).Load(configuration);
//   // _VLTRelay_HTTPServer_PortNumber, _VLTRelay_HTTPServer_ReadTimeOut (seconds), ...
//
// Switches are numbers: any value but 0 is on. Time-outs are settings in
// whole seconds. DynamicThrottlePercentage is a whole percentage (75 gives
// 0.75). An empty HttpLogDirectoryPath or TLSEllipticCurves means none.
#include <cstdint>

#include "foundation/text/UString.h"
#include "platform/locations/FileLocation.h"
#include "platform/net/HTTPServerConfiguration.h"

class HTTPServerSettingsReader {
 public:
  explicit HTTPServerSettingsReader(UStringRef<UTF8> application) : application_(application) {}

  void Load(HTTPServerConfiguration& configuration) const;

  std::uint32_t Number(const char* variable, std::uint32_t defaultValue) const;
  std::uint64_t Number64(const char* variable, std::uint64_t defaultValue) const;
  bool Switch(const char* variable, bool defaultValue) const;
  // The default and the result in microseconds; the setting counts seconds.
  std::int64_t Seconds(const char* variable, std::int64_t defaultMicroseconds) const;
  CopiedUString<UTF8> Text(const char* variable, UStringRef<UTF8> defaultValue) const;
  FileLocation Location(const char* variable, const FileLocation& defaultValue) const;
  // Empty setting: none.
  std::optional<FileLocation> OptionalLocation(const char* variable) const;

 private:
  CopiedUString<UTF8> application_;
};

#pragma once
// The documents a child relay posts its parent, made as a child writes them.
#include <cstdint>
#include <string>

namespace relaytest {

// A child relay's bulk registration of `count` clients registered through
// the relay `parentID`, with Body from `firstBody` on (the IDs a stand-in
// parent gives them), each with the headers a client registers with.
inline std::string BulkRegistrationOf(std::size_t count, std::uint64_t parentID = 4711,
                                      std::uint64_t firstBody = 30000) {
  std::string text = R"({"clientData":[)";
  for (std::size_t i = 0; i < count; ++i) {
    text += std::string(i ? "," : "") +
            R"({"headers":[{"first":"x-veltro-zorezazo-register-hardware-info","second":")" + std::string(120, 'h') +
            R"("},{"first":"x-veltro-zorezazo-register-mac-list","second":"00-11-22-33-44-55"},)" +
            R"({"first":"x-veltro-zorezazo-register-signature","second":")" + std::string(344, 'S') +
            R"("}],"query":[{"first":"AdapterInfo","second":"00-11-22-33-44-55_10.1.0.0/16_10.1.0.1_0"},)" +
            R"({"first":"Body","second":")" + std::to_string(firstBody + i) +
            R"("},{"first":"ClientVersion","second":"11.0.1.44"},{"first":"ParentID","second":")" +
            std::to_string(parentID) + R"("},)" +
            R"({"first":"RequestType","second":"RegisterMe60"},{"first":"SequenceNumber","second":"17"}]})";
  }
  return text + "]}";
}

}  // namespace relaytest

// Relay status documents as child relays POST them, plain or deflated (the
// first input byte chooses): a document that is read writes back to text
// that reads to the same map.
#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/json/JSONParser.h"
#include "forwarding/reports/RelayStatus.h"
#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "settings/ConstDataReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  RelayStatusEntries entries;
  try {
    ConstDataReader body(data + 1, data + size);
    ReadRelayStatusJSON(ReadJSONRequestBody(body, (data[0] & 1) != 0, 1 << 20, MaxRelayStatusValues), entries);
  } catch (const DebuggableException&) {
    return 0;
  }
  std::string text;
  try {
    text = WriteRelayStatusJSON(entries);
  } catch (const DebuggableException&) {
    return 0;  // a computer ID of 2^63 or more cannot be written
  }
  RelayStatusEntries again;
  try {
    ReadRelayStatusJSON(ParseJSON(MakeRef(text)), again);
  } catch (const DebuggableException&) {
    FuzzFailure("a written document does not read back");
  }
  if (again != entries) FuzzFailure("a written document reads back differently");
  return 0;
}

// Relay status documents as child relays POST them, plain or deflated (the
// first input byte chooses), read as they arrive under a memory budget of
// their own: a document that is read writes back to text that reads to the
// same map, and every read, refused or not, gives the budget back whole.
#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/json/JSONMemoryBudget.h"
#include "formats/json/JSONParser.h"
#include "forwarding/reports/RelayStatus.h"
#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "settings/ConstDataReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  RelayStatusEntries entries;
  JSONMemoryBudget budget(16u << 20);
  try {
    JSONBudgetShare share(budget);
    ConstDataReader body(data + 1, data + size);
    const SharingPtr<JSONValue> document =
        ReadJSONRequestBody(body, (data[0] & 1) != 0, 1 << 20, MaxRelayStatusValues, share);
    if (!document.Get()) {
      if (size != 1) FuzzFailure("a body of bytes read as no value");
      return 0;
    }
    ReadRelayStatusJSON(document, entries);
  } catch (const DebuggableException&) {
    if (budget.InUse() != 0) FuzzFailure("a refused body kept part of the budget");
    return 0;
  }
  if (budget.InUse() != 0) FuzzFailure("a read body kept part of the budget");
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

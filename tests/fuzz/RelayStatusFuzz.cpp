// Relay status documents as child relays POST them, plain or deflated (the
// first input byte chooses), read as they arrive under a memory budget of
// their own, the way the "relay-status" road reads them (without a tree of
// values) and the way a tree of the document reads: both take and refuse
// alike, with the same kind of fault, and read the same statuses, also the
// ones before a fault of shape; a document that is read writes back to text
// that reads to the same map; and every read, refused or not, gives its
// budget back whole.
#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/json/JSONMemoryBudget.h"
#include "formats/json/JSONParser.h"
#include "formats/json/JSONValue.h"
#include "forwarding/reports/RelayStatus.h"
#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "settings/ConstDataReader.h"

namespace {

// How a read ended: "" read, "empty" no value or null, else the fault.
// A fault of the text (no JSON, too large) is told apart from one of
// shape, whose entries read so far are compared too.
struct Outcome {
  std::string fault;
  bool textFault = false;
  bool budgetSpent = false;
  RelayStatusEntries entries;
};

std::string Fault() {
  try {
    throw;
  } catch (const RelayStatusBodyTooLarge&) {
    return "too large";
  } catch (const JSONMemoryBudgetSpent&) {
    return "budget";
  } catch (const InvalidJSON&) {
    return "not JSON";
  } catch (const NoJSONValue&) {
    return "no value";
  } catch (const DataOverflow&) {
    return "overflow";
  } catch (const JSONValueFieldTypeMismatch& e) {
    return "field " + std::string(AsStringView(e.ExpectedType())) + " " + std::string(AsStringView(e.Key()));
  } catch (const JSONTypeMismatch& e) {
    return "type " + std::string(AsStringView(e.ExpectedType()));
  } catch (const NoSuchJSONValue& e) {
    return "missing " + std::string(AsStringView(e.Key()));
  } catch (const NumeralTooLarge&) {
    return "range";
  } catch (const DebuggableException&) {
    return "other";  // the inflater's
  }
}

template <class Read>
Outcome ReadWith(const std::uint8_t* data, std::size_t size, Read read) {
  Outcome outcome;
  JSONMemoryBudget budget(16u << 20);
  try {
    JSONBudgetShare share(budget);
    ConstDataReader body(data + 1, data + size);
    if (!read(body, (data[0] & 1) != 0, share, outcome.entries)) outcome.fault = "empty";
  } catch (const DebuggableException&) {
    outcome.fault = Fault();
    outcome.budgetSpent = outcome.fault == "budget";
    outcome.textFault = outcome.fault == "too large" || outcome.fault == "not JSON" || outcome.fault == "no value" ||
                        outcome.fault == "overflow" || outcome.fault == "other";
  }
  if (budget.InUse() != 0) FuzzFailure("a read kept part of its budget");
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Outcome streamed = ReadWith(data, size, [](DataReader& body, bool deflated, JSONBudgetShare& share,
                                                   RelayStatusEntries& entries) {
    return ReadRelayStatusBody(body, deflated, 1 << 20, MaxRelayStatusValues, share, entries);
  });
  const Outcome tree = ReadWith(data, size, [](DataReader& body, bool deflated, JSONBudgetShare& share,
                                               RelayStatusEntries& entries) {
    const SharingPtr<JSONValue> document = ReadJSONRequestBody(body, deflated, 1 << 20, MaxRelayStatusValues, share);
    if (!document.Get() || document->IsNull()) return false;
    ReadRelayStatusJSON(document, entries);
    return true;
  });
  // The tree costs far more of a budget: past it, there is nothing to
  // compare.
  if (streamed.budgetSpent || tree.budgetSpent) return 0;
  if (streamed.fault != tree.fault) FuzzFailure("the two readings end differently");
  if (!streamed.textFault && streamed.entries != tree.entries) FuzzFailure("the two readings read differently");
  if (!streamed.fault.empty()) return 0;

  std::string text;
  try {
    text = WriteRelayStatusJSON(streamed.entries);
  } catch (const DebuggableException&) {
    return 0;  // a computer ID of 2^63 or more cannot be written
  }
  RelayStatusEntries again;
  try {
    ReadRelayStatusJSON(ParseJSON(MakeRef(text)), again);
  } catch (const DebuggableException&) {
    FuzzFailure("a written document does not read back");
  }
  if (again != streamed.entries) FuzzFailure("a written document reads back differently");
  return 0;
}

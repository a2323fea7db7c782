// JSON documents as they arrive from peers: whole through ParseJSON, then
// pushed into a JSONParser in small pieces and through a DataReader that
// hands out a few bytes at a time. Every way must give the same events, and
// the same acceptance or refusal. A refusal is any of the code's own
// exceptions (InvalidJSON, DataOverflow for an over-long number, ...); anything
// else escaping is a fault. A document accepted with n values is accepted
// under a value limit of n and refused, as too many values, under n - 1; the
// same holds for the bytes its tree takes from a memory budget.
#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/json/JSONMemoryBudget.h"
#include "formats/json/JSONParser.h"
#include "formats/json/JSONValue.h"
#include "fuzz/support/FuzzSupport.h"
#include "support/MemoryStreams.h"

namespace {

// Writes every event as text, string pieces joined, so two event sequences
// compare as two strings.
class EventRecorder : public JSONReceiver {
 public:
  std::string events;
  std::uint64_t values = 0;

  void Begin() override { events += 'B'; }
  void End() override { events += 'E'; }
  void BeginObject() override {
    events += '{';
    ++values;
  }
  void EndObject() override { events += '}'; }
  void BeginArray() override {
    events += '[';
    ++values;
  }
  void EndArray() override { events += ']'; }
  void BeginKey() override { events += "k\""; }
  void EndKey() override { events += "\"k"; }
  void BeginString() override {
    events += "s\"";
    ++values;
  }
  void EndString() override { events += "\"s"; }
  void ReceiveText(UStringRef<UTF8> piece) override { events.append(AsStringView(piece)); }
  void ReceiveInteger(std::int64_t value) override {
    events += "i" + std::to_string(value) + ";";
    ++values;
  }
  void ReceiveUnsignedInteger(std::uint64_t value) override {
    events += "u" + std::to_string(value) + ";";
    ++values;
  }
  void ReceiveFloat(long double value) override {
    ++values;
    events += 'f';
    const auto* bytes = reinterpret_cast<const char*>(&value);
    events.append(bytes, 10);  // the 80-bit value; the rest of a long double is padding
  }
  void ReceiveBool(bool value) override {
    events += value ? 't' : 'F';
    ++values;
  }
  void ReceiveNull() override {
    events += 'n';
    ++values;
  }
};

struct Outcome {
  bool accepted = false;
  bool tooManyValues = false;
  std::string events;
  std::uint64_t values = 0;
};

template <class Feed>
Outcome Run(Feed&& feed, std::uint64_t valueLimit = kMaxJSONValues) {
  EventRecorder recorder;
  JSONParser parser;
  parser.SetReceiver(recorder);
  parser.SetValueLimit(valueLimit);
  Outcome outcome;
  try {
    parser.Begin();
    feed(parser);
    parser.End();
    outcome.accepted = true;
  } catch (const JSONTooManyValues&) {
    outcome.tooManyValues = true;
  } catch (const DebuggableException&) {
  }
  outcome.events = std::move(recorder.events);
  outcome.values = recorder.values;
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Outcome whole = Run([&](JSONParser& p) { p.ReceiveText(data, data + size); });
  const Outcome pieces = Run([&](JSONParser& p) {
    FeedInPieces(data, size, [&](const std::uint8_t* b, const std::uint8_t* e) { p.ReceiveText(b, e); });
  });
  if (whole.accepted != pieces.accepted) FuzzFailure("split feeding changes acceptance");
  if (whole.accepted && whole.events != pieces.events) FuzzFailure("split feeding changes the events");
  if (whole.accepted) {
    const auto all = [&](JSONParser& p) { p.ReceiveText(data, data + size); };
    if (!Run(all, whole.values).accepted) FuzzFailure("a document of n values is refused under a limit of n");
    const Outcome under = Run(all, whole.values - 1);
    if (!under.tooManyValues || under.values != whole.values - 1)
      FuzzFailure("a document of n values passes a limit of n - 1, or the receiver hears of value n");
  }

  // The tree the relay works with, built from the bytes and from a reader.
  SharingPtr<JSONValue> value;
  try {
    value = ParseJSON(data, data + size);
  } catch (const DebuggableException&) {
  }
  if (value && !whole.accepted) FuzzFailure("ParseJSON accepts what the parser refuses");
  if (value) (void)CloneJSONValue(value);
  try {
    testsupport::MemoryReader reader(std::string(reinterpret_cast<const char*>(data), size), 7);
    SharingPtr<JSONValue> read = ParseJSON(reader);
    if (!whole.accepted) FuzzFailure("ParseJSON(reader) accepts what the parser refuses");
  } catch (const DebuggableException&) {
  }

  // Under a memory budget: a document takes the same bytes each time, is
  // read under a budget of exactly the most it holds at once (a growing
  // text holds two blocks for a moment) and refused under one byte less,
  // and every share gives back all it took.
  if (whole.accepted) {
    JSONMemoryBudget unlimited(~std::uint64_t{0});
    std::uint64_t needs = 0;
    {
      JSONBudgetShare share(unlimited);
      (void)ParseJSON(data, data + size, kMaxJSONValues, share);
      needs = share.Peak();
    }
    if (needs == 0 || unlimited.InUse() != 0) FuzzFailure("a tree took nothing, or kept what it took");
    JSONMemoryBudget exact(needs);
    try {
      JSONBudgetShare share(exact);
      (void)ParseJSON(data, data + size, kMaxJSONValues, share);
    } catch (const JSONMemoryBudgetSpent&) {
      FuzzFailure("a document is refused by a budget of what it takes");
    }
    JSONMemoryBudget under(needs - 1);
    bool spent = false;
    try {
      JSONBudgetShare share(under);
      (void)ParseJSON(data, data + size, kMaxJSONValues, share);
    } catch (const JSONMemoryBudgetSpent&) {
      spent = true;
    }
    if (!spent || under.InUse() != 0) FuzzFailure("a document passes a budget below what it takes, or keeps it");
  }
  return 0;
}

// The frames a parent relay pushes down a persistent connection: however
// the bytes are cut into reads, the reader finds the same messages as from
// one piece; no message holds more bytes than arrived; the messages framed
// again read back the same; a notification's content either reads or
// raises.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "notifications/persistent/PersistentRelayFrames.h"

namespace {

// The messages of `bytes` read in pieces of `step` bytes, and whether the
// reader refused them.
std::vector<PersistentRelayMessage> ReadInSteps(const std::uint8_t* bytes, std::size_t size, std::size_t step,
                                                bool& refused) {
  PersistentRelayFrameReader reader(1 << 16);
  std::vector<PersistentRelayMessage> out;
  refused = false;
  try {
    for (std::size_t at = 0; at < size; at += step) {
      reader.Append(bytes + at, std::min(step, size - at));
      while (auto message = reader.Next()) out.push_back(std::move(*message));
    }
  } catch (const PersistentRelayFrameError&) {
    refused = true;
    // Messages completed before the bad header stay readable.
    while (auto message = reader.Next()) out.push_back(std::move(*message));
  }
  return out;
}

bool Same(const std::vector<PersistentRelayMessage>& a, const std::vector<PersistentRelayMessage>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].kind != b[i].kind || a[i].content != b[i].content) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 13;
  ++data;
  --size;
  bool refusedWhole = false;
  bool refusedInSteps = false;
  const std::vector<PersistentRelayMessage> whole = ReadInSteps(data, size, size == 0 ? 1 : size, refusedWhole);
  const std::vector<PersistentRelayMessage> pieces = ReadInSteps(data, size, step, refusedInSteps);
  if (refusedWhole != refusedInSteps || !Same(whole, pieces)) FuzzFailure("the cut of the reads changed the messages");

  std::size_t content = 0;
  std::string again;
  for (const PersistentRelayMessage& message : whole) {
    content += message.content.size();
    again += SerializePersistentRelayMessage(message.kind, message.content);
    if (message.kind == PersistentRelayMessage::Notification) {
      try {
        (void)ParsePersistentRelayNotification(message.content, 1 << 20);
      } catch (const DebuggableException&) {
      }
    }
  }
  if (content + 8 * whole.size() > size) FuzzFailure("a message holds more bytes than arrived");
  bool refusedAgain = false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(again.data());
  if (!Same(ReadInSteps(bytes, again.size(), again.empty() ? 1 : again.size(), refusedAgain), whole) || refusedAgain)
    FuzzFailure("framed messages read back differently");
  return 0;
}

// Peer-sharing messages as a client posts them: the first byte picks the
// form (odd: site), the rest is the body. Whatever reads must write bytes
// that read back to a message writing the very same bytes, and a body that
// is refused must leave the payload not valid.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "peershare/messages/ByteRangeReader.h"
#include "peershare/messages/SkeinMessage.h"

namespace {

bool Read(const std::uint8_t* begin, const std::uint8_t* end, bool site, SkeinMessagePayload& payload) {
  ByteRangeReader reader(ByteRange(begin, end));
  try {
    DeserializeSkeinMessage(reader, payload, site);
    return true;
  } catch (const DebuggableException&) {
    if (payload.valid) FuzzFailure("a refused message is marked valid");
    return false;
  }
}

std::string Write(const SkeinMessagePayload& payload, bool site) {
  std::string out;
  StringReceiver receiver(&out);
  SerializeSkeinMessage(receiver, payload, site);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool site = (data[0] & 1) != 0;
  SkeinMessagePayload payload;
  if (!Read(data + 1, data + size, site, payload)) return 0;
  (void)FormatSkeinMessage(payload);
  const std::string written = Write(payload, site);
  SkeinMessagePayload again;
  const auto* w = reinterpret_cast<const std::uint8_t*>(written.data());
  if (!Read(w, w + written.size(), site, again)) FuzzFailure("a written message does not read back");
  if (Write(again, site) != written) FuzzFailure("a written message reads back differently");
  return 0;
}

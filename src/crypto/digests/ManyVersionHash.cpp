// ManyVersion::Hash lives here rather than with ManyVersion because the
// system's checksum belongs to the crypto library, which the foundation
// library must not depend on.
#include "crypto/digests/ChecksumReceiver.h"
#include "foundation/numbers/ManyVersion.h"

std::uint32_t ManyVersion::Hash(ManyVersionRange range) {
  const ManyVersionRange significant = SignificantComponents(range);
  if (significant.empty()) return 0;
  ChecksumReceiver crc;
  for (const std::uint32_t c : significant) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
                                   static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 24)};
    crc.ReceiveRange(bytes, bytes + 4);
  }
  return crc.Checksum();
}

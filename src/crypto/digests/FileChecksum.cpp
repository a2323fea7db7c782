// FileStats::Checksum lives here rather than in the platform library: the
// checksum it computes is the crypto library's, which builds on the platform.
#include "crypto/digests/ChecksumReceiver.h"
#include "platform/files/FileFeeding.h"
#include "platform/files/FileStats.h"

std::uint32_t FileStats::Checksum() const {
  ChecksumReceiver checksum;
  ReadFileInto(Location(), checksum);
  return checksum.Checksum();
}

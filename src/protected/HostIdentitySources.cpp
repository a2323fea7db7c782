#include "protected/HostIdentitySources.h"

#include <unistd.h>

#include <array>
#include <atomic>

#include "foundation/text/LocaleText.h"
#include "foundation/text/TextOperations.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileStats.h"
#include "platform/locations/Mounts.h"
#include "protected/IdentityFiles.h"

namespace {

class SystemHostIdentitySource : public HostIdentitySource {
 public:
  CopiedUString<UTF8> HostName() override {
    // Host names are at most 255 bytes; the buffer leaves room for a NUL the
    // call may not write when it truncates.
    std::array<char, 1024> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) return CopiedUString<UTF8>();
    return Local8BitToUTF8(MakeRef<Local8Bit>(std::string_view(name.data())));
  }
  std::string RootVolumeUUID() override {
    const MountEntry root = MountForPath(FileLocation(MakeRef("/")));
    if (!root.found) return std::string();
    return GetVolumeUUID(root);
  }
};

std::atomic<HostIdentitySource*> installedSource{nullptr};

}  // namespace

HostIdentitySource& GetHostIdentitySource() {
  static SystemHostIdentitySource system;
  HostIdentitySource* installed = installedSource.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : system;
}

void SetHostIdentitySource(HostIdentitySource* source) { installedSource.store(source, std::memory_order_release); }

CopiedUString<UTF8> FallbackVolumeIdentity() {
  // Kept out of the binary's plain strings: each character is a table byte
  // XORed with a rotating four-byte mask. The text is "7f3c2a91-5e04-4b8d-
  // 9c61-d2a0f85e3b17" and must never change.
  static constexpr std::array<std::uint8_t, 4> Mask = {0x5a, 0xc3, 0x19, 0x7e};
  static constexpr std::array<std::uint8_t, 36> Table = {
      '7' ^ 0x5a, 'f' ^ 0xc3, '3' ^ 0x19, 'c' ^ 0x7e, '2' ^ 0x5a, 'a' ^ 0xc3, '9' ^ 0x19, '1' ^ 0x7e, '-' ^ 0x5a,
      '5' ^ 0xc3, 'e' ^ 0x19, '0' ^ 0x7e, '4' ^ 0x5a, '-' ^ 0xc3, '4' ^ 0x19, 'b' ^ 0x7e, '8' ^ 0x5a, 'd' ^ 0xc3,
      '-' ^ 0x19, '9' ^ 0x7e, 'c' ^ 0x5a, '6' ^ 0xc3, '1' ^ 0x19, '-' ^ 0x7e, 'd' ^ 0x5a, '2' ^ 0xc3, 'a' ^ 0x19,
      '0' ^ 0x7e, 'f' ^ 0x5a, '8' ^ 0xc3, '5' ^ 0x19, 'e' ^ 0x7e, '3' ^ 0x5a, 'b' ^ 0xc3, '1' ^ 0x19, '7' ^ 0x7e};
  std::array<std::uint8_t, 36> text{};
  for (std::size_t i = 0; i < Table.size(); ++i) text[i] = Table[i] ^ Mask[i % Mask.size()];
  return CopiedUString<UTF8>(text.data(), text.data() + text.size());
}

CopiedUString<UTF8> RootVolumeIdentity() {
  try {
    const std::string uuid = GetHostIdentitySource().RootVolumeUUID();
    if (!uuid.empty()) {
      const CopiedUString<UTF8> text = Local8BitToUTF8(MakeRef<Local8Bit>(std::string_view(uuid)));
      const UStringRef<UTF8> trimmed = TrimWhitespace(text.Ref());
      if (!trimmed.IsEmpty()) return CopiedUString<UTF8>(trimmed);
    }
  } catch (...) {
    // A volume that cannot be identified counts as one without identity.
  }
  return FallbackVolumeIdentity();
}

const CopiedUString<UTF8>& RelayComponentName() {
  static const CopiedUString<UTF8> name(MakeRef("Relay"));
  return name;
}

CopiedUString<UTF8> RelayHostName() {
  CopiedUString<UTF8> name = GetHostIdentitySource().HostName();
  RecordHostComponent(name.Ref(), RelayComponentName().Ref());
  return name;
}

std::uint8_t ModificationTimeByte(const FileLocation& location) {
  FileStats stats;
  const std::int32_t error = FileStats::Query(stats, location);
  if (error != 0 && stats.Exists()) FileStats::RaiseFor(stats, error, false);
  if (!stats.Exists()) throw FileItemError(location, error);
  const std::int64_t seconds = stats.GetModificationTime() / 1000000;
  return static_cast<std::uint8_t>(static_cast<std::uint64_t>(seconds) & 0xFF);
}

void RestrictToOwnerRead(const FileLocation& location) {
  try {
    if (Exists(location)) SetFileMode(location, 0400);
  } catch (...) {
    // Tightening a mode is best effort: the caller goes on either way.
  }
}

#include "downloads/upstream/SettingsSectionReaders.h"

namespace SectionReaders {

namespace {

template <class T>
T InRange(bool found, T value, T minimum, T maximum, T fallback) {
  return found && minimum <= value && value <= maximum ? value : fallback;
}

}  // namespace

CopiedUString<UTF8> GetString(SubsectionStore& section, UStringRef<UTF8> name, UStringRef<UTF8> fallback) {
  bool found = false;
  CopiedUString<UTF8> value = section.GetString(name, found);
  return found ? value : CopiedUString<UTF8>(fallback);
}

std::uint32_t GetUInt32(SubsectionStore& section, UStringRef<UTF8> name, std::uint32_t fallback) {
  bool found = false;
  const std::uint32_t value = section.GetNumber(name, found);
  return found ? value : fallback;
}

std::uint32_t GetUInt32InRange(SubsectionStore& section, UStringRef<UTF8> name, std::uint32_t minimum,
                               std::uint32_t maximum, std::uint32_t fallback) {
  bool found = false;
  const std::uint32_t value = section.GetNumber(name, found);
  return InRange(found, value, minimum, maximum, fallback);
}

std::uint64_t GetUInt64(SubsectionStore& section, UStringRef<UTF8> name, std::uint64_t fallback,
                        std::int32_t /*flags: the unsigned read has none*/) {
  bool found = false;
  const std::uint64_t value = section.GetNumber64(name, found);
  return found ? value : fallback;
}

std::uint64_t GetUInt64InRange(SubsectionStore& section, UStringRef<UTF8> name, std::uint64_t minimum,
                               std::uint64_t maximum, std::uint64_t fallback, std::int32_t /*flags*/) {
  bool found = false;
  const std::uint64_t value = section.GetNumber64(name, found);
  return InRange(found, value, minimum, maximum, fallback);
}

std::int64_t GetInt64(SubsectionStore& section, UStringRef<UTF8> name, std::int64_t fallback, std::int32_t flags) {
  bool found = false;
  const std::int64_t value = section.GetSignedNumber64(name, found, flags);
  return found ? value : fallback;
}

std::int64_t GetInt64InRange(SubsectionStore& section, UStringRef<UTF8> name, std::int64_t minimum,
                             std::int64_t maximum, std::int64_t fallback, std::int32_t flags) {
  bool found = false;
  const std::int64_t value = section.GetSignedNumber64(name, found, flags);
  return InRange(found, value, minimum, maximum, fallback);
}

bool GetBool(SubsectionStore& section, UStringRef<UTF8> name, bool fallback) {
  bool found = false;
  const bool value = section.GetBool(name, found);
  return found ? value : fallback;
}

FileLocation GetLocation(SubsectionStore& section, UStringRef<UTF8> name, const FileLocation& fallback,
                         bool writeBack) {
  bool found = false;
  FileLocation value = section.GetLocation(name, found);
  if (found) return value;
  if (writeBack && !fallback.IsEmpty()) section.SetLocation(name, fallback);
  return fallback;
}

}  // namespace SectionReaders

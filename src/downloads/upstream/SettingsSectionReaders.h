#pragma once
// One typed read of a settings section turned into a value or a default.
// The range forms take the value only when it lies within [minimum,
// maximum]; anything else (missing, not a number of the kind, out of range)
// gives the default, and the stored value is left as it is.
//
//   using namespace SectionReaders;
//   std::uint32_t result = GetUInt32(section, MakeRef("ConnectivityTestResult"), 0);
//   FileLocation dir = GetLocation(section, MakeRef("Folder"), fallback, /*writeBack=*/true);
//
// Each call reads the section once; exceptions of the section pass through.
#include <cstdint>

#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"
#include "platform/locations/FileLocation.h"
#include "settings/SettingsSections.h"

namespace SectionReaders {

CopiedUString<UTF8> GetString(SubsectionStore& section, UStringRef<UTF8> name, UStringRef<UTF8> fallback);
std::uint32_t GetUInt32(SubsectionStore& section, UStringRef<UTF8> name, std::uint32_t fallback);
std::uint32_t GetUInt32InRange(SubsectionStore& section, UStringRef<UTF8> name, std::uint32_t minimum,
                               std::uint32_t maximum, std::uint32_t fallback);
// `flags` is handed to the section's read unchanged.
std::uint64_t GetUInt64(SubsectionStore& section, UStringRef<UTF8> name, std::uint64_t fallback, std::int32_t flags);
std::uint64_t GetUInt64InRange(SubsectionStore& section, UStringRef<UTF8> name, std::uint64_t minimum,
                               std::uint64_t maximum, std::uint64_t fallback, std::int32_t flags);
// With flags holding 2 an unsigned 64-bit numeral is read as a signed bit pattern.
std::int64_t GetInt64(SubsectionStore& section, UStringRef<UTF8> name, std::int64_t fallback, std::int32_t flags);
std::int64_t GetInt64InRange(SubsectionStore& section, UStringRef<UTF8> name, std::int64_t minimum,
                             std::int64_t maximum, std::int64_t fallback, std::int32_t flags);
bool GetBool(SubsectionStore& section, UStringRef<UTF8> name, bool fallback);
// A missing value with writeBack set and a non-empty fallback stores the
// fallback under the name first (its outcome not looked at).
FileLocation GetLocation(SubsectionStore& section, UStringRef<UTF8> name, const FileLocation& fallback,
                         bool writeBack);

}  // namespace SectionReaders

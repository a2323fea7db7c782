/*
 * Derives the difference-file URL and the parsed epoch from header fields already filled in, with
 * empty results when they offer none.
 */
#include "sites/filelists/FileListHeaders.h"

#include "foundation/text/UStringRef.h"

std::string FileListHeaders::GetDiffSiteURL(std::uint32_t heldVersion) const {
  if (DiffBaseURL.empty()) return {};
  if (heldVersion == 0 || Version == 0 || heldVersion >= Version) return {};
  const std::uint32_t distance = Version - heldVersion;
  // Version 12 with 9 held gives distance 3 and tests DiffList[2].
  if (DiffList.size() < distance || DiffList[distance - 1] != '1') return {};
  return DiffBaseURL + std::to_string(heldVersion);
}

std::optional<DateTime> FileListHeaders::GetActionSiteEpoch() {
  if (epoch_) return epoch_;
  if (ActionSiteEpochText.empty()) return std::nullopt;
  epoch_ = DateTime::Parse(MakeRef(ActionSiteEpochText));
  return epoch_;
}

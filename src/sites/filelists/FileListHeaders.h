#pragma once
// The headers at the top of a site file list, describing the site version it
// lists, and the values derived from them: the URL of the difference file
// that brings a holder of an older version to this one, and the parsed
// action-site epoch.
//
//   FileListHeaders headers;   // filled by the file-list header reader
//   headers.GetDiffSiteURL(9); // "<diff base URL>9" when the list says so
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/DateTime.h"
#include "foundation/numbers/ManyVersion.h"

struct FileListHeaders {
  std::uint32_t Version = 0;  // 0: none
  std::string FullSiteURL;
  std::uint64_t FullSiteSize = 0;
  std::string RelevantWhen;
  std::string DiffBaseURL;
  // '0' and '1' characters: the first says whether a difference from
  // Version - 1 exists, the second from Version - 2, and so on.
  std::string DiffList;
  std::uint64_t UniqueID = 0;
  ManyVersion SourceVersions;
  std::string ActionSiteEpochText;
  std::string DisplayName;
  std::uint64_t ArchiveSource = 0;
  std::string AppDir;
  std::map<std::string, std::string> KeptFileSets;

  // Back to the state of a new record (the header reader's Begin).
  void Reset() { *this = FileListHeaders(); }

  std::string_view GetFullSiteURL() const { return FullSiteURL; }
  // The difference base URL followed by `heldVersion` in decimal, or empty
  // when the list offers no difference from that version.
  std::string GetDiffSiteURL(std::uint32_t heldVersion) const;
  // The epoch, parsed once and kept; nullopt when there is no epoch text.
  // The date parser's exceptions pass.
  std::optional<DateTime> GetActionSiteEpoch();

 private:
  std::optional<DateTime> epoch_;
};

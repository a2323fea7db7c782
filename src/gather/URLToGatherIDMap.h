#pragma once
// URLToGatherIDMap: every gathered site URL gets a small, stable number, its
// gather site ID, which names the site's mirror directories and keys its
// gather state record. The pairs live in "vxemapfile.xml" in the mirror
// inbox, rewritten after every change; an older map file of length-prefixed
// records ("vxemapfile") is converted once and removed.
//
//   URLToGatherIDMap map(GetMirrorInboxFolder());
//   std::uint32_t id = map.GetOrCreateID(MakeRef("http://parent:52311/cgi-bin/site"));   // 0: no ID
//   CopiedUString<UTF8> url = map.GetURL(id);
//
// IDs are never reused while the map file stays readable: NextID only grows
// and is stored in the file. 0 is never handed out and means "no ID".
// Every public operation takes the map's lock; callers holding the gather
// state's lock may call in (gather state lock first), the map never calls out.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "encoding/DateTime.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"
#include "platform/locations/FileLocation.h"

VLT_DECLARE_EXCEPTION(NoSuchGatherSiteID, DebuggableException);
VLT_DECLARE_EXCEPTION(MalformedMapFile, DebuggableException);

// The URL as the map keys it: scheme, "//", user info, host, port, path, and
// the query only for the "veltro" scheme; fragments dropped, nothing
// re-encoded. Empty when the URL lacks a scheme, an authority or a path.
CopiedUString<UTF8> CanonicalGatherURL(UStringRef<UTF8> url);

// The URLs a URLToGatherIDMap held at one moment, as it keys them: for a
// caller that asks about many URLs at once (every site of a relay's status)
// without taking the map's lock for each, which a save of the map file holds
// while it writes. Immutable, so any thread may ask it.
//
//   std::shared_ptr<const GatherSiteURLs> known = map.KnownURLs();
//   const std::string* name = known->Find("http://parent/site#f");   // "http://parent/site", or null
class GatherSiteURLs {
 public:
  // The URL the map keys the site `url` names by, compared as the map
  // compares them (CanonicalGatherURL); null when the map held no such
  // site. Points into this object.
  const std::string* Find(std::string_view url) const;
  std::size_t Count() const { return urls_.size(); }

 private:
  friend class URLToGatherIDMap;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> urls_;
};

class URLToGatherIDMap {
 public:
  using Pairs = std::map<std::string, std::uint32_t>;

  // Loads the map file (or converts the legacy file). A failure to remove
  // the legacy file after its conversion propagates.
  explicit URLToGatherIDMap(const FileLocation& inboxDirectory);
  URLToGatherIDMap(const URLToGatherIDMap&) = delete;
  URLToGatherIDMap& operator=(const URLToGatherIDMap&) = delete;

  // 0 when the canonical URL is empty or unknown.
  std::uint32_t GetID(UStringRef<UTF8> url);
  // 0 when the canonical URL is empty or a new pair could not be saved (the
  // pair then stays in memory, so the next call returns its ID).
  std::uint32_t GetOrCreateID(UStringRef<UTF8> url);
  // The URL is used as given; the removed ID, or 0 (unknown, or the save failed).
  std::uint32_t RemoveCanonical(UStringRef<UTF8> canonicalURL);
  std::uint32_t Remove(UStringRef<UTF8> url);
  Pairs GetAll();
  std::size_t Count();
  // Every URL the map holds now. Made anew only when a pair came or went
  // since the last one was made (one copy of the URLs, under the lock), so
  // asking again costs nothing while the map stays as it is; a pair added a
  // moment ago is in the answer.
  std::shared_ptr<const GatherSiteURLs> KnownURLs();
  // NoSuchGatherSiteID when no pair has the ID.
  CopiedUString<UTF8> GetURL(std::uint32_t id);
  // "No URL for provided ID." when no pair has the ID.
  CopiedUString<UTF8> GetURLText(std::uint32_t id);

  // True at most once in any 24 hours per URL, until the entry is cleared.
  bool ShouldReportMissingSiteID(UStringRef<UTF8> url);
  void ClearMissingSiteIDReport(UStringRef<UTF8> url);
  bool ShouldReportParentVersionError(UStringRef<UTF8> url);
  void ClearParentVersionErrorReport(UStringRef<UTF8> url);

  void Load();
  // False on any failure; the previous file then stays as it was.
  bool Save();

  std::uint32_t NextID();
  const FileLocation& MapFile() const { return mapFile_; }
  const FileLocation& LegacyMapFile() const { return legacyMapFile_; }

 private:
  // Report-table keys: equivalent URLs are one key, others ordered by bytes.
  struct ReportOrder {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  using ReportTimes = std::map<std::string, DateTime, ReportOrder>;

  void LoadMapFile();
  void ImportLegacyMapFile();
  bool ShouldReport(ReportTimes& times, UStringRef<UTF8> url);

  std::recursive_mutex mutex_;
  Pairs pairs_;
  // What KnownURLs gave last, and whether pairs_ changed since.
  std::shared_ptr<const GatherSiteURLs> known_;
  bool knownStale_ = true;
  std::uint32_t nextID_ = 1;
  FileLocation mapFile_;
  FileLocation legacyMapFile_;
  ReportTimes missingIDReports_;
  ReportTimes parentVersionReports_;
};

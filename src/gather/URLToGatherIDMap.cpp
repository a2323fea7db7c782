/*
 * Keeps the two-way relation between site URLs and their numeric IDs in memory and writes it to an
 * XML file after each change. Lookups first bring a URL to canonical form, then search pairs_
 * under one recursive mutex, which lets a method that holds it call Save or another locking
 * method. Load fills the map at construction, from the XML file or, if that fails, from the legacy
 * binary file. Changes to pairs_ also set knownStale_, so that KnownURLs builds a fresh snapshot
 * on its next call. Two separate tables limit how often a problem with a URL is reported.
 */
#include "gather/URLToGatherIDMap.h"

#include <cstring>
#include <vector>

#include "crypto/setup/CurrentTime.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/streams/ByteStreams.h"
#include "formats/url/URLInfo.h"
#include "gather/GatherFiles.h"
#include "platform/files/FileFeeding.h"
#include "platform/files/FileOperations.h"

namespace {

constexpr std::int64_t ReportQuietPeriod = 86'399'999'999;  // µs: at most one report a day
constexpr std::uint32_t LegacyEndOfList = 8;
constexpr std::uint32_t LegacyMaximumRecord = 1024;

std::string Bytes(UStringRef<UTF8> text) { return std::string(AsStringView(text)); }

// A URL the map can key: scheme, authority and path present.
bool NamesASite(const URLInfo& info) { return info.HasScheme() && info.HasAuthority() && info.HasPath(); }

// Assembled byte by byte, so neither the machine's byte order nor the alignment of p matters; four
// bytes must be readable. Bytes 2C 01 00 00 give 300.
std::uint32_t LittleEndian32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

CopiedUString<UTF8> CanonicalGatherURL(UStringRef<UTF8> url) {
  try {
    const URLInfo info(url);
    if (!NamesASite(info)) return CopiedUString<UTF8>();
    std::string text = Bytes(info.Scheme());
    text += "://";
    if (info.HasUserInfo()) {
      text += AsStringView(info.UserInfo());
      text += '@';
    }
    text += AsStringView(info.Host());
    if (info.HasPort()) {
      text += ':';
      text += std::to_string(info.Port());
    }
    text += AsStringView(info.Path());
    if (info.HasQuery() && info.Scheme() == MakeRef("veltro")) {
      text += '?';
      text += AsStringView(info.Query());
    }
    return CopiedUString<UTF8>(MakeRef(text));
  } catch (const std::exception&) {
    // A component that cannot be read (a port beyond 32 bits) names no site.
    return CopiedUString<UTF8>();
  }
}

const std::string* GatherSiteURLs::Find(std::string_view url) const {
  // A relay below names each site as its own map keys it, which is this
  // map's form too: the text itself is looked up first, and only another
  // spelling is brought to the canonical form.
  if (const auto found = urls_.find(url); found != urls_.end()) return &*found;
  const CopiedUString<UTF8> canonical = CanonicalGatherURL(MakeRef(url));
  if (canonical.IsEmpty()) return nullptr;
  const auto found = urls_.find(AsStringView(canonical.Ref()));
  return found == urls_.end() ? nullptr : &*found;
}

bool URLToGatherIDMap::ReportOrder::operator()(const std::string& a, const std::string& b) const {
  if (URLInfo::Equals(MakeRef(a), MakeRef(b))) return false;
  return a < b;
}

URLToGatherIDMap::URLToGatherIDMap(const FileLocation& inboxDirectory)
    : mapFile_(FileLocation::Child(inboxDirectory, MakeRef("vxemapfile.xml"))),
      legacyMapFile_(FileLocation::Child(inboxDirectory, MakeRef("vxemapfile"))) {
  Load();
}

std::uint32_t URLToGatherIDMap::GetID(UStringRef<UTF8> url) {
  const CopiedUString<UTF8> canonical = CanonicalGatherURL(url);
  if (canonical.IsEmpty()) return 0;
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  const auto found = pairs_.find(Bytes(canonical.Ref()));
  return found == pairs_.end() ? 0 : found->second;
}

std::uint32_t URLToGatherIDMap::GetOrCreateID(UStringRef<UTF8> url) {
  const CopiedUString<UTF8> canonical = CanonicalGatherURL(url);
  if (canonical.IsEmpty()) return 0;
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  const std::string key = Bytes(canonical.Ref());
  if (const auto found = pairs_.find(key); found != pairs_.end()) return found->second;
  // The counter moves on before Save, so the file stores a NextID already past the new ID: with
  // nextID_ at 5 the pair gets 5 and the file says 6.
  const std::uint32_t id = nextID_++;
  pairs_.emplace(key, id);
  knownStale_ = true;
  // After a failed save the pair stays in pairs_, and since Save writes the whole map, the next
  // successful save for any URL stores it too.
  return Save() ? id : 0;
}

std::uint32_t URLToGatherIDMap::RemoveCanonical(UStringRef<UTF8> canonicalURL) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  const auto found = pairs_.find(Bytes(canonicalURL));
  if (found == pairs_.end()) return 0;
  const std::uint32_t id = found->second;
  pairs_.erase(found);
  // Marked before saving, because pairs_ has changed whether or not the file could be written.
  knownStale_ = true;
  return Save() ? id : 0;
}

std::uint32_t URLToGatherIDMap::Remove(UStringRef<UTF8> url) {
  const CopiedUString<UTF8> canonical = CanonicalGatherURL(url);
  if (canonical.IsEmpty()) return 0;
  return RemoveCanonical(canonical.Ref());
}

std::size_t URLToGatherIDMap::Count() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return pairs_.size();
}

URLToGatherIDMap::Pairs URLToGatherIDMap::GetAll() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return pairs_;
}

std::shared_ptr<const GatherSiteURLs> URLToGatherIDMap::KnownURLs() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (knownStale_ || !known_) {
    // A new object is filled instead of changing the old one, so callers still holding an earlier
    // snapshot can read it without the lock, and pointers they got from Find stay valid.
    auto known = std::make_shared<GatherSiteURLs>();
    known->urls_.reserve(pairs_.size());
    for (const auto& [url, id] : pairs_) known->urls_.insert(url);
    known_ = std::move(known);
    knownStale_ = false;
  }
  return known_;
}

CopiedUString<UTF8> URLToGatherIDMap::GetURL(std::uint32_t id) {
  // Searched on a copy, so the lock is not held across the walk.
  const Pairs all = GetAll();
  // The map is ordered by URL, so finding an ID means walking the pairs one by one.
  for (const auto& [url, pairID] : all) {
    if (pairID == id) return CopiedUString<UTF8>(MakeRef(url));
  }
  throw NoSuchGatherSiteID();
}

CopiedUString<UTF8> URLToGatherIDMap::GetURLText(std::uint32_t id) {
  try {
    return GetURL(id);
  } catch (const NoSuchGatherSiteID&) {
    return CopiedUString<UTF8>(MakeRef("No URL for provided ID."));
  }
}

// Checks and records in one step under the lock, so two threads cannot both get true for the same
// URL and moment.
bool URLToGatherIDMap::ShouldReport(ReportTimes& times, UStringRef<UTF8> url) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  const TimePoint now = CurrentLocalTimePoint();
  // The URL is used as given, without CanonicalGatherURL; ReportOrder decides which spellings
  // count as the same entry.
  const std::string key = Bytes(url);
  const auto found = times.find(key);
  if (found != times.end() && now - found->second.ToTimePoint() <= ReportQuietPeriod) return false;
  // Only a granted report updates the time; refused calls do not extend the quiet period. After a
  // report at hour 0, a call at hour 23 is refused and one at hour 24 is granted.
  times[key] = DateTime::FromTimePoint(now, 0, 0);
  return true;
}

bool URLToGatherIDMap::ShouldReportMissingSiteID(UStringRef<UTF8> url) { return ShouldReport(missingIDReports_, url); }
bool URLToGatherIDMap::ShouldReportParentVersionError(UStringRef<UTF8> url) {
  return ShouldReport(parentVersionReports_, url);
}
void URLToGatherIDMap::ClearMissingSiteIDReport(UStringRef<UTF8> url) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  missingIDReports_.erase(Bytes(url));
}
void URLToGatherIDMap::ClearParentVersionErrorReport(UStringRef<UTF8> url) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  parentVersionReports_.erase(Bytes(url));
}

std::uint32_t URLToGatherIDMap::NextID() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return nextID_;
}

// Writes the complete map, not just the change. Callers already hold the lock, which the recursive
// mutex allows, and they turn false into the ID 0.
bool URLToGatherIDMap::Save() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  try {
    ReplaceXMLFile(mapFile_, [this](XMLWriterPL& writer) {
      XMLWriterPL::AttributeList root;
      root.Append({CopiedUString<UTF8>(MakeRef("NextID")), CopiedUString<UTF8>(MakeRef(std::to_string(nextID_)))});
      writer.WriteDeclaration(MakeRef("URLtoID"), root, nullptr);
      for (const auto& [url, id] : pairs_) {
        XMLWriterPL::AttributeList attributes;
        attributes.Append({CopiedUString<UTF8>(MakeRef("ID")), CopiedUString<UTF8>(MakeRef(std::to_string(id)))});
        writer.StartElement(MakeRef("UrlToIdPair"), attributes);
        writer.WriteText(MakeRef(url));
        writer.EndElement();
      }
      writer.Finish();
    });
    return true;
  } catch (...) {
    return false;
  }
}

// Replaces the pairs in memory with those on disk. Any failure to read the XML file, a missing one
// included, leads to the legacy import, which always sets nextID_ and saves a new file.
void URLToGatherIDMap::Load() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  knownStale_ = true;
  pairs_.clear();
  try {
    LoadMapFile();
  } catch (...) {
    pairs_.clear();
    ImportLegacyMapFile();
  }
}

void URLToGatherIDMap::LoadMapFile() {
  XMLTreeParserPL parser;
  ParseXMLFile(mapFile_, parser);
  if (parser.HasOpenElements() || parser.Root() == nullptr) throw MalformedMapFile();
  XMLElementPL& root = *parser.Root();
  // An element without any attribute cannot say its number: the file is not one of ours.
  if (root.Attributes().empty()) throw MalformedMapFile();
  // Values are taken from the first attribute whatever its name, so Save must keep writing NextID
  // and ID as the first attribute of their elements.
  const std::uint32_t next = NumeralToUInt32(root.Attributes().front().value.Ref());
  Pairs loaded;
  for (XMLElementPL& child : root.ChildElements()) {
    if (child.Attributes().empty()) throw MalformedMapFile();
    const std::uint32_t id = NumeralToUInt32(child.Attributes().front().value.Ref());
    const std::string url = Bytes(child.Text());
    // Two entries for one URL would leave its ID ambiguous, so the whole file is refused, whereas
    // an entry that names no site is merely skipped below.
    if (loaded.count(url) != 0) throw MalformedMapFile();
    if (!NamesASite(URLInfo(MakeRef(url)))) continue;
    loaded.emplace(url, id);
  }
  // Members are assigned only after every entry has been read, so an exception on the way leaves
  // nextID_ as it was.
  nextID_ = next;
  pairs_ = std::move(loaded);
}

// Each record is a 4-byte length that counts itself, a 4-byte ID and then the URL, all numbers
// little-endian. A length of 30 thus means 22 bytes of URL, and the next record starts 30 bytes
// on.
void URLToGatherIDMap::ImportLegacyMapFile() {
  std::uint32_t highest = 0;
  try {
    std::string bytes;
    StringReceiver sink(&bytes);
    ReadFileInto(legacyMapFile_, sink);
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p != end) {
      if (end - p < 4) throw MalformedMapFile();
      const std::uint32_t length = LittleEndian32(p);
      // A length of 8 would be a record with no URL, so it serves as the end mark; real records
      // start at 9. The data may also simply end after a complete record.
      if (length == LegacyEndOfList) break;
      if (length < LegacyEndOfList || length > LegacyMaximumRecord) throw MalformedMapFile();
      if (end - p < 8) throw MalformedMapFile();
      const std::uint32_t id = LittleEndian32(p + 4);
      // Counted before the URL is checked, so the IDs of skipped entries are not handed out again
      // either.
      if (id > highest) highest = id;
      if (static_cast<std::uint64_t>(end - p) < length) throw MalformedMapFile();
      const std::string url(reinterpret_cast<const char*>(p + 8), length - 8);
      if (pairs_.count(url) != 0) throw MalformedMapFile();
      // The same entries the map file keeps when it is read: a text that
      // names no site would be converted and then lost on the next start.
      bool namesASite = false;
      try {
        namesASite = NamesASite(URLInfo(MakeRef(url)));
      } catch (...) {
      }
      if (namesASite) pairs_.emplace(url, id);
      p += length;
    }
  } catch (...) {
    pairs_.clear();
  }
  // The highest ID seen survives even when a broken record has cleared the pairs: after IDs 3 and
  // 7 the next is 8. With nothing read it is 1, which keeps 0 free for "no ID".
  nextID_ = highest + 1;
  // The legacy file goes only once its content is in the new file; if the save fails it stays and
  // can be converted at the next load.
  if (Save()) ForceNonexistence(legacyMapFile_);
}

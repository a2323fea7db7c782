/*
 * Keeps a record for each site ID of what was gathered, what is pending and what the parent is
 * expected to hold, and carries these records across restarts in an XML file. The constructor
 * loads that file, and the destructor writes it once more. One mutex guards the records, the
 * request queue and the epoch. The lookups grouped as being under the caller's lock expect it to
 * be held; the others take it and then call those, so one locking method must not call another. A
 * URL leads to an ID through the URL map, and the ID to a record.
 */
#include "gather/GatherState.h"

#include <cctype>
#include <limits>

#include "crypto/digests/HashAlgorithms.h"
#include "crypto/digests/HashValue.h"
#include "crypto/setup/CurrentTime.h"
#include "foundation/errors/LogSeam.h"
#include "formats/xml/XMLElementTree.h"
#include "formats/xml/XMLWriter.h"
#include "gather/BuiltInAuthorities.h"
#include "gather/GatherFiles.h"
#include "gather/GatherOptions.h"
#include "gather/MirrorLayout.h"
#include "gather/URLToGatherIDMap.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileStats.h"
#include "sites/filelists/SitePaths.h"
#include "sites/masthead/CurrentMasthead.h"

namespace {

// Added when a record is read, not when it is written. The record is GatherError from then on and
// is saved as such, so restarts do not add the text again.
constexpr const char* PendingSuffix = " (Relay/RootServer shutdown while in GatherPending state.)";
constexpr const char* UnrecognisedSuffix = " (Unrecognized gather state treated as GatherError.)";

CopiedUString<UTF8> Copied(std::string_view text) { return CopiedUString<UTF8>(MakeRef(text)); }

std::string StateFromSuffix(const IPAddress* requester) {
  if (requester == nullptr) return std::string();
  return " - from " + std::string(requester->ToText().View());
}

Pair<CopiedUString<UTF8>, CopiedUString<UTF8>> Attribute(const char* name, std::string_view value) {
  return {Copied(name), Copied(value)};
}

}  // namespace

// ---- ExpectedVersion --------------------------------------------------------------

std::uint32_t ExpectedVersion::Value() const {
  // Callers test IsSet first. The number alone does not say whether it is an integral version or a
  // CRC.
  if (!isSet_) throw InvalidVersionORCRCUsed();
  return value_;
}

// For log lines, such as "(CRC: 17)" or "(Integral: 17)".
std::string ExpectedVersion::ToText() const {
  if (!isSet_) return "(no expected version)";
  return std::string("(") + (isCRC_ ? "CRC" : "Integral") + ": " + std::to_string(value_) + ")";
}

// Unset sorts before set, integral before CRC, and then the number decides: Integral 9 comes
// before CRC 2. Two unset versions are equivalent whatever value they carry, which keeps this
// order in step with the equality below.
bool operator<(const ExpectedVersion& a, const ExpectedVersion& b) {
  if (a.isSet_ != b.isSet_) return !a.isSet_;
  if (!a.isSet_) return false;
  if (a.isCRC_ != b.isCRC_) return !a.isCRC_;
  return a.value_ < b.value_;
}

// The kind counts as well as the number, so Integral 5 and CRC 5 are different versions to the
// queue's search for duplicates.
bool operator==(const ExpectedVersion& a, const ExpectedVersion& b) {
  if (a.isSet_ != b.isSet_) return false;
  return !a.isSet_ || (a.isCRC_ == b.isCRC_ && a.value_ == b.value_);
}

// ---- SiteStatus ----------------------------------------------------------------------

void SiteStatus::AddPendingRequest(const SiteGatherParams& request) {
  // The entry stays until MarkSameVersion, Commit or SetError is called with the same expected
  // version; until then the site shows as pending.
  pendingVersions.insert(request.expectedVersion);
  status = GatherPending;
  lastRequest = request;
}

// Restarts the period that IsUpstreamCheckDue measures, although nothing new was stored.
void SiteStatus::MarkSameVersion(const ExpectedVersion& version) {
  ErasePending(version);
  status = GatherComplete;
  lastGatherTime = CurrentLocalTimePoint();
}

// Replaces all that describes the held version in one go, so location, version, ManyVersion and
// hash belong together; callers hold the state's lock so that no reader sees half of it.
void SiteStatus::Commit(std::uint32_t version, const ManyVersion& manyVersion, const ExpectedVersion& expected,
                        const FileLocation& location) {
  ErasePending(expected);
  committedLocation = location;
  committedVersion = version;
  committedManyVersionHash = ManyVersion::Hash(manyVersion.Components());
  committedManyVersion = manyVersion;
  // The parent is now expected to hold what was just fetched. The hash has to be computed above
  // before it is copied here. The check times stay as they are, so the polling of the parent keeps
  // its rhythm.
  expectedParentVersion = version;
  expectedParentVersionCRC = committedManyVersionHash;
  lastGatherTime = CurrentLocalTimePoint();
  errorMessage = CopiedUString<UTF8>();
  status = GatherComplete;
}

// The committed fields are untouched, so a site gathered earlier keeps its version and location
// after a failed gather.
void SiteStatus::SetError(UStringRef<UTF8> message, const ExpectedVersion& expected) {
  ErasePending(expected);
  errorMessage = CopiedUString<UTF8>(message);
  status = GatherError;
}

// The check time moves along with the value. A version announced by the parent thus also puts off
// the next question in GetExpectedVersionOfParent.
void SiteStatus::SetExpectedParentVersion(std::uint32_t value) {
  expectedParentVersion = value;
  parentVersionCheckTime = CurrentLocalTimePoint();
}

void SiteStatus::SetExpectedParentVersionCRC(std::uint32_t value) {
  expectedParentVersionCRC = value;
  parentVersionCRCCheckTime = CurrentLocalTimePoint();
}

// A pending version outweighs the stored status. With two versions pending and the first one
// failing, status is GatherError but the answer remains GatherPending until the second has its
// outcome. The cast gives both branches the same type.
std::uint32_t SiteStatus::GetEffectiveStatus() const {
  return pendingVersions.empty() ? status : static_cast<std::uint32_t>(GatherPending);
}

// Works on the effective status, so the stored error text is not shown while another gather is
// pending. For a pending or failed site the gather time is the moment of the report; just a
// complete one shows its real time.
SiteGatherStatus SiteStatus::GetStatusReport() const {
  SiteGatherStatus report;
  report.committedVersion = committedVersion;
  switch (GetEffectiveStatus()) {
    case GatherPending:
      report.code = 2;
      report.message = Copied("Gather in progress.");
      report.lastGatherTime = CurrentLocalTimePoint();
      report.lastRequestedTime = lastRequestedTime;
      break;
    case GatherComplete:
      report.code = 4;
      report.message = Copied("Site available.");
      report.lastGatherTime = lastGatherTime;
      report.lastRequestedTime = lastRequestedTime;
      break;
    case GatherError:
      report.code = 18;
      report.message = errorMessage;
      report.lastGatherTime = CurrentLocalTimePoint();
      break;
    default:
      report.code = 18;
      report.message = Copied("Unknown error.");
      report.lastGatherTime = CurrentLocalTimePoint();
      break;
  }
  return report;
}

// ---- construction and the state file -------------------------------------------------

GatherState::GatherState(const FileLocation& inboxFolder, GatherOptionsManager& options, URLToGatherIDMap& urlMap,
                         std::size_t trackedRequesters)
    : options_(options), urlMap_(urlMap), trackedRequesters_(trackedRequesters) {
  // Read once here; a later change of the option does not reach IsUpstreamCheckDue.
  upstreamCheckPeriod_ = options_.GetUpstreamCheckPeriod();
  stateFile_ = FileLocation::Child(inboxFolder, MakeRef("GatherState.xml"));
  // No lock is needed, as no other thread can have the object yet.
  ReadStateFile(stateFile_, sites_, actionSiteEpoch_);
  // What the relay serves with now: a gathered masthead is compared with
  // this, so that only a change is carried to the server.
  const Masthead current = CurrentMasthead::Instance().GetMasthead();
  requireTLS13_ = current.Headers.RequireTLS13 != 0;
  tlsCipherList_ = CopiedUString<UTF8>(MakeRef(current.Headers.TLSCiphers));
  // If the current masthead already has such a signer, FollowActionSiteMasthead finds the flag set
  // and does not call the signer callbacks.
  sha384AuthoritySeen_ = HasBuiltInSigningAuthority(current, DigestNID::SHA384);
}

// The three values are copied under one lock, so they belong to the same moment.
GatherState::ActionSiteTLS GatherState::GetActionSiteTLS() {
  std::lock_guard<std::mutex> hold(mutex_);
  return ActionSiteTLS{requireTLS13_, tlsCipherList_, sha384AuthoritySeen_};
}

// Save turns exceptions into false, so none can leave the destructor. No lock is taken: other
// threads must have finished with the object.
GatherState::~GatherState() {
  if (!Save()) LogMessage(MakeRef("critical")) << "Unable to write GatherState to disk in GatherState destructor!";
}

// While other threads are running the caller holds mutex_, since Write walks sites_.
bool GatherState::Save() {
  try {
    Write();
    return true;
  } catch (...) {
    return false;
  }
}

void GatherState::Write() {
  // Writes the epoch and all records anew each time. The queue in requests_ is not stored, so
  // waiting requests end with the process.
  ReplaceXMLFile(stateFile_, [this](XMLWriterPL& writer) {
    XMLWriterPL::AttributeList root;
    root.Append(Attribute("ActionSiteEpoch", actionSiteEpoch_.ToText().View()));
    writer.WriteDeclaration(MakeRef("GatherStatus"), root, nullptr);
    for (const auto& [siteID, record] : sites_) WriteSiteStatus(record, writer, siteID);
    writer.Finish();
  });
}

void GatherState::WriteSiteStatus(const SiteStatus& record, XMLWriterPL& writer, std::uint32_t siteID) {
  // The effective status is stored, so a site with a version still pending is written as
  // GatherPending even if its last outcome was something else. ReadSiteStatus depends on this to
  // tell that a gather was cut off.
  const std::uint32_t effective = record.GetEffectiveStatus();
  const char* status = effective == GatherPending    ? "GatherPending"
                       : effective == GatherComplete ? "GatherComplete"
                                                     : "GatherError";
  XMLWriterPL::AttributeList attributes;
  attributes.Append(Attribute("SiteID", std::to_string(siteID)));
  attributes.Append(Attribute("CommittedLocation", AsStringView(record.committedLocation.ToText().Ref())));
  attributes.Append(Attribute("CommittedVersion", std::to_string(record.committedVersion)));
  attributes.Append(Attribute("CommittedManyVersion", FormatNumberList(record.committedManyVersion)));
  attributes.Append(Attribute("Status", status));
  // Must be written for each record: ReadSiteStatus throws without it, and that resets the whole
  // state.
  attributes.Append(
      Attribute("LastRequestedTime", DateTime::FromTimePoint(record.lastRequestedTime, 0, 0).ToText().View()));
  writer.StartElement(MakeRef("SiteStatus"), attributes);
  writer.WriteText(record.errorMessage.Ref());
  writer.EndElement();
}

// Returns the site ID, or 0 if the attribute is missing. The variable value is shared by all the
// searches, so each result has to be used before the next search.
std::uint32_t GatherState::ReadSiteStatus(const XMLElementPL& element, SiteStatus& record) {
  UStringRef<UTF8> value;
  const std::uint32_t siteID = FindAttributeExactly(element, "SiteID", value) ? NumeralOrZero(value) : 0;
  if (FindAttributeExactly(element, "CommittedLocation", value)) record.committedLocation = FileLocation(value);
  record.committedVersion = FindAttributeExactly(element, "CommittedVersion", value) ? NumeralOrZero(value) : 0;
  if (FindAttributeExactly(element, "CommittedManyVersion", value)) {
    record.committedManyVersion = ParseManyVersion(value);
  }
  // Not stored in the file but computed again, so it cannot disagree with the ManyVersion that was
  // read.
  record.committedManyVersionHash = ManyVersion::Hash(record.committedManyVersion.Components());
  // A missing time makes the file unusable, like one that does not parse.
  if (!FindAttributeExactly(element, "LastRequestedTime", value)) throw MalformedFile();
  record.lastRequestedTime = DateTime::Parse(value).ToTimePoint();
  // WriteSiteStatus writes no such attribute; for a file it wrote, the committed version is taken.
  record.expectedParentVersion = FindAttributeExactly(element, "ExpectedVersion", value)
                                     ? NumeralOrZero(value)
                                     : record.committedVersion;
  record.expectedParentVersionCRC = record.committedManyVersionHash;
  record.parentVersionCheckTime = std::numeric_limits<std::int64_t>::min();
  record.parentVersionCRCCheckTime = std::numeric_limits<std::int64_t>::min();

  const std::string text(AsStringView(element.Text()));
  const bool hasStatus = FindAttributeExactly(element, "Status", value);
  const std::string_view status = hasStatus ? AsStringView(value) : std::string_view();
  // Starts from the failed state, and just the exact text GatherComplete changes that. An old
  // message "x" with the status GatherPending comes back as "x" followed by the shutdown suffix.
  record.status = GatherError;
  if (hasStatus && status == "GatherComplete") {
    record.status = GatherComplete;
    record.errorMessage = CopiedUString<UTF8>();
  } else if (hasStatus && status == "GatherPending") {
    // A gather that was running when the relay stopped comes back as failed.
    record.errorMessage = Copied(text + PendingSuffix);
  } else if (hasStatus && status == "GatherError") {
    record.errorMessage = Copied(text);
  } else {
    record.errorMessage = Copied(text + UnrecognisedSuffix);
  }
  return siteID;
}

// All or nothing: one unreadable record discards the others too. A missing file is the normal
// first start and leaves both arguments as they came.
void GatherState::ReadStateFile(const FileLocation& file, Sites& sites, DateTime& epoch) {
  if (!Exists(file)) {
    if (IsLogCategoryEnabled(MakeRef("debug"))) {
      LogMessage(MakeRef("debug")) << "No GatherState XML file found.  Starting with no state.";
    }
    return;
  }
  try {
    XMLTreeParserPL parser;
    ParseXMLFile(file, parser);
    // Elements still open at the end mean that the file was cut short.
    if (parser.HasOpenElements() || parser.Root() == nullptr) throw MalformedFile();
    XMLElementPL& root = *parser.Root();
    const std::string_view rootName = AsStringView(root.Name());
    static constexpr std::string_view Expected = "GatherStatus";
    // Compares the root's name without regard to case. tolower is undefined for negative values
    // other than EOF, which a plain char may hold, hence the casts.
    bool nameMatches = rootName.size() == Expected.size();
    for (std::size_t i = 0; nameMatches && i < Expected.size(); ++i) {
      nameMatches = std::tolower(static_cast<unsigned char>(rootName[i])) ==
                    std::tolower(static_cast<unsigned char>(Expected[i]));
    }
    if (!nameMatches) throw MalformedFile();
    UStringRef<UTF8> value;
    epoch = FindAttributeExactly(root, "ActionSiteEpoch", value) ? DateTime::Parse(value) : DateTime();
    for (XMLElementPL& child : root.ChildElements()) {
      SiteStatus record;
      const std::uint32_t siteID = ReadSiteStatus(child, record);
      // Two records with one ID make the file malformed. Records without an ID are read as 0, so a
      // second one of those has the same effect.
      if (!sites.emplace(siteID, std::move(record)).second) throw MalformedFile();
    }
  } catch (...) {
    LogMessage(MakeRef("critical")) << "GatherState XML file corrupted.  Resetting all gather state.";
    // Records read before the error are already in the map and have to go, or the state would be
    // half loaded.
    sites.clear();
    epoch = DateTime();
  }
}

// ---- lookups under the caller's lock ---------------------------------------------------

std::uint32_t GatherState::GetSiteIDForURL(UStringRef<UTF8> url, const IPAddress* requester) {
  const std::uint32_t siteID = urlMap_.GetID(url);
  if (siteID != 0) {
    urlMap_.ClearMissingSiteIDReport(url);
    // Called for its exception alone: an ID without a record is treated as an unknown site.
    // Callers can therefore use sites_[siteID] afterwards without adding an empty record.
    GetSiteStatus(siteID, nullptr);
    return siteID;
  }
  if (IsLogCategoryEnabled(MakeRef("debug"))) {
    LogMessage(MakeRef("debug")) << "Unable to find site id for URL: " << url << StateFromSuffix(requester);
  }
  // The debug line above comes each time; the URL map decides whether this failure also deserves a
  // critical line.
  if (urlMap_.ShouldReportMissingSiteID(url)) {
    LogMessage(MakeRef("critical")) << "Unable to find site id for URL: " << url;
  }
  throw NoSiteIDMatchesURL();
}

// The reference is good while the caller holds mutex_ and the record is not erased. A missing
// record throws instead of being added.
SiteStatus& GatherState::GetSiteStatus(std::uint32_t siteID, const IPAddress* requester) {
  const auto found = sites_.find(siteID);
  if (found == sites_.end()) {
    LogMessage(MakeRef("critical")) << "Unable to find site status for site id: " << std::to_string(siteID)
                                    << StateFromSuffix(requester);
    throw NoSiteIDMatchesURL();
  }
  return found->second;
}

SiteStatus& GatherState::GetSiteStatusForURL(UStringRef<UTF8> url, const IPAddress* requester) {
  return GetSiteStatus(GetSiteIDForURL(url, requester), requester);
}

// The indexing adds a default record if there is none, which is what first contact through an
// archive needs; plain lookups use GetSiteStatus instead.
SiteStatus& GatherState::FindOrAddSiteStatus(std::uint32_t siteID) { return sites_[siteID]; }

// The caller holds mutex_. Removes the record and the URL, but unlike EndSiteNeverGathered it
// leaves requests_ alone and does not write the state file.
void GatherState::RemoveSite(std::uint32_t siteID) {
  sites_.erase(siteID);
  const CopiedUString<UTF8> url = urlMap_.GetURL(siteID);
  urlMap_.RemoveCanonical(url.Ref());
}

// Appends without searching for duplicates or marking the site pending, which
// QueueSiteGatherRequestImplementation does.
void GatherState::AppendRequest(const SiteGatherParams& request) { requests_.push_back(request); }

// ---- lookups that take the lock ---------------------------------------------------------

std::uint32_t GatherState::LockedGetSiteIDForURL(UStringRef<UTF8> url, const IPAddress* requester) {
  std::lock_guard<std::mutex> hold(mutex_);
  return GetSiteIDForURL(url, requester);
}

// Like the getters after it, returns a copy made under the lock, so the result stays valid when
// the record changes later. An unknown URL throws NoSiteIDMatchesURL.
FileLocation GatherState::GetCommittedLocationForURL(UStringRef<UTF8> url, const IPAddress* requester) {
  std::lock_guard<std::mutex> hold(mutex_);
  return GetSiteStatusForURL(url, requester).committedLocation;
}

FileLocation GatherState::GetCommittedLocation(std::uint32_t siteID, const IPAddress* requester) {
  std::lock_guard<std::mutex> hold(mutex_);
  return GetSiteStatus(siteID, requester).committedLocation;
}

std::uint32_t GatherState::GetCommittedVersion(UStringRef<UTF8> url, const IPAddress* requester) {
  std::lock_guard<std::mutex> hold(mutex_);
  return GetSiteStatusForURL(url, requester).committedVersion;
}

std::uint32_t GatherState::GetCommittedManyVersionHash(UStringRef<UTF8> url, const IPAddress* requester) {
  std::lock_guard<std::mutex> hold(mutex_);
  return GetSiteStatusForURL(url, requester).committedManyVersionHash;
}

ManyVersion GatherState::GetCommittedManyVersion(UStringRef<UTF8> url, const IPAddress* requester) {
  std::lock_guard<std::mutex> hold(mutex_);
  return GetSiteStatusForURL(url, requester).committedManyVersion;
}

// A fresh time keeps the site within the threshold of NewSiteVersion, so new versions go on being
// gathered ahead of requests. It reaches the state file with the next Save.
void GatherState::TouchLastRequestedTime(UStringRef<UTF8> url, const IPAddress* requester) {
  std::lock_guard<std::mutex> hold(mutex_);
  GetSiteStatusForURL(url, requester).lastRequestedTime = CurrentLocalTimePoint();
}

bool GatherState::IsUpstreamCheckDue(UStringRef<UTF8> url, const IPAddress* requester) {
  std::lock_guard<std::mutex> hold(mutex_);
  // A negative span, from a clock set back, counts as due; otherwise the check would wait until
  // the clock had caught up.
  const std::int64_t since = CurrentLocalTimePoint() - GetSiteStatusForURL(url, requester).lastGatherTime;
  return since < 0 || since > upstreamCheckPeriod_;
}

SiteGatherStatus GatherState::GetStatus(UStringRef<UTF8> url, const IPAddress* requester) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Just the unknown site becomes a report, with code 16; other exceptions go on to the caller.
  try {
    return GetSiteStatusForURL(url, requester).GetStatusReport();
  } catch (const NoSiteIDMatchesURL&) {
    SiteGatherStatus report;
    report.code = 16;
    report.message = Copied("GetStatus: Unable to find site id for URL: " + std::string(AsStringView(url)));
    report.lastGatherTime = CurrentLocalTimePoint();
    return report;
  }
}

// The quiet counterpart of GetSiteStatusForURL: an unknown site gives false, without an exception
// or a log line. The result also says whether anything was committed, so out can be filled
// although the answer is false.
bool GatherState::CopySiteStatusForURL(UStringRef<UTF8> url, SiteStatus& out) {
  std::lock_guard<std::mutex> hold(mutex_);
  const std::uint32_t siteID = urlMap_.GetID(url);
  if (siteID == 0) return false;
  const auto found = sites_.find(siteID);
  if (found == sites_.end()) return false;
  out = found->second;
  return !out.committedLocation.IsEmpty();
}

bool GatherState::HasCommittedLocation(UStringRef<UTF8> url) {
  SiteStatus scratch;
  return CopySiteStatusForURL(url, scratch);
}

// An empty location stands for an unknown site as well as for one without a commit.
FileLocation GatherState::GetCommittedLocationIfKnown(UStringRef<UTF8> url) {
  SiteStatus record;
  return CopySiteStatusForURL(url, record) ? record.committedLocation : FileLocation();
}

std::uint32_t GatherState::GetCommittedVersionForURLHash(UStringRef<UTF8> hash) {
  std::lock_guard<std::mutex> hold(mutex_);
  // There is no index by hash, so the URLs are hashed one after another until one matches. The
  // comparison is of exact text, so the hash must have the form that SHA1HexOfText produces.
  for (const auto& [url, id] : urlMap_.GetAll()) {
    if (SHA1HexOfText(url) == AsStringView(hash)) return GetSiteStatusForURL(MakeRef(url), nullptr).committedVersion;
  }
  throw NoSiteMatchesHash();
}

ManyVersion GatherState::GetCommittedManyVersionForURLHash(UStringRef<UTF8> hash) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& [url, id] : urlMap_.GetAll()) {
    if (SHA1HexOfText(url) == AsStringView(hash)) return GetSiteStatusForURL(MakeRef(url), nullptr).committedManyVersion;
  }
  throw NoSiteMatchesHash();
}

// Takes the oldest request, or returns null when none waits. The version stays in the record's
// pendingVersions, so the same one is not queued again while the worker is busy with it.
std::unique_ptr<SiteGatherParams> GatherState::PopNextRequest() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (requests_.empty()) return nullptr;
  auto next = std::make_unique<SiteGatherParams>(std::move(requests_.front()));
  requests_.pop_front();
  return next;
}

DateTime GatherState::GetActionSiteEpoch() {
  std::lock_guard<std::mutex> hold(mutex_);
  return actionSiteEpoch_;
}

// ---- paths ----------------------------------------------------------------------------------

FileLocation GatherState::GetManyDirListsFolder(std::uint32_t siteID) {
  // The folder's name is the prefix with the site ID in decimal, so each site has its own. It is
  // created on demand, which means that asking for a path can already make the folder.
  const FileLocation folder = FileLocation::Child(
      GetMirrorSitesFolder(), MakeRef(std::string(MirrorNames::ManyDirListsPrefix) + std::to_string(siteID)));
  // Only the relay writes here; others may read what it serves.
  ForceDirectoryExistence(folder, 0755);
  return folder;
}

FileLocation GatherState::GetManyDirListPath(UStringRef<UTF8> url, bool compressed, const IPAddress* requester) {
  std::lock_guard<std::mutex> hold(mutex_);
  const std::uint32_t siteID = GetSiteIDForURL(url, requester);
  // The name contains the hash of the committed ManyVersion, so files made for another version are
  // not mistaken for the current ones. The path is built without a test that the file exists.
  const std::string name = std::string(compressed ? MirrorNames::ManyDirListCompressed : MirrorNames::ManyDirList) +
                           HashNumberList(sites_[siteID].committedManyVersion);
  return JoinRelativePath(GetManyDirListsFolder(siteID), MakeRef(name));
}

FileLocation GatherState::GetSiteDirListPath(UStringRef<UTF8> url, bool compressed, const IPAddress* requester) {
  std::lock_guard<std::mutex> hold(mutex_);
  const SiteStatus& record = GetSiteStatusForURL(url, requester);
  // These lists lie within the committed location, which is replaced with each commit, so the name
  // needs no version.
  return JoinRelativePath(record.committedLocation,
                          MakeRef(compressed ? MirrorNames::SiteDirListCompressed : MirrorNames::SiteDirList));
}

FileLocation GatherState::GetManyAllDiffsPath(UStringRef<UTF8> url, const IPAddress* requester) {
  std::lock_guard<std::mutex> hold(mutex_);
  const std::uint32_t siteID = GetSiteIDForURL(url, requester);
  return JoinRelativePath(GetManyDirListsFolder(siteID),
                          MakeRef(MirrorNames::ManyAllDiffs + HashNumberList(sites_[siteID].committedManyVersion)));
}

FileLocation GatherState::GetManyVersionFullSitePath(UStringRef<UTF8> url, const IPAddress* requester) {
  std::lock_guard<std::mutex> hold(mutex_);
  const std::uint32_t siteID = GetSiteIDForURL(url, requester);
  return JoinRelativePath(GetManyDirListsFolder(siteID),
                          MakeRef(MirrorNames::ManyFullSite + HashNumberList(sites_[siteID].committedManyVersion)));
}

FileLocation GatherState::GetFullSitePath(UStringRef<UTF8> url, const IPAddress* requester) {
  std::lock_guard<std::mutex> hold(mutex_);
  return JoinRelativePath(GetSiteStatusForURL(url, requester).committedLocation, MakeRef(MirrorNames::FullSite));
}

FileLocation GatherState::GetManyDiffSitePath(UStringRef<UTF8> url, UStringRef<UTF8> sourceHash,
                                              const IPAddress* requester) {
  std::lock_guard<std::mutex> hold(mutex_);
  const std::uint32_t siteID = GetSiteIDForURL(url, requester);
  // The source hash comes from the request; JoinRelativePath keeps it inside the folder.
  const std::string name = MirrorNames::ManyDiffSite + std::string(AsStringView(sourceHash)) + "_to_" +
                           HashNumberList(sites_[siteID].committedManyVersion);
  return JoinRelativePath(GetManyDirListsFolder(siteID), MakeRef(name));
}

#pragma once
// GatherState: the relay's memory of every site it gathers from its parent.
// One SiteStatus record per gather site ID says where the newest complete
// copy lies, which version it is, whether a gather is pending or failed, what
// the parent is believed to hold and when the site was last asked for; next
// to the records, the queue of site gathers waiting to start. The records and
// the action-site epoch survive restarts in "GatherState.xml" in the mirror
// inbox, written in one step (old file or new, never half of one).
//
//   GatherState state(GetMirrorInboxFolder(), options, urlMap);
//   SiteGatherStatus s = state.GetStatus(MakeRef(url), nullptr);   // takes the lock
//   {
//     std::lock_guard<std::mutex> hold(state.Mutex());
//     SiteStatus& record = state.GetSiteStatusForURL(MakeRef(url), nullptr);   // caller's lock
//   }
//
// Locking. One non-recursive mutex guards the records, the queue, the epoch
// and the action-site TLS values. Operations documented as "caller's lock"
// assume it is held and never take it; the others take it for their run.
// Lock order: a mirror directory lock, then this lock, then the URL map's.
// The lock is never held while a request goes out or a directory tree is
// deleted.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "encoding/DateTime.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/net/FairShares.h"
#include "foundation/net/IPAddress.h"
#include "foundation/numbers/ManyVersion.h"
#include "foundation/text/UString.h"
#include "platform/locations/FileLocation.h"

class GatherOptionsManager;
class HTTPRequester;
class Masthead;
class URLToGatherIDMap;
class XMLElementPL;
class XMLWriterPL;

VLT_DECLARE_EXCEPTION(NoSiteIDMatchesURL, DebuggableException);
VLT_DECLARE_EXCEPTION(UnableToGenerateSiteID, DebuggableException);
VLT_DECLARE_EXCEPTION(InvalidVersionORCRCUsed, DebuggableException);
VLT_DECLARE_EXCEPTION(NoSiteMatchesHash, DebuggableException);
VLT_DECLARE_EXCEPTION(InvalidActionSiteEpoch, DebuggableException);
// The state file cannot be used; the reader throws and catches it itself.
VLT_DECLARE_EXCEPTION(MalformedFile, DebuggableException);

// The version a request expects the parent to deliver: an integral site
// version, or a many-version checksum ("CRC"), or nothing.
class ExpectedVersion {
 public:
  ExpectedVersion() = default;
  static ExpectedVersion Integral(std::uint32_t value) { return ExpectedVersion(value, false); }
  static ExpectedVersion CRC(std::uint32_t value) { return ExpectedVersion(value, true); }

  bool IsSet() const { return isSet_; }
  bool IsCRC() const { return isCRC_; }
  // InvalidVersionORCRCUsed when unset.
  std::uint32_t Value() const;
  // "(no expected version)", "(Integral: 12)", "(CRC: 77)".
  std::string ToText() const;

  // Unset first, then every integral version, then every checksum; by value within a kind.
  friend bool operator<(const ExpectedVersion& a, const ExpectedVersion& b);
  friend bool operator==(const ExpectedVersion& a, const ExpectedVersion& b);

 private:
  ExpectedVersion(std::uint32_t value, bool isCRC) : value_(value), isCRC_(isCRC), isSet_(true) {}
  std::uint32_t value_ = 0;
  bool isCRC_ = false;
  bool isSet_ = false;
};

// One request to gather a site. The default request (every number 0, no
// expected version, the 1970 epoch) marks a site pending without a real request.
struct SiteGatherParams {
  std::uint32_t siteID = 0;
  std::uint32_t committedVersion = 0;
  ExpectedVersion expectedVersion;
  ManyVersion heldManyVersion;
  CopiedUString<UTF8> siteURL;
  DateTime actionSiteEpoch;
  std::uint32_t serialNumber = 0;
  std::uint32_t childVersion = 0;
  ManyVersion childManyVersion;
  bool corrupted = false;
  bool isMarqueeSite = false;
  bool unsubscribe = false;
  bool mergeWithQueued = false;
  // Only for log lines (" - from " and the address).
  std::optional<IPAddress> requesterAddress;
};

// What a status query reports.
struct SiteGatherStatus {
  CopiedUString<UTF8> message;
  std::int32_t code = 0;
  std::uint32_t committedVersion = 0;
  TimePoint lastGatherTime = 0;
  TimePoint lastRequestedTime = 0;
};

// Removes the regular files (the stored file lists) directly in a site's
// "manydirlists_" folder before a damaged site is gathered anew; its
// subdirectories stay. FileItemError for an entry that vanished meanwhile;
// failed removals are logged and skipped.
void CleanupCorrupted(const FileLocation& manyDirListsFolder);

VLT_DECLARE_EXCEPTION(IllegalFileName, DebuggableException);

// After a many-version site was gathered: keeps the stored lists and the
// "manymirror_" directories of the newest `versionsToKeep` versions (at
// least the newest one) and removes the site's older ones. FileItemError
// for an entry that vanished; IllegalFileName for a directory of the site
// whose name does not continue with a version number. Unreadable lists are
// skipped, failed removals logged and skipped.
// After removing lists it sweeps the gathercache store
// (DeleteUnreferencedCacheFiles; its failure is logged). A directory that a
// gather holds locked stays.
void DeleteOldManyMirrorDirectories(const FileLocation& manyDirListsFolder, const FileLocation& sitesFolder,
                                    std::uint32_t siteID, std::uint32_t versionsToKeep);

// Removes every content file of the sites folder's "gathercache" store that
// no stored list names: the many-version lists ("__mdirlist_" files of every
// "manydirlists" folder) and the single lists ("__sdirlist") of the version
// directories and of the www root's "vxsites" folder. An entry counts as
// named under every "{hex}.{algorithm}" of its hashes. Lists that do not
// read are skipped. Runs alone under GatherCacheLock, so it never sees a
// list whose content is still arriving; the caller must not hold Writing.
// FileItemError for an entry that vanished; a failed deletion ends it.
void DeleteUnreferencedCacheFiles(const FileLocation& sitesFolder);

// Where clients and child relays hear of a newly committed site version.
// The relay attaches its outgoing notification sender; without one the
// gather state tells nobody (and says so in its debug lines only).
class SiteVersionNotifier {
 public:
  virtual ~SiteVersionNotifier() = default;
  // The action site, by its many-version.
  virtual void NotifyActionSiteVersion(const ManyVersion& manyVersion) = 0;
  // An external site, by its integral version.
  virtual void NotifySiteVersion(UStringRef<UTF8> url, std::uint32_t version) = 0;
  // An operator, mailbox or custom site, by its many-version.
  virtual void NotifySiteManyVersion(UStringRef<UTF8> url, const ManyVersion& manyVersion) = 0;
};

// Which of the parent's versions a question is about.
enum class ParentVersionKind { Integral, Checksum };

enum GatherStatusValue : std::uint32_t { GatherPending = 0, GatherError = 1, GatherComplete = 2 };

// The per-site record; every operation runs under the caller's gather-state lock.
struct SiteStatus {
  std::set<ExpectedVersion> pendingVersions;
  std::uint32_t status = GatherPending;
  SiteGatherParams lastRequest;
  FileLocation committedLocation;
  std::uint32_t committedVersion = 0;
  std::uint32_t committedManyVersionHash = 0;
  ManyVersion committedManyVersion;
  std::uint32_t expectedParentVersion = 0;
  std::uint32_t expectedParentVersionCRC = 0;
  TimePoint parentVersionCheckTime = 0;
  TimePoint parentVersionCRCCheckTime = 0;
  bool failingPolling = false;
  TimePoint lastGatherTime = 0;
  TimePoint lastRequestedTime = 0;
  CopiedUString<UTF8> errorMessage;

  void AddPendingRequest(const SiteGatherParams& request);
  bool IsPending(const ExpectedVersion& version) const { return pendingVersions.count(version) != 0; }
  void ErasePending(const ExpectedVersion& version) { pendingVersions.erase(version); }
  void MarkSameVersion(const ExpectedVersion& version);
  void Commit(std::uint32_t version, const ManyVersion& manyVersion, const ExpectedVersion& expected,
              const FileLocation& location);
  void SetError(UStringRef<UTF8> message, const ExpectedVersion& expected);
  void SetExpectedParentVersion(std::uint32_t value);
  void SetExpectedParentVersionCRC(std::uint32_t value);
  // GatherPending while any version is pending, else status.
  std::uint32_t GetEffectiveStatus() const;
  SiteGatherStatus GetStatusReport() const;
};

class GatherState {
 public:
  using Sites = std::map<std::uint32_t, SiteStatus>;

  // Requesters of new sites counted at once (see QueueSiteGatherRequest).
  static constexpr std::size_t DefaultTrackedRequesters = 4'096;

  // Reads "GatherState.xml" from the inbox folder; a missing or unusable
  // file gives an empty state (with a log line).
  GatherState(const FileLocation& inboxFolder, GatherOptionsManager& options, URLToGatherIDMap& urlMap,
              std::size_t trackedRequesters = DefaultTrackedRequesters);
  // Saves; a failure is logged, never thrown.
  virtual ~GatherState();
  GatherState(const GatherState&) = delete;
  GatherState& operator=(const GatherState&) = delete;

  std::mutex& Mutex() { return mutex_; }
  GatherOptionsManager& Options() { return options_; }
  URLToGatherIDMap& URLMap() { return urlMap_; }
  const FileLocation& StateFile() const { return stateFile_; }

  // ---- caller's lock ----------------------------------------------------------
  // NoSiteIDMatchesURL (with its log lines) when the URL has no ID or no record.
  std::uint32_t GetSiteIDForURL(UStringRef<UTF8> url, const IPAddress* requester);
  SiteStatus& GetSiteStatus(std::uint32_t siteID, const IPAddress* requester);
  SiteStatus& GetSiteStatusForURL(UStringRef<UTF8> url, const IPAddress* requester);
  // The record of the site, made new when it has none.
  SiteStatus& FindOrAddSiteStatus(std::uint32_t siteID);
  // Drops the record and the URL pair; NoSuchGatherSiteID (record already gone) when the ID has no URL.
  void RemoveSite(std::uint32_t siteID);
  // The queue primitive the queueing rules build on: appends the request.
  void AppendRequest(const SiteGatherParams& request);
  Sites& SitesUnderLock() { return sites_; }
  const DateTime& ActionSiteEpochUnderLock() const { return actionSiteEpoch_; }
  void SetActionSiteEpochUnderLock(const DateTime& epoch) { actionSiteEpoch_ = epoch; }
  std::deque<SiteGatherParams>& RequestsUnderLock() { return requests_; }
  // Writes the state file; true on success. Callers other than the destructor hold the lock.
  bool Save();
  // Throws on any failure, the previous file then stays as it was.
  void Write();

  // ---- takes the lock ---------------------------------------------------------------
  std::uint32_t LockedGetSiteIDForURL(UStringRef<UTF8> url, const IPAddress* requester);
  FileLocation GetCommittedLocationForURL(UStringRef<UTF8> url, const IPAddress* requester);
  FileLocation GetCommittedLocation(std::uint32_t siteID, const IPAddress* requester);
  std::uint32_t GetCommittedVersion(UStringRef<UTF8> url, const IPAddress* requester);
  std::uint32_t GetCommittedManyVersionHash(UStringRef<UTF8> url, const IPAddress* requester);
  ManyVersion GetCommittedManyVersion(UStringRef<UTF8> url, const IPAddress* requester);
  void TouchLastRequestedTime(UStringRef<UTF8> url, const IPAddress* requester);
  bool IsUpstreamCheckDue(UStringRef<UTF8> url, const IPAddress* requester);
  // An unknown site gives the code-16 report; nothing is thrown.
  SiteGatherStatus GetStatus(UStringRef<UTF8> url, const IPAddress* requester);
  // True when the site has an ID, a record and a committed location; the
  // record is copied out whenever it exists. Silent.
  bool CopySiteStatusForURL(UStringRef<UTF8> url, SiteStatus& out);
  bool HasCommittedLocation(UStringRef<UTF8> url);
  FileLocation GetCommittedLocationIfKnown(UStringRef<UTF8> url);
  // The site whose URL has this lowercase SHA-1 hex; NoSiteMatchesHash otherwise.
  std::uint32_t GetCommittedVersionForURLHash(UStringRef<UTF8> hash);
  ManyVersion GetCommittedManyVersionForURLHash(UStringRef<UTF8> hash);
  // The oldest queued request, removed from the queue; null when it is empty.
  std::unique_ptr<SiteGatherParams> PopNextRequest();
  DateTime GetActionSiteEpoch();

  // The action-site epoch reported by a gathered site. The first epoch is
  // taken over (false). A different one from the action site removes every
  // site that is not external: its keystone mirror directories, every
  // "manydirlists_" folder, the gather cache, its record and its URL pair;
  // drops the queued gathers of the removed sites, then saves, fires
  // epochResetNotification and answers true. A
  // different epoch from any other site throws InvalidActionSiteEpoch and
  // changes nothing; NoSuchGatherSiteID when the site ID has no URL.
  bool SetActionSiteEpoch(std::uint32_t siteID, const DateTime& epoch);

  // ---- requests (GatherRequests.cpp) -------------------------------------------------
  // Caller's lock. Queues the request unless it is refused: an integral
  // version for a site that is not external, a version already pending, or
  // the same request already queued. Refusals are debug lines only.
  void QueueSiteGatherRequestImplementation(const SiteGatherParams& request);
  // Takes the lock. UnableToGenerateSiteID when the URL gets no ID. A URL
  // without an ID gets one only within the bounds of GatherOptionsManager
  // (GetMaxNewSiteIDsPerRequester, GetMaxSiteIDs); beyond them the request
  // is refused like the others: a debug line, and a critical one once an
  // hour per requester (and for the whole map). A quarter of the map is
  // room kept for this machine, the computers registered through the relay
  // (SetRegisteredComputerCheck) and the deployment's own sites (those
  // beside the action site of the masthead in force): other requests get
  // new IDs only while the map holds less than the rest.
  //
  // `requester` is the client as it names itself ("X-Forwarded-For"
  // honoured), for the log lines of the request and its gather. `peer` is
  // the connection the request came on (on a DMZ tunnel's stream, the
  // client the DMZ relay names): the kept room and the bounds go by it
  // alone, since a caller writes its headers as it likes. One requester is
  // an IPv4 address or an IPv6 /64, as for every limit strangers share.
  // Both null for the relay's own requests, which count only in all.
  void QueueSiteGatherRequest(UStringRef<UTF8> url, const ExpectedVersion& expected, std::uint32_t serialNumber,
                              std::uint32_t childVersion, bool isMarqueeSite, const ManyVersion& childManyVersion,
                              const IPAddress* requester, const IPAddress* peer);
  void QueueSiteGatherRequest(UStringRef<UTF8> url, const ExpectedVersion& expected, std::uint32_t serialNumber,
                              bool isMarqueeSite, const IPAddress* requester, const IPAddress* peer);
  // Takes the lock. Queues a re-gather of a held copy found damaged, unless
  // the damaged version is older than the committed one.
  void CorruptedSiteGather(std::uint32_t siteID, std::uint32_t corruptVersion, UStringRef<UTF8> message,
                           bool mergeWithQueued, const IPAddress* requester);
  // Caller's lock. The parent announced a version: it is remembered, and a
  // gather queued when the site was asked for lately and the version is new.
  void NewSiteVersion(std::uint32_t siteID, std::uint32_t version, bool isCRC);
  // Take the lock.
  void NewActionSiteVersion(std::uint32_t version, bool isCRC);
  void NewSiteVersionForURLChecksum(std::uint32_t version, std::uint32_t urlChecksum, bool isCRC);
  // The version the relay expects its parent to hold of every site it has a
  // committed copy of, by URL (ExpectedSiteVersions.cpp). Each site's
  // question takes the lock on its own, never across the walk; a site removed
  // meanwhile is left out.
  std::map<std::string, std::uint32_t> GetExpectedSiteVersions();

  // Before an archived copy of the site is installed: marks the site pending
  // (a default request joins its pending versions). While a gather of it is
  // pending, tries again after `pause` (default 1 s, the lock released), ten
  // times in all, then goes on with a critical line. A site without a record
  // (its URL just got its ID) gets one, so the archive's outcome is recorded.
  void MarkSitePendingForArchive(std::uint32_t siteID, const std::function<void()>& pause = {});

  // ---- outcomes (take the lock) -----------------------------------------------------
  // Commits a newer copy and tells clients; a copy no newer than the held one
  // only settles the expected version. The revocation store is saved first.
  // False when the site has no record (cleanup removed it meanwhile): nothing
  // is recorded, and the caller's copy belongs to no site.
  // A committed action-site copy's "ActionSite.aqdm" is then loaded, verified,
  // and compared with the held TLS values (the notifications above); a
  // masthead that fails to load throws after the commit and the client
  // notification were made.
  bool SuccessfulSiteGather(std::uint32_t siteID, UStringRef<UTF8> message, std::uint32_t version,
                            const ManyVersion& manyVersion, const ExpectedVersion& expected,
                            const FileLocation& location);
  void GatheredSameVersion(std::uint32_t siteID, const ExpectedVersion& expected, UStringRef<UTF8> message);
  // Marks the error and queues the site's last accepted request again.
  void RetrySiteGather(std::uint32_t siteID, const ExpectedVersion& expected, UStringRef<UTF8> message);
  // Marks the error. A site that was never gathered ends with its failure
  // once no other gather of it is pending (EndSiteNeverGathered), and what
  // its gathers left in the sites folder goes: a new request of its URL
  // starts over with a new ID.
  void FailedSiteGather(std::uint32_t siteID, const ExpectedVersion& expected, UStringRef<UTF8> message,
                        const IPAddress* requester);
  // Caller's lock: one notification of the site's committed version.
  void NotifyClients(std::uint32_t siteID);
  // Takes the lock, but never while the parent is asked. The cached version
  // within the polling period (or always with useCached); otherwise the
  // parent's answer, or the cached one when the parent cannot tell (one
  // critical line a day per URL). NoSiteIDMatchesURL for an unknown URL.
  std::uint32_t GetExpectedVersionOfParent(UStringRef<UTF8> url, const IPAddress* requester, ParentVersionKind kind,
                                           bool useCached);
  // Not owned; attach before any question goes out.
  void SetParentRequester(HTTPRequester* requester) { parentRequester_ = requester; }
  // Not owned; attach before the gather loop starts.
  void SetSiteVersionNotifier(SiteVersionNotifier* notifier) { notifier_ = notifier; }
  // Whether an address belongs to a computer registered through this relay
  // (a client or a relay below it). The relay attaches its registration
  // list before the plug-ins serve; without a check nobody counts as
  // registered. Called without the gather-state lock.
  using RegisteredComputerCheck = std::function<bool(const IPAddress& address)>;
  void SetRegisteredComputerCheck(RegisteredComputerCheck check) { registeredComputer_ = std::move(check); }

  // ---- cleanup (SiteCleanup.cpp; never throw) ----------------------------------------
  // Removes every site the parent no longer answers for (failing polling)
  // that nobody asked for within `days`: record, URL pair, then its mirror
  // directories once the lock is released.
  void RelaySiteClean(std::uint32_t days);
  // The same removal for one site, at once.
  void CleanSiteNow(UStringRef<UTF8> url);

  // ---- paths (take the lock) ----------------------------------------------------
  // The sites folder's "manydirlists_{id}", created; no lock.
  FileLocation GetManyDirListsFolder(std::uint32_t siteID);
  FileLocation GetManyDirListPath(UStringRef<UTF8> url, bool compressed, const IPAddress* requester);
  FileLocation GetSiteDirListPath(UStringRef<UTF8> url, bool compressed, const IPAddress* requester);
  FileLocation GetManyAllDiffsPath(UStringRef<UTF8> url, const IPAddress* requester);
  FileLocation GetManyVersionFullSitePath(UStringRef<UTF8> url, const IPAddress* requester);
  FileLocation GetFullSitePath(UStringRef<UTF8> url, const IPAddress* requester);
  FileLocation GetManyDiffSitePath(UStringRef<UTF8> url, UStringRef<UTF8> sourceHash, const IPAddress* requester);

  // ---- notifications -------------------------------------------------------------
  // Callbacks attached at start-up; firing calls each in turn.
  // signerNotification fires (with true) once in the process's life: when a
  // gathered action-site masthead is first seen signed through the built-in
  // SHA-384 authority. tlsSettingsNotification fires with the masthead's
  // (TLS 1.3 demand, cipher list) when either differs from what was held.
  // Both fire after the lock is released, so a callback may call back in.
  std::vector<std::function<void(bool)>> signerNotification;
  std::vector<std::function<void(bool, UStringRef<UTF8>)>> tlsSettingsNotification;
  std::vector<std::function<void()>> epochResetNotification;

  // The action-site TLS values as last seen: at construction those of the
  // current action-site masthead, then those of each action-site version
  // committed. Takes the lock.
  struct ActionSiteTLS {
    bool requireTLS13 = false;
    CopiedUString<UTF8> cipherList;
    bool sha384AuthoritySeen = false;
  };
  ActionSiteTLS GetActionSiteTLS();

  // ---- the state file ---------------------------------------------------------------
  // Never throws: a missing file leaves the state empty, an unusable one resets it.
  static void ReadStateFile(const FileLocation& file, Sites& sites, DateTime& epoch);
  static std::uint32_t ReadSiteStatus(const XMLElementPL& element, SiteStatus& record);
  static void WriteSiteStatus(const SiteStatus& record, XMLWriterPL& writer, std::uint32_t siteID);

 private:
  std::mutex mutex_;
  GatherOptionsManager& options_;
  URLToGatherIDMap& urlMap_;
  Sites sites_;
  std::deque<SiteGatherParams> requests_;
  std::int64_t upstreamCheckPeriod_ = 0;
  FileLocation stateFile_;
  DateTime actionSiteEpoch_;
  SiteVersionNotifier* notifier_ = nullptr;
  HTTPRequester* parentRequester_ = nullptr;
  RegisteredComputerCheck registeredComputer_;
  // New site IDs made for each requesting peer in its current hour (the
  // lock); at most trackedRequesters_ are tracked. Beyond them another
  // computer gets no new ID until an hour has passed for one of them, while
  // this machine and registered computers count only in all: strangers
  // rotating addresses cannot keep them out.
  struct NewSiteIDCount {
    TimePoint hourStart = 0;
    std::uint32_t made = 0;
    bool reported = false;
  };
  std::unordered_map<FairSharePeerKey, NewSiteIDCount, FairSharePeerKeyHash> newSiteIDs_;
  std::size_t trackedRequesters_;
  TimePoint mapFullReported_ = 0;
  TimePoint keptRoomReported_ = 0;
  // What the room in the site map depends on, for a request of a site
  // without an ID: whether its peer is this machine (the relay itself or a
  // local process) or a computer registered through the relay, or it is
  // for one of the deployment's own sites. Taken before the lock; the
  // registration list and the masthead are asked only when `lookUp`.
  struct NewSiteAsker {
    bool thisMachine = false;
    bool registered = false;
    bool deploymentSite = false;
    bool HasKeptRoom() const { return thisMachine || registered || deploymentSite; }
  };
  NewSiteAsker ClassifyNewSiteAsker(UStringRef<UTF8> url, const IPAddress* peer, bool lookUp);
  // Whether the URL, which has no ID yet, may get one for the peer; counts
  // it when so. Caller's lock.
  bool AllowNewSiteID(UStringRef<UTF8> url, const IPAddress* peer, const NewSiteAsker& asker);
  // Caller's lock. A site that never had a committed copy and has no other
  // gather pending ends: its record, its queued gathers and its URL pair go
  // (the state file is saved first, so a stop in between leaves at most a
  // pair without record, which the next request of the URL fills again).
  // True when it ended.
  bool EndSiteNeverGathered(std::uint32_t siteID);
  // Caller's lock: FailedSiteGather's log line and record; true when the site ended.
  bool RecordFailedSiteGather(std::uint32_t siteID, const ExpectedVersion& expected, UStringRef<UTF8> message,
                              const IPAddress* requester);
  // Without the lock: whatever the ended site's gathers left in the sites
  // folder. Never throws.
  void RemoveLeftoversOfEndedSite(std::uint32_t siteID);

  // The action-site masthead's values as last seen (the lock).
  bool requireTLS13_ = false;
  CopiedUString<UTF8> tlsCipherList_;
  bool sha384AuthoritySeen_ = false;

  // What the locked part of SuccessfulSiteGather did: known (the site has a
  // record), committed (a newer copy, not the same version), the site URL.
  struct CommitOutcome {
    bool known = false;
    bool committed = false;
    std::string url;
  };
  CommitOutcome CommitSiteGather(std::uint32_t siteID, UStringRef<UTF8> message, std::uint32_t version,
                                 const ManyVersion& manyVersion, const ExpectedVersion& expected,
                                 const FileLocation& location);
  // Takes the lock to compare and store the masthead's TLS values, then
  // fires what changed, signer first, without it.
  void FollowActionSiteMasthead(const Masthead& masthead);
};

// Moving a site through its gather life: accepting or refusing requests,
// the parent's announcements of new versions, and the outcomes of gathers.
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <string_view>

#include "crypto/digests/ChecksumReceiver.h"
#include "crypto/digests/HashAlgorithms.h"
#include "crypto/revocation/RevocationStore.h"
#include "crypto/setup/CurrentTime.h"
#include "foundation/errors/LogSeam.h"
#include "gather/BuiltInAuthorities.h"
#include "gather/GatherOptions.h"
#include "gather/GatherState.h"
#include "gather/SiteVersionQueries.h"
#include "gather/URLToGatherIDMap.h"
#include "platform/files/FileStats.h"
#include "settings/WellKnownLocations.h"
#include "formats/url/URLInfo.h"
#include "sites/filelists/SiteURL.h"
#include "sites/masthead/CurrentMasthead.h"
#include "sites/masthead/Masthead.h"

namespace {

// Copies the bytes out, so the result does not depend on the lifetime of the argument, which is
// often a temporary such as the result of urlMap_.GetURL.
std::string View(const CopiedUString<UTF8>& text) { return std::string(AsStringView(text.Ref())); }

// The category is tested before the stream is made, but the caller has built the line by then, so
// a switched-off category still costs the string work.
void Log(const char* category, const std::string& line) {
  if (IsLogCategoryEnabled(MakeRef(category))) LogMessage(MakeRef(category)) << line;
}

// A null requester gives an empty string, so callers append the result without testing first.
std::string FromSuffix(const IPAddress* requester) {
  if (requester == nullptr) return std::string();
  return " - from " + std::string(requester->ToText().View());
}

// A URL that does not parse is of no kind.
bool IsExternal(std::string_view url) {
  try {
    return SiteURL(url).IsExternalSite();
  } catch (...) {
    return false;
  }
}

// As in IsExternal, an exception means false. NewActionSiteVersion relies on this to walk the
// whole URL map past an entry that does not parse.
bool IsAction(std::string_view url) {
  try {
    return SiteURL(url).IsActionSite();
  } catch (...) {
    return false;
  }
}

// Runs over the bytes of the URL as given, without normalising them: two spellings of one address
// are different input to the checksum.
std::uint32_t URLChecksum(std::string_view url) {
  ChecksumReceiver crc;
  const auto* begin = reinterpret_cast<const std::uint8_t*>(url.data());
  crc.ReceiveRange(begin, begin + url.size());
  return crc.Checksum();
}

// A version without components counts as zero too, since the loop then finds nothing.
// CommitSiteGather takes a zero ManyVersion to mean that the integral version decides.
bool IsZero(const ManyVersion& version) {
  for (std::uint32_t component : version.Components()) {
    if (component != 0) return false;
  }
  return true;
}

// Every outcome keeps the revocation lists the gather brought in.
void SaveRevocations() { RevocationStore::Save(GetRevocationListLocation(), RevocationStore::Instance()); }

// 60 * 60 * 1,000,000 µs, the unit of the TimePoint differences it is compared with.
constexpr TimePoint NewSiteIDHour = 3'600'000'000;  // µs
// A start later than now, as after the clock is set back, counts as passed; otherwise a count or a
// report stamp could stay in force far longer than an hour. The bound itself counts as passed: a
// start of 0 has passed at 3'600'000'000 but not one microsecond earlier.
bool HourHasPassed(TimePoint start, TimePoint now) { return now < start || now - start >= NewSiteIDHour; }

// The part of the site map that requests of other computers cannot take: a
// deployment's own sites number in the hundreds, a large one's in the low
// thousands, a quarter of the default bound.
std::size_t KeptRoom(std::uint32_t most) { return most / 4; }

// One of the deployment's own sites: one that lives beside its action site
// on the deployment's gather service, whatever its name (the action site,
// the operator, mailbox and custom sites, the repository site).
bool IsDeploymentSite(std::string_view url, std::string_view actionSiteURL) {
  // Without an action site there is nothing to compare with, so no URL is taken as one of the
  // deployment's own.
  if (actionSiteURL.empty()) return false;
  try {
    if (SiteURL(url).GetSiteName().empty()) return false;
    // Both URLs are turned into the action site URL that belongs to them and those are compared,
    // so the site's own name does not matter, just where it lives.
    return URLInfo::Equals(MakeRef(MakeActionSiteURL(url)), MakeRef(MakeActionSiteURL(actionSiteURL)));
  } catch (...) {
    return false;
  }
}

}  // namespace

// Works without mutex_ and changes nothing; QueueSiteGatherRequest calls it before locking and
// hands the answer to AllowNewSiteID. A null peer stands for the relay itself and counts as this
// machine, like a loopback address. For this machine, or with lookUp false, the other two flags
// keep their defaults.
GatherState::NewSiteAsker GatherState::ClassifyNewSiteAsker(UStringRef<UTF8> url, const IPAddress* peer,
                                                            bool lookUp) {
  NewSiteAsker asker;
  asker.thisMachine = peer == nullptr || peer->IsLoopback();
  if (asker.thisMachine || !lookUp) return asker;
  // registeredComputer_ may be unset; the test in front keeps an empty function from being called
  // and leaves the peer unregistered.
  asker.registered = registeredComputer_ && registeredComputer_(*peer);
  asker.deploymentSite =
      IsDeploymentSite(AsStringView(url), AsStringView(CurrentMasthead::Instance().GetSiteURL().Ref()));
  return asker;
}

// The caller holds mutex_, because the counts and report stamps change here. The bounds are tried
// from the widest to the narrowest: all sites, the room kept back, then the peer's own hourly
// count. A true answer may use up one of the peer's new sites, so ask once for each ID and create
// the ID right after, under the same lock.
bool GatherState::AllowNewSiteID(UStringRef<UTF8> url, const IPAddress* peer, const NewSiteAsker& asker) {
  const TimePoint now = CurrentLocalTimePoint();
  // The lines name the peer the bounds count, whatever the client says it is.
  const std::string site = std::string(AsStringView(url)) + FromSuffix(peer);
  const std::size_t held = urlMap_.Count();
  const std::uint32_t most = options_.GetMaxSiteIDs();
  if (held >= most) {
    Log("debug", "QueueSiteGatherRequest, Not Queued--Too Many Sites: " + site);
    // Zero means not reported yet. Each refusal gets its debug line, while the critical line is
    // held to one an hour so that a full map does not flood the log.
    if (mapFullReported_ == 0 || HourHasPassed(mapFullReported_, now)) {
      mapFullReported_ = now;
      Log("critical", "The relay holds " + std::to_string(held) + " sites, the most _VLTGather_Mirror_MaxSiteIDs (" +
                          std::to_string(most) + ") allows: requests for further sites are refused, such as " + site);
    }
    return false;
  }
  // With a bound of 1000, KeptRoom is 250: an asker without kept room is refused once 750 sites
  // are held, while the others go on up to 1000. The subtraction cannot wrap, as a quarter is at
  // most the whole. For a bound below 4 the quarter is 0 and no room is kept.
  if (!asker.HasKeptRoom() && held >= most - KeptRoom(most)) {
    Log("debug", "QueueSiteGatherRequest, Not Queued--Too Many Sites Of Other Computers: " + site);
    if (keptRoomReported_ == 0 || HourHasPassed(keptRoomReported_, now)) {
      keptRoomReported_ = now;
      Log("critical", "The relay holds " + std::to_string(held) + " sites; the rest of the " + std::to_string(most) +
                          " _VLTGather_Mirror_MaxSiteIDs allows is room kept for this machine, the computers "
                          "registered through it and the deployment's own sites: other computers' new sites are "
                          "refused, such as " + site);
    }
    return false;
  }
  // The relay's own requests count only in all.
  if (peer == nullptr) return true;
  // Peers whose addresses give an equal key share one hourly count.
  const FairSharePeerKey key = FairSharePeerKey::Of(*peer);
  auto found = newSiteIDs_.find(key);
  if (found == newSiteIDs_.end()) {
    // Entries whose hour has passed are cleared out just when the table is full, so the walk over
    // it is not paid on ordinary requests. erase returns the next position, which is why the loop
    // header has no step of its own.
    if (newSiteIDs_.size() >= trackedRequesters_) {
      for (auto it = newSiteIDs_.begin(); it != newSiteIDs_.end();) {
        it = HourHasPassed(it->second.hourStart, now) ? newSiteIDs_.erase(it) : std::next(it);
      }
    }
    if (newSiteIDs_.size() >= trackedRequesters_) {
      // Strangers from many addresses fill the count; this machine and the
      // computers registered through the relay are not held back by them,
      // and count only in all.
      if (asker.thisMachine || asker.registered) return true;
      Log("debug", "QueueSiteGatherRequest, Not Queued--Too Many Requesters Of New Sites: " + site);
      return false;
    }
    // The hour is a fixed window that starts with the key's first new site; later requests do not
    // move it.
    found = newSiteIDs_.emplace(key, NewSiteIDCount{now, 0, false}).first;
  } else if (HourHasPassed(found->second.hourStart, now)) {
    // A fresh count also clears the reported flag, so the next hour can have its own critical
    // line.
    found->second = NewSiteIDCount{now, 0, false};
  }
  NewSiteIDCount& count = found->second;
  const std::uint32_t bound = options_.GetMaxNewSiteIDsPerRequester();
  // With a bound of 2, made goes from 0 to 1 and from 1 to 2, and the third new site within the
  // hour is refused. A bound of 0 refuses the first one already. A loopback peer that has an entry
  // in the table is held to this bound too.
  if (count.made >= bound) {
    Log("debug", "QueueSiteGatherRequest, Not Queued--Too Many New Sites: " + site);
    if (!count.reported) {
      count.reported = true;
      Log("critical", std::to_string(bound) + " new sites were asked for within an hour" + FromSuffix(peer) +
                          ", the most _VLTGather_Mirror_MaxNewSiteIDsPerRequester allows: further new sites are "
                          "refused until the hour has passed, such as " + std::string(AsStringView(url)));
    }
    return false;
  }
  // Refused requests are not counted; made grows just for a site that passed all the bounds.
  ++count.made;
  return true;
}

// ---- requests ---------------------------------------------------------------------------

void GatherState::QueueSiteGatherRequestImplementation(const SiteGatherParams& request) {
  // The caller holds mutex_. A request either changes both the site's record and requests_ or, on
  // the early returns, neither of them, and a dropped request is told by a debug line and not to
  // the caller.
  const std::string url = View(request.siteURL);
  // A site that is not external is compared by its ManyVersion, so a plain integral number says
  // nothing about it. An unset version or a CRC passes this test.
  if (!IsExternal(url) && request.expectedVersion.IsSet() && !request.expectedVersion.IsCRC()) {
    Log("debug",
        "QueueSiteGatherRequestImplementation, Not Queued--Ignore Integral Version Requests For ManyVersion Sites: " +
            url);
    return;
  }
  auto found = sites_.find(request.siteID);
  // Covers gathers that a worker has already taken from requests_: their version stays in
  // pendingVersions until an outcome is reported. The loop below covers what still waits in the
  // queue.
  if (found != sites_.end() && found->second.IsPending(request.expectedVersion)) {
    Log("debug", "QueueSiteGatherRequestImplementation, Not Queued--Gather Pending: " + url + " " +
                     request.expectedVersion.ToText());
    return;
  }
  for (const SiteGatherParams& queued : requests_) {
    if (queued.siteID != request.siteID) continue;
    // Two requests that both allow merging count as the same even when their versions differ: with
    // CRC 5 queued and CRC 9 arriving, both mergeable, the entry for 5 stays and the one for 9 is
    // dropped.
    const bool same = queued.expectedVersion == request.expectedVersion ||
                      (queued.mergeWithQueued && request.mergeWithQueued);
    // An unsubscribe must not vanish into a request that would subscribe.
    if (same && !(request.unsubscribe && !queued.unsubscribe)) {
      Log("debug", "QueueSiteGatherRequestImplementation, NOT Queued--Already Queued: " + url + " " +
                       request.expectedVersion.ToText());
      return;
    }
  }
  // The record must exist before the request is queued, because the outcome methods refuse a site
  // ID without one. The request time is set so that NewSiteVersion sees the site as recently asked
  // for.
  if (found == sites_.end()) {
    found = sites_.emplace(request.siteID, SiteStatus()).first;
    found->second.lastRequestedTime = CurrentLocalTimePoint();
  }
  // An unsubscribe is not entered as pending. The record goes to GatherError instead, though
  // GetEffectiveStatus still gives GatherPending while other versions are awaited.
  if (request.unsubscribe) {
    found->second.SetError(MakeRef("failed"), ExpectedVersion());
  } else {
    found->second.AddPendingRequest(request);
  }
  requests_.push_back(request);
  Log("debug", "QueueSiteGatherRequestImplementation, Queued: " + url +
                   " isMarqueeSite=" + (request.isMarqueeSite ? "true" : "false"));
}

// Takes mutex_ itself, so a caller must not hold it. The requester goes into the request and the
// messages, while the peer is what the bounds on new sites count. A refused site gets neither an
// ID nor a record and the method returns without an exception, so a later lookup of the URL
// answers that it is unknown.
void GatherState::QueueSiteGatherRequest(UStringRef<UTF8> url, const ExpectedVersion& expected,
                                         std::uint32_t serialNumber, std::uint32_t childVersion, bool isMarqueeSite,
                                         const ManyVersion& childManyVersion, const IPAddress* requester,
                                         const IPAddress* peer) {
  // Who asks matters only for a site without an ID; the registration list
  // and the masthead are asked before the lock is taken.
  const bool unknown = urlMap_.GetID(url) == 0 && !CanonicalGatherURL(url).IsEmpty();
  const NewSiteAsker asker = ClassifyNewSiteAsker(url, peer, unknown);
  std::lock_guard<std::mutex> hold(mutex_);
  // A site the relay does not know yet is answered as one it cannot gather
  // once the requester, or the relay in all, has made too many of them. (A
  // site that ended since the look-up above is taken as another computer's
  // unless this machine asks.)
  if (urlMap_.GetID(url) == 0 && !CanonicalGatherURL(url).IsEmpty() && !AllowNewSiteID(url, peer, asker)) return;
  const std::uint32_t siteID = urlMap_.GetOrCreateID(url);
  // Zero is the map's answer for a URL without an ID, so it must not become a key of sites_.
  if (siteID == 0) {
    LogMessage(MakeRef("critical")) << "Unable to create site id for URL: " << std::string(AsStringView(url))
                                    << FromSuffix(requester);
    throw UnableToGenerateSiteID();
  }
  SiteGatherParams request;
  // A site that has just got its ID has no record yet: the request keeps its default versions and
  // QueueSiteGatherRequestImplementation adds the record.
  auto found = sites_.find(siteID);
  if (found != sites_.end()) {
    request.committedVersion = found->second.committedVersion;
    request.heldManyVersion = found->second.committedManyVersion;
    // Renewed even if the request is then dropped as a duplicate. NewSiteVersion reads this time
    // to decide whether anyone still wants the site.
    found->second.lastRequestedTime = CurrentLocalTimePoint();
  }
  request.siteID = siteID;
  request.expectedVersion = expected;
  request.siteURL = CopiedUString<UTF8>(url);
  request.actionSiteEpoch = actionSiteEpoch_;
  request.serialNumber = serialNumber;
  request.childVersion = childVersion;
  request.childManyVersion = childManyVersion;
  request.isMarqueeSite = isMarqueeSite;
  if (requester != nullptr) request.requesterAddress = *requester;
  QueueSiteGatherRequestImplementation(request);
}

// For callers without a child's versions to pass on: the child version becomes 0 and its
// ManyVersion empty.
void GatherState::QueueSiteGatherRequest(UStringRef<UTF8> url, const ExpectedVersion& expected,
                                         std::uint32_t serialNumber, bool isMarqueeSite,
                                         const IPAddress* requester, const IPAddress* peer) {
  QueueSiteGatherRequest(url, expected, serialNumber, 0, isMarqueeSite, ManyVersion(), requester, peer);
}

// Asks for the committed version again after damage was found in it. A site without a record is
// logged and ignored, since there is no committed version to repair.
void GatherState::CorruptedSiteGather(std::uint32_t siteID, std::uint32_t corruptVersion, UStringRef<UTF8> message,
                                      bool mergeWithQueued, const IPAddress* requester) {
  std::lock_guard<std::mutex> hold(mutex_);
  Log("debug", std::to_string(siteID) + ": " + std::string(AsStringView(message)));
  auto found = sites_.find(siteID);
  if (found == sites_.end()) {
    LogMessage(MakeRef("critical")) << "Call to CorruptedSiteGather with unknown site id: " << std::to_string(siteID)
                                    << FromSuffix(requester);
    return;
  }
  const std::uint32_t committed = found->second.committedVersion;
  // A report about an older version is out of date. With version 12 committed, a report on 11 is
  // dropped, while one on 12 goes on; 0 skips the test and goes on as well.
  if (corruptVersion != 0 && corruptVersion < committed) {
    Log("debug", "Current version of the site " + std::to_string(committed) +
                     " is not corrupted, discarding gather request");
    return;
  }
  SiteGatherParams request;
  request.siteID = siteID;
  request.siteURL = urlMap_.GetURL(siteID);
  // Being of the CRC kind, this version passes the test that turns integral versions away from
  // sites that are not external.
  request.expectedVersion = ExpectedVersion::CRC(committed);
  request.actionSiteEpoch = actionSiteEpoch_;
  request.corrupted = true;
  request.mergeWithQueued = mergeWithQueued;
  if (requester != nullptr) request.requesterAddress = *requester;
  QueueSiteGatherRequestImplementation(request);
}

// The caller holds mutex_. The announced version is recorded first, and a gather follows just for
// a site that was asked for lately. lastRequestedTime is left alone, so announcements by
// themselves do not keep an unused site being gathered.
void GatherState::NewSiteVersion(std::uint32_t siteID, std::uint32_t version, bool isCRC) {
  auto found = sites_.find(siteID);
  if (found == sites_.end()) return;
  SiteStatus& record = found->second;
  const TimePoint lastRequested = record.lastRequestedTime;
  // The old values are copied before the setters overwrite them; without the copies the match
  // tests below would compare the new version with itself and queue nothing.
  const std::uint32_t previous = record.expectedParentVersion;
  const std::uint32_t previousCRC = record.expectedParentVersionCRC;
  if (isCRC) {
    record.SetExpectedParentVersionCRC(version);
  } else {
    record.SetExpectedParentVersion(version);
  }
  const TimePoint elapsed = CurrentLocalTimePoint() - lastRequested;
  // A negative time, from a clock set back, is treated like one too long ago. The new expected
  // version stays recorded either way, so later readers of the record see it.
  if (elapsed < 0 || elapsed > options_.GetPreGatherThreshold()) {
    Log("debug", "NewSiteVersion, Not Queued Because Of elapsedTime, siteid = " + std::to_string(siteID));
    return;
  }
  // A repeated announcement brings no second gather. Each kind is compared with its own previous
  // value, as an integral version and a CRC may be equal numbers by chance.
  if (!isCRC && version == previous) {
    Log("debug", "NewSiteVersion, Not Queued Because Of Version match, version = " + std::to_string(version) +
                     " siteid = " + std::to_string(siteID));
    return;
  }
  if (isCRC && version == previousCRC) {
    Log("debug", "NewSiteVersion, Not Queued Because Of VersionCRC match, versionCRC = " + std::to_string(version));
    return;
  }
  SiteGatherParams request;
  request.siteID = siteID;
  request.siteURL = urlMap_.GetURL(siteID);
  request.committedVersion = record.committedVersion;
  request.expectedVersion = isCRC ? ExpectedVersion::CRC(version) : ExpectedVersion::Integral(version);
  request.actionSiteEpoch = actionSiteEpoch_;
  request.heldManyVersion = record.committedManyVersion;
  QueueSiteGatherRequestImplementation(request);
}

// Locks once for the whole walk, which is why NewSiteVersion expects the lock to be held. URLs
// that have an ID but no record are passed over there.
void GatherState::NewActionSiteVersion(std::uint32_t version, bool isCRC) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& [url, siteID] : urlMap_.GetAll()) {
    if (IsAction(url)) NewSiteVersion(siteID, version, isCRC);
  }
}

// Different URLs can have the same checksum, so the walk goes on after a match and handles each of
// them.
void GatherState::NewSiteVersionForURLChecksum(std::uint32_t version, std::uint32_t urlChecksum, bool isCRC) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& [url, siteID] : urlMap_.GetAll()) {
    if (URLChecksum(url) == urlChecksum) NewSiteVersion(siteID, version, isCRC);
  }
}

// ---- outcomes ---------------------------------------------------------------------------

void GatherState::MarkSitePendingForArchive(std::uint32_t siteID, const std::function<void()>& pause) {
  // Ten attempts of one second make the ten seconds named in the message below. When a pause
  // function is given, its duration decides instead.
  constexpr int Attempts = 10;
  for (int attempt = 0; attempt < Attempts; ++attempt) {
    {
      // The lock covers a single attempt and is released before the wait; a running gather needs
      // it to report its outcome and so end the pending state.
      std::lock_guard<std::mutex> hold(mutex_);
      // A site first met in an archive has its ID but no record yet; without
      // one the archive's success could not be recorded at all.
      const bool known = sites_.count(siteID) != 0;
      // This call adds a missing record, so known has to be read before it. A record added here is
      // claimed at once, whatever status it starts with.
      SiteStatus& record = FindOrAddSiteStatus(siteID);
      if (!known || record.GetEffectiveStatus() != GatherPending) {
        // Marks the site pending without putting anything into requests_, so no worker gathers it
        // meanwhile. It also replaces lastRequest with an empty request.
        record.AddPendingRequest(SiteGatherParams());
        return;
      }
    }
    if (pause) {
      pause();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
  }
  LogMessage(MakeRef("critical")) << "Unable to load archive for site id " << std::to_string(siteID)
                                  << ".  Unable to acquire lock after 10 seconds.";
}

// Does the part of a successful gather that needs mutex_ and returns what the rest needs: known is
// false without a record, committed is false when nothing newer came, and url is filled just for a
// commit.
GatherState::CommitOutcome GatherState::CommitSiteGather(std::uint32_t siteID, UStringRef<UTF8> message,
                                                         std::uint32_t version, const ManyVersion& manyVersion,
                                                         const ExpectedVersion& expected,
                                                         const FileLocation& location) {
  std::lock_guard<std::mutex> hold(mutex_);
  Log("debug", std::to_string(siteID) + ": " + std::string(AsStringView(message)));
  // Comes before the site lookup, so the lists are saved even when the site ID turns out to be
  // unknown.
  SaveRevocations();
  auto found = sites_.find(siteID);
  if (found == sites_.end()) {
    LogMessage(MakeRef("critical")) << "Call to SuccessfulSiteGather with unknown site id: "
                                    << std::to_string(siteID);
    return CommitOutcome{};
  }
  SiteStatus& record = found->second;
  // With a zero ManyVersion the integral versions decide: if 7 is held, 7 or 5 is nothing new and
  // 8 is committed. Otherwise the question is whether the held components are all at least the new
  // ones.
  const bool sameVersion =
      IsZero(manyVersion)
          ? version <= record.committedVersion
          : ManyVersion::AllComponentsAtLeast(record.committedManyVersion.Components(), manyVersion.Components());
  if (sameVersion) {
    record.MarkSameVersion(expected);
    return CommitOutcome{true, false, std::string()};
  }
  // Memory first, then the state file, then the clients, so that a client told of the version can
  // already find it here. A failed write does not undo the commit, and the next Save writes all
  // records again.
  record.Commit(version, manyVersion, expected, location);
  Save();
  const std::string url = View(urlMap_.GetURL(siteID));
  Log("debug", "SuccessfulSiteGather: " + url);
  // Runs under mutex_, so the notifier must not call back into a method of this class that locks.
  NotifyClients(siteID);
  return CommitOutcome{true, true, url};
}

// False says that the site ID has no record. A gather that brought nothing newer, or an action
// site without a masthead file, still gives true.
bool GatherState::SuccessfulSiteGather(std::uint32_t siteID, UStringRef<UTF8> message, std::uint32_t version,
                                       const ManyVersion& manyVersion, const ExpectedVersion& expected,
                                       const FileLocation& location) {
  const CommitOutcome outcome = CommitSiteGather(siteID, message, version, manyVersion, expected, location);
  if (!outcome.known) return false;
  // The masthead is read and its signature checked without the lock; a new
  // action-site version may bring new TLS demands or a new signer.
  if (!outcome.committed || !IsAction(outcome.url)) return true;
  const FileLocation file = FileLocation::Child(location, MakeRef("ActionSite.aqdm"));
  FileStats stats;
  // A version without this file has no settings to follow, and its commit stands.
  if (FileStats::Query(stats, file) != 0 || !stats.Exists()) return true;
  Masthead masthead;
  masthead.LoadFromFile(file, ActionSiteMastheads);
  FollowActionSiteMasthead(masthead);
  return true;
}

// Must be called without mutex_. It compares the masthead with the remembered settings, stores the
// differences under the lock and then tells the listeners of changes alone, so the same masthead a
// second time calls nobody.
void GatherState::FollowActionSiteMasthead(const Masthead& masthead) {
  const bool sha384Signed = HasBuiltInSigningAuthority(masthead, DigestNID::SHA384);
  const bool requireTLS13 = masthead.Headers.RequireTLS13 != 0;
  const std::string_view cipherList = masthead.Headers.TLSCiphers;
  bool fireSigner = false;
  // Optional, because an empty cipher list can itself be a change; testing the text for emptiness
  // would miss it.
  std::optional<CopiedUString<UTF8>> firedCiphers;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // This flag goes from false to true and is not set back here, so the signer callbacks run at
    // most once in the life of the object.
    if (!sha384AuthoritySeen_ && sha384Signed) {
      sha384AuthoritySeen_ = true;
      fireSigner = true;
    }
    // A change of either setting sends both, as each callback takes the pair.
    if (requireTLS13 != requireTLS13_ || cipherList != AsStringView(tlsCipherList_.Ref())) {
      requireTLS13_ = requireTLS13;
      tlsCipherList_ = CopiedUString<UTF8>(MakeRef(cipherList));
      // A copy of its own, so the callbacks do not read tlsCipherList_ after the lock is released.
      firedCiphers = tlsCipherList_;
    }
  }
  // Outside the lock: the callbacks send requests and may call back in.
  if (fireSigner) {
    for (const auto& callback : signerNotification) callback(true);
  }
  if (firedCiphers) {
    for (const auto& callback : tlsSettingsNotification) callback(requireTLS13, firedCiphers->Ref());
  }
}

// Ends the pending state when the parent had nothing newer. No committed field changes, so neither
// the state file is written nor a client told.
void GatherState::GatheredSameVersion(std::uint32_t siteID, const ExpectedVersion& expected,
                                      UStringRef<UTF8> message) {
  std::lock_guard<std::mutex> hold(mutex_);
  Log("debug", std::to_string(siteID) + ": " + std::string(AsStringView(message)));
  SaveRevocations();
  auto found = sites_.find(siteID);
  if (found == sites_.end()) {
    LogMessage(MakeRef("critical")) << "Call to GatheredSameVersion with unknown site id: "
                                    << std::to_string(siteID);
    return;
  }
  found->second.MarkSameVersion(expected);
}

void GatherState::RetrySiteGather(std::uint32_t siteID, const ExpectedVersion& expected, UStringRef<UTF8> message) {
  std::lock_guard<std::mutex> hold(mutex_);
  const std::string text = std::to_string(siteID) + ": " + std::string(AsStringView(message));
  Log("debug", text);
  auto found = sites_.find(siteID);
  if (found == sites_.end()) {
    LogMessage(MakeRef("critical")) << "Call to RetrySiteGather with unknown site id: " << std::to_string(siteID);
    return;
  }
  // SetError takes the failed version out of pendingVersions. This has to come first, or the
  // repeated request would be dropped as one whose gather is still pending.
  found->second.SetError(MakeRef(text), expected);
  // A copy, because queueing writes the record's lastRequest and the argument must not be that
  // same field. It is the latest request marked as pending, which need not be the one that failed.
  const SiteGatherParams again = found->second.lastRequest;
  QueueSiteGatherRequestImplementation(again);
}

// Records the failure under the lock and clears leftovers after releasing it. The clearing is done
// just when the site's ID has ended.
void GatherState::FailedSiteGather(std::uint32_t siteID, const ExpectedVersion& expected, UStringRef<UTF8> message,
                                   const IPAddress* requester) {
  bool ended = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ended = RecordFailedSiteGather(siteID, expected, message, requester);
  }
  if (ended) RemoveLeftoversOfEndedSite(siteID);
}

// The caller holds mutex_. Ending the ID gives its place in the URL map back, so a wrong address
// does not count against the bound on site IDs for good. True means that the record and the ID are
// gone and references to the record are no longer valid.
bool GatherState::EndSiteNeverGathered(std::uint32_t siteID) {
  const auto found = sites_.find(siteID);
  if (found == sites_.end()) return false;
  const SiteStatus& record = found->second;
  const bool neverGathered = record.committedLocation.IsEmpty() && record.committedVersion == 0 &&
                             record.committedManyVersion == ManyVersion();
  // A version still pending means that another gather may yet succeed, and its outcome needs the
  // record.
  if (!neverGathered || !record.pendingVersions.empty()) return false;
  sites_.erase(found);
  // Requests still queued for this ID would otherwise be gathered for a site without a record.
  std::erase_if(requests_, [siteID](const SiteGatherParams& queued) { return queued.siteID == siteID; });
  Save();
  // The text has to be fetched while the map still knows the ID; it is needed for the removal and
  // for the log line.
  const CopiedUString<UTF8> url = urlMap_.GetURLText(siteID);
  urlMap_.RemoveCanonical(url.Ref());
  Log("debug", std::to_string(siteID) + ": never gathered, its site ID ends: " + View(url));
  return true;
}

// The caller holds mutex_. Returns true when the site's ID ended with this failure, which tells
// FailedSiteGather to clear the leftovers.
bool GatherState::RecordFailedSiteGather(std::uint32_t siteID, const ExpectedVersion& expected,
                                         UStringRef<UTF8> message, const IPAddress* requester) {
  const std::string text = std::to_string(siteID) + ": " + std::string(AsStringView(message)) + FromSuffix(requester);
  // A missing site is recognised by the wording of the message, so whoever changes these texts
  // where they are produced has to change them here too.
  const bool notFound = text.find("http failure code 404") != std::string::npos ||
                        text.find("location does not exist.") != std::string::npos;
  auto found = sites_.find(siteID);
  // IsSet is asked first because Value throws for an unset version. Any number other than zero,
  // expected or recorded, is a sign that the site has existed.
  bool everHeld = expected.IsSet() && expected.Value() != 0;
  if (found != sites_.end()) {
    const SiteStatus& record = found->second;
    everHeld = everHeld || record.committedVersion != 0 || record.committedManyVersionHash != 0 ||
               record.expectedParentVersion != 0 || record.expectedParentVersionCRC != 0;
  }
  // A site the parent never had is not worth an error line.
  Log(options_.GetLogGatherFailedAsError() && !(notFound && !everHeld) ? "critical" : "debug", text);
  if (found == sites_.end()) {
    LogMessage(MakeRef("critical")) << "Call to FailedSiteGather with unknown site id: " << std::to_string(siteID);
    return false;
  }
  // The whole text, with site ID and requester, becomes the message that GetStatusReport shows.
  // SetError also removes the pending version, which EndSiteNeverGathered needs in order to find
  // none left.
  found->second.SetError(MakeRef(text), expected);
  return EndSiteNeverGathered(siteID);
}

// The caller holds mutex_, and the site needs a record, or GetSiteStatus throws. Action sites and
// other sites that are not external announce their ManyVersion, external ones their integral
// version.
void GatherState::NotifyClients(std::uint32_t siteID) {
  SiteStatus& record = GetSiteStatus(siteID, nullptr);
  const CopiedUString<UTF8> url = urlMap_.GetURL(siteID);
  const std::string text = View(url);
  if (IsAction(text)) {
    Log("debug", "NotifyClients, GatherAction: " + text);
    if (notifier_ != nullptr) notifier_->NotifyActionSiteVersion(record.committedManyVersion);
  } else if (IsExternal(text)) {
    Log("debug", "NotifyClients, GatherHash: " + text);
    if (notifier_ != nullptr) notifier_->NotifySiteVersion(url.Ref(), record.committedVersion);
  } else {
    Log("debug", "NotifyClients, GatherHash: " + text);
    if (notifier_ != nullptr) notifier_->NotifySiteManyVersion(url.Ref(), record.committedManyVersion);
  }
}

// ---- the parent's version -----------------------------------------------------------------

std::uint32_t GatherState::GetExpectedVersionOfParent(UStringRef<UTF8> url, const IPAddress* requester,
                                                      ParentVersionKind kind, bool useCached) {
  // Integral version and checksum have separate cached values and check times, so asking for one
  // does not put off the question for the other. The method is entered without mutex_, which is
  // held before and after the question to the parent but not during it.
  const bool checksum = kind == ParentVersionKind::Checksum;
  TimePoint checked = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    SiteStatus& record = GetSiteStatusForURL(url, requester);
    const std::uint32_t cached = checksum ? record.expectedParentVersionCRC : record.expectedParentVersion;
    TimePoint& checkTime = checksum ? record.parentVersionCRCCheckTime : record.parentVersionCheckTime;
    // Remembered so that a failed question can put the old check time back.
    checked = checkTime;
    const TimePoint now = CurrentLocalTimePoint();
    // A check time in the future (clock set back) is not trusted.
    if (useCached || parentRequester_ == nullptr ||
        (now - checked >= 0 && now - checked < options_.GetSiteVersionPollingPeriod())) {
      return cached;
    }
    // Callers arriving while the question is out keep to the cached value.
    checkTime = now;
    record.failingPolling = false;
  }
  try {
    // The leading colons select the free function of the same name, which asks the parent, instead
    // of this method. parentRequester_ is not null here, since the test above has returned in that
    // case.
    const std::uint32_t version = ::GetExpectedVersionOfParent(url, checksum, *parentRequester_, requester);
    urlMap_.ClearParentVersionErrorReport(url);
    std::lock_guard<std::mutex> hold(mutex_);
    // Looked up again because the record may have been removed while the lock was released; the
    // reference from the first block must not be used here.
    SiteStatus& record = GetSiteStatusForURL(url, requester);
    if (checksum) {
      record.SetExpectedParentVersionCRC(version);
    } else {
      record.SetExpectedParentVersion(version);
    }
    return version;
  } catch (const UnableToGetVersionFromParent&) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      SiteStatus& record = GetSiteStatusForURL(url, requester);
      record.failingPolling = true;
      // The next caller asks again at once.
      (checksum ? record.parentVersionCRCCheckTime : record.parentVersionCheckTime) = checked;
    }
    if (urlMap_.ShouldReportParentVersionError(url)) {
      LogMessage(MakeRef("critical")) << "GetExpectedVersionOfParent Error: "
                                      << std::string(AsStringView(CurrentExceptionMessage().Ref()));
    }
    // With useCached true this call returns at the first test, so the repetition ends after one
    // step. The block above has released mutex_ by now, which the call needs in order to lock
    // again.
    return GetExpectedVersionOfParent(url, requester, kind, true);
  }
}

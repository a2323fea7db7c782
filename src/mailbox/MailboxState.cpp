/*
 * Keeps a relay's mailbox records in step with its parent, answers child relays from them, and
 * rebuilds each computer's signed listing on demand. Reports, notifications and child requests put
 * computer IDs and reported versions into a queue guarded by lock_ and raise queueEvent_;
 * ProcessMailboxQueue drains that queue, asks the parent in batches, stores the answers and
 * announces them. Finished listings are kept in a bounded cache under a second lock, sitesLock_,
 * and the database's change callbacks evict them. A change counter under the same lock stops a
 * listing built from older data from entering the cache after a change.
 */
#include "mailbox/MailboxState.h"

#include <cstddef>
#include <iterator>
#include <map>

#include "crypto/pkcs7/SMIMEOutput.h"
#include "crypto/x509/CertificateStacks.h"
#include "encoding/TimeText.h"
#include "foundation/errors/LogSeam.h"
#include "mailbox/MailboxDirList.h"
#include "mailbox/MailboxFileStore.h"
#include "registration/ClientRegistrationList.h"

namespace {

bool MailboxDebugEnabled() { return IsLogCategoryEnabled(MakeRef("debug")); }

void MailboxDebug(const std::string& line) {
  if (MailboxDebugEnabled()) LogMessage("debug") << MakeRef(std::string_view(line));
}

std::string VersionText(const ManyVersion& version) {
  return std::string(ManyVersionText(version.Components()).View());
}

std::string EpochText(std::int64_t epoch) { return std::string(FormatTimePoint(epoch, 0, 0).View()); }

// Holds when no component of a is below its counterpart in b, so equal versions dominate each
// other: "3,1" dominates "3,1", but "2,5" does not dominate "3,1", because 2 is less than 3.
bool Dominates(const ManyVersion& a, const ManyVersion& b) {
  return ManyVersion::AllComponentsAtLeast(a.Components(), b.Components());
}

bool StrictlyDominates(const ManyVersion& a, const ManyVersion& b) {
  return ManyVersion::DominatesAfterFirstDifference(a.Components(), b.Components());
}

// The default-constructed version stands for "none known": a computer without a client report gets
// it in AnswerMailboxRequest, and a placeholder record has it.
bool IsZeroVersion(const ManyVersion& version) { return version == ManyVersion(); }

// Walks the stored entries alongside the asked ones: the database answers
// only for computers it knows, in the order asked.
class StoredVersionCursor {
 public:
  // Holds a reference, so the stored list must outlive the cursor and stay unchanged while
  // pointers from Next are in use.
  explicit StoredVersionCursor(const std::vector<MailboxVersionEntry>& stored) : stored_(stored) {}
  // Call it once for each asked ID, in the order asked. With 5, 7 and 9 asked and 5 and 9 stored,
  // Next(5) returns the first entry, Next(7) returns null without moving on, and Next(9) finds the
  // second. Skipping a call for a stored ID would leave the cursor stuck there and make later
  // computers look unknown.
  const ManyVersion* Next(std::uint64_t computerID) {
    if (at_ < stored_.size() && stored_[at_].computerID == computerID) return &stored_[at_++].version;
    return nullptr;
  }

 private:
  const std::vector<MailboxVersionEntry>& stored_;
  std::size_t at_ = 0;
};

}  // namespace

// The arguments other than the directory are held by reference and must outlive this object. The
// closing poll queues every registered computer, so the first call of ProcessMailboxQueue already
// has a full gather to do.
MailboxState::MailboxState(const FileLocation& mailboxDirectory, MailboxDatabase& database,
                           ClientRegistrationList& registrations, MailboxAnnouncer& announcer,
                           HTTPRequester& parentRequester)
    : mailboxDirectory_(mailboxDirectory),
      database_(database),
      registrations_(registrations),
      announcer_(announcer),
      parentRequester_(parentRequester) {
  database_.SetChangeObserver(this);
  PollAllMailboxes();
}

// Detaches the observer so that the database, which outlives this object, does not call into a
// destroyed one.
MailboxState::~MailboxState() { database_.SetChangeObserver(nullptr); }

// A cached listing carries the version it was built from, which spares the database a query. The
// lock is let go before the database is asked, since sitesLock_ is not recursive and the
// database's change callbacks take it too.
ManyVersion MailboxState::GetMailboxVersion(std::uint64_t computerID) {
  {
    const std::lock_guard<std::mutex> hold(sitesLock_);
    if (const auto found = writtenSites_.find(computerID); found != writtenSites_.end()) return found->second.version;
  }
  return database_.GetComputerVersion(computerID);
}

// The set merges an ID queued several times into one gather. The event is raised under lock_, the
// lock under which ProcessMailboxQueue empties the set and resets the event, so the two stay in
// agreement.
void MailboxState::Queue(const std::vector<std::uint64_t>& computerIDs) {
  RecursiveLockGuard hold(lock_);
  queuedComputers_.insert(computerIDs.begin(), computerIDs.end());
  queueEvent_.Signal();
}

bool MailboxState::IsDescendant(std::uint64_t computerID) { return registrations_.IsRegistered(computerID); }

void MailboxState::PollAllMailboxes() { Queue(registrations_.GetRegisteredComputerIDs()); }

// Queues a gather just for a registered computer the database does not know yet. The placeholder
// is added before queueing, so a repeated request finds the computer known and is ignored instead
// of queueing it again.
void MailboxState::RequestMailboxGather(std::uint64_t computerID) {
  const std::string id = std::to_string(computerID);
  if (!IsDescendant(computerID)) {
    MailboxDebug("Ignoring mailbox request for computer " + id + ": the client is not a descendant");
    return;
  }
  if (database_.HasComputer(computerID)) {
    MailboxDebug("Ignoring mailbox request for computer " + id +
                 ": the mailbox will be gathered at the next polling interval");
    return;
  }
  database_.AddComputer(computerID);
  MailboxDebug("Queueing gather of computer " + id + " mailbox in response to a request from a child agent");
  Queue({computerID});
}

// The version and the ID go in under one hold of lock_, so a pass that takes the queue gets both
// or neither.
void MailboxState::ReportClientMailboxVersion(std::uint64_t computerID, const ManyVersion& version) {
  RecursiveLockGuard hold(lock_);
  pendingVersions_.push_back({computerID, version});
  queuedComputers_.insert(computerID);
  queueEvent_.Signal();
}

void MailboxState::ProcessMailboxNotifications(const std::vector<MailboxVersionEntry>& entries) {
  std::vector<MailboxVersionEntry> kept;
  std::vector<std::uint64_t> keptIDs;
  for (const MailboxVersionEntry& entry : entries) {
    if (IsDescendant(entry.computerID)) {
      kept.push_back(entry);
      keptIDs.push_back(entry.computerID);
    } else {
      MailboxDebug("Ignoring mailbox notification for computer " + std::to_string(entry.computerID) +
                   ": the client is not a descendant");
    }
  }
  // keptIDs was filled in the same order as kept, which the cursor depends on when the loop below
  // walks kept.
  const std::vector<MailboxVersionEntry> stored = database_.GetComputerVersions(keptIDs);
  StoredVersionCursor cursor(stored);
  std::vector<std::uint64_t> selected;
  for (const MailboxVersionEntry& entry : kept) {
    const ManyVersion* local = cursor.Next(entry.computerID);
    const std::string id = std::to_string(entry.computerID);
    // A computer with no stored record is gathered as well. A stored "3,1" makes a notice of "3,1"
    // or "2,1" needless, while a stored "2,5" does not cover "3,1" and leads to a gather.
    if (local && Dominates(*local, entry.version)) {
      MailboxDebug("Ignoring mailbox notification for computer " + id + ": the local mailbox version " +
                   VersionText(*local) + " dominates the version in the notification " + VersionText(entry.version));
    } else {
      MailboxDebug("Queueing gather of computer " + id + " mailbox in response to notification");
      selected.push_back(entry.computerID);
    }
  }
  if (!selected.empty()) Queue(selected);
}

// Makes two separate decisions for each registered computer: whether the stored record goes into
// the answer, and whether a newer one must be gathered from the parent. Both can hold at once, so
// the asker gets what is here now while the gather runs later.
MailboxResponse MailboxState::AnswerMailboxRequest(const MailboxRequest& request) {
  const MailboxEpoch stored = database_.ReadActionSiteEpoch();
  // Versions from different epochs are not compared: the answer then carries the stored epoch and
  // no records. If either side has no epoch yet, the request is handled normally.
  if (stored && request.actionSiteEpoch && *stored != *request.actionSiteEpoch) {
    MailboxDebug("Ignoring mailbox request: the actionsite epoch in the request " +
                 EpochText(*request.actionSiteEpoch) + " does not match our actionsite epoch " + EpochText(*stored));
    MailboxResponse onlyEpoch;
    onlyEpoch.version = 2;
    onlyEpoch.actionSiteEpoch = stored;
    return onlyEpoch;
  }

  std::vector<std::uint64_t> asked;
  asked.reserve(request.mailboxVersions.size());
  for (const MailboxVersionEntry& entry : request.mailboxVersions) asked.push_back(entry.computerID);
  const std::set<std::uint64_t> registered = registrations_.FilterRegistered(asked);
  const std::vector<MailboxVersionEntry> storedVersions = database_.GetComputerVersions(asked);

  // A computer named twice in the client list counts with its first entry.
  std::map<std::uint64_t, ManyVersion> clientVersions;
  for (const MailboxVersionEntry& entry : request.clientVersions) clientVersions.try_emplace(entry.computerID, entry.version);

  StoredVersionCursor cursor(storedVersions);
  std::vector<std::uint64_t> answer;
  std::vector<std::uint64_t> gather;
  std::vector<MailboxVersionEntry> newPending;
  // Computers not below this relay get one line per request however many
  // the request names, so a request cannot write a line per entry.
  std::uint64_t firstStranger = 0;
  std::size_t strangers = 0;
  for (const MailboxVersionEntry& entry : request.mailboxVersions) {
    // The cursor must advance before the registration check, because storedVersions was asked for
    // all the IDs, including those skipped just below.
    const ManyVersion* local = cursor.Next(entry.computerID);
    const std::string id = std::to_string(entry.computerID);
    if (!registered.contains(entry.computerID)) {
      if (strangers++ == 0) firstStranger = entry.computerID;
      continue;
    }
    if (!local) {
      MailboxDebug("Queueing gather of computer " + id + " mailbox in response to a request from a child relay");
      gather.push_back(entry.computerID);
      continue;
    }
    // The record is sent unless the asker's version is at least as high in every component, so an
    // asker with an equal version gets nothing.
    if (!Dominates(entry.version, *local)) answer.push_back(entry.computerID);
    const auto client = clientVersions.find(entry.computerID);
    const ManyVersion clientVersion = client == clientVersions.end() ? ManyVersion() : client->second;
    // A client report ahead of the asker's version replaces it as the version to look for. With
    // single-component versions, asker 2, stored 3 and client 5 send the stored record and queue a
    // gather with 5 pending; client 3 sends the record but queues nothing, as the stored one
    // already suffices.
    if (!IsZeroVersion(clientVersion) && StrictlyDominates(clientVersion, entry.version)) {
      if (StrictlyDominates(clientVersion, *local)) {
        newPending.push_back({entry.computerID, clientVersion});
        gather.push_back(entry.computerID);
      }
    } else if (StrictlyDominates(entry.version, *local)) {
      newPending.push_back({entry.computerID, entry.version});
      gather.push_back(entry.computerID);
    }
  }

  if (strangers != 0) {
    MailboxDebug("Ignoring mailbox request for computer " + std::to_string(firstStranger) +
                 ": the client is not a descendant" +
                 (strangers > 1 ? " (nor are " + std::to_string(strangers - 1) + " more computers of the request)" : ""));
  }
  if (!gather.empty()) {
    database_.AddComputers(gather);
    RecursiveLockGuard hold(lock_);
    queuedComputers_.insert(gather.begin(), gather.end());
    // New versions go in front of the waiting ones, and ProcessMailboxQueue sends from the front,
    // so they leave with the earliest request.
    pendingVersions_.insert(pendingVersions_.begin(), newPending.begin(), newPending.end());
    queueEvent_.Signal();
  }
  return database_.ReadMailboxes(answer);
}

// Serves the cached listing or builds it first. The shared pointer keeps the bytes alive if the
// entry is evicted meanwhile, so output, which may be slow, is written without holding sitesLock_.
// Two threads that miss at the same time may both build the listing.
void MailboxState::WriteMailboxSite(DataReceiver& output, std::uint64_t computerID) {
  std::shared_ptr<const std::string> site;
  std::uint64_t changesSeen = 0;
  {
    const std::lock_guard<std::mutex> hold(sitesLock_);
    if (const auto found = writtenSites_.find(computerID); found != writtenSites_.end()) {
      site = found->second.bytes;
    } else {
      // Read before the database is, so that a change reported during the build makes the count
      // differ and KeepWrittenSite discards the result.
      changesSeen = changesReported_;
    }
  }
  if (!site) {
    auto built = std::make_shared<std::string>();
    StringReceiver written;
    written.SetTarget(built.get());
    const ManyVersion version = BuildMailboxSite(written, computerID);
    site = std::move(built);
    // A placeholder's site is never kept: the first real record replaces it.
    if (!IsZeroVersion(version)) KeepWrittenSite(computerID, WrittenSite{version, site}, changesSeen);
  }
  output.ReceiveAll(*site);
}

void MailboxState::MailboxesChanged(const std::vector<std::uint64_t>& computerIDs) {
  const std::lock_guard<std::mutex> hold(sitesLock_);
  // Counted even when none of the computers has a cached listing, since one may be under
  // construction from the old record. The count is shared, so a change to one computer also keeps
  // a listing being built for another out of the cache; that one is simply built again next time.
  ++changesReported_;
  for (std::uint64_t id : computerIDs) {
    if (const auto found = writtenSites_.find(id); found != writtenSites_.end()) DropWrittenSiteLocked(found);
  }
}

void MailboxState::AllMailboxesChanged() {
  // Up to the byte bound of sites are freed after the lock is let go, so
  // the requests that wait for it do not wait for that too.
  std::map<std::uint64_t, WrittenSite> dropped;
  // Locals are destroyed in reverse order, so declaring the guard after `dropped` is what releases
  // the lock before the listings are freed.
  const std::lock_guard<std::mutex> hold(sitesLock_);
  ++changesReported_;
  dropped.swap(writtenSites_);
  writtenSitesBytes_ = 0;
}

// The caller must hold sitesLock_. The size is subtracted first because erasing invalidates the
// iterator.
void MailboxState::DropWrittenSiteLocked(std::map<std::uint64_t, WrittenSite>::iterator site) {
  writtenSitesBytes_ -= site->second.bytes->size();
  writtenSites_.erase(site);
}

void MailboxState::KeepWrittenSite(std::uint64_t computerID, WrittenSite site, std::uint64_t changesSeen) {
  const std::size_t size = site.bytes->size();
  const std::lock_guard<std::mutex> hold(sitesLock_);
  if (changesReported_ != changesSeen) return;
  // Another thread may have cached the same computer since the miss. Its entry goes first, so its
  // bytes are not counted twice when room is made.
  if (const auto old = writtenSites_.find(computerID); old != writtenSites_.end()) DropWrittenSiteLocked(old);
  if (size > MaxWrittenSiteBytes) return;
  // Room is made with the computers after this one (round the end), so no
  // range of computer IDs is always the one to lose its sites.
  while (!writtenSites_.empty() &&
         (writtenSites_.size() >= MaxWrittenSites || writtenSitesBytes_ + size > MaxWrittenSitesBytes)) {
    // With 10, 20 and 40 cached and 30 coming in, 40 goes first, then 10, then 20, until both the
    // count and the byte total fit. An empty cache ends the loop.
    auto victim = writtenSites_.upper_bound(computerID);
    if (victim == writtenSites_.end()) victim = writtenSites_.begin();
    DropWrittenSiteLocked(victim);
  }
  writtenSitesBytes_ += size;
  writtenSites_.emplace(computerID, std::move(site));
}

// Rebuilds the signed message from the stored signature, so no private key is needed here.
// Failures up to the signature's assembly throw before anything reaches output. The returned
// version is that of the record read, which lets the caller cache listing and version as a
// matching pair.
ManyVersion MailboxState::BuildMailboxSite(DataReceiver& output, std::uint64_t computerID) {
  const MailboxResponse response = database_.ReadMailbox(computerID);
  if (response.computers.empty()) throw NoSuchMailbox();
  if (!response.actionSiteEpoch) ThrowRequirementFailure("c/MailboxState", 574, "response.actionSiteEpoch.IsNotNull()");
  const ComputerMailbox& record = response.computers.front();
  X509Ptr certificate = ReadPEMCertificateFile(MailboxCertificateLocation(mailboxDirectory_, record.certificate));

  // One pass over the listing feeds both the text and its digest.
  std::string listing;
  StringReceiver text;
  text.SetTarget(&listing);
  OpenSSLHashReceiver digest(record.signatureAlgorithm);
  MailboxDirList::Write(text, *response.actionSiteEpoch, record.timestamp, record.version, record.files,
                        response.files);
  digest.Begin();
  // The digest must cover exactly the bytes sent as the message's content; writing the listing
  // differently in the two places would make the signature fail to verify.
  digest.ReceiveRange(reinterpret_cast<const std::uint8_t*>(listing.data()),
                      reinterpret_cast<const std::uint8_t*>(listing.data()) + listing.size());
  digest.End();
  PKCS7Ptr signature = MailboxSignature::MakeSignedData(computerID, digest.GetHashValue(), record.timestamp,
                                                        certificate.get(), record.signature);
  WriteSMIMESignedMessage(output, ByteRange(std::string_view(listing)), signature.get(),
                          HashAlgorithmSet(record.signatureAlgorithm));
  return record.version;
}

// Returns at once when stop is set or nothing is queued, and otherwise repeats passes until the
// queue stays empty, so work queued during a pass is picked up before it returns. A failure to
// reach the parent or to download an item is thrown to the caller.
void MailboxState::ProcessMailboxQueue(Event& stop) {
  while (true) {
    if (Event::WaitForEither(stop, queueEvent_, 0) != &queueEvent_) return;
    std::set<std::uint64_t> computers;
    std::vector<MailboxVersionEntry> pending;
    bool verify = false;
    {
      // The swaps and the reset share one hold of the lock. Were the event reset after the lock is
      // released, a Signal in between would be erased and its computers left waiting for the next
      // one. The verify flag is cleared here and so applies to this pass alone.
      RecursiveLockGuard hold(lock_);
      computers.swap(queuedComputers_);
      pending.swap(pendingVersions_);
      verify = verifyExistingFiles_;
      verifyExistingFiles_ = false;
      queueEvent_.Reset();
    }
    if (computers.empty()) return;
    MailboxDebug("Mailbox gather: beginning mailbox gather");
    auto next = computers.begin();
    while (next != computers.end()) {
      if (stop.Wait(0)) break;
      std::set<std::uint64_t> batch;
      for (std::size_t n = 0; n < BatchSize && next != computers.end(); ++n) batch.insert(*next++);
      const std::string parentURL = GetParentURL();
      // A request carries no more client versions than a parent takes in
      // one; the rest go with the next batch, or with the next pass.
      std::vector<MailboxVersionEntry> sending;
      // With 40000 pending versions and the limit of 16000, three batches carry 16000, 16000 and
      // 8000. If the pass has a single batch, the remaining 24000 are put back after the loop.
      if (pending.size() <= MaxMailboxRequestClientVersions) {
        sending.swap(pending);
      } else {
        const auto cut = pending.begin() + static_cast<std::ptrdiff_t>(MaxMailboxRequestClientVersions);
        sending.assign(std::make_move_iterator(pending.begin()), std::make_move_iterator(cut));
        pending.erase(pending.begin(), cut);
      }
      const MailboxRequest request = database_.MakeMailboxRequest(batch, sending);
      // Returns after the files and certificates named in the answer are on disk, and throws if
      // one cannot be had, so the records stored below do not refer to items that failed to
      // download.
      const MailboxResponse response = RequestMailboxesFromParent(request, parentURL, parentRequester_, stop, verify);
      const MailboxEpoch stored = database_.ReadActionSiteEpoch();
      if (stored && response.actionSiteEpoch && *stored != *response.actionSiteEpoch) {
        MailboxDebug("Mailbox gather: resetting mailbox state because our parent's actionsite epoch " +
                     EpochText(*response.actionSiteEpoch) + " does not match our action site epoch " +
                     EpochText(*stored));
        // Records of another epoch are of no use, so everything is dropped and every registered
        // computer is queued again. That raises the event, and after the break the outer loop
        // starts afresh; the batches not yet sent are covered by the new poll if still registered.
        database_.Clear();
        PollAllMailboxes();
        break;
      }
      if (!response.computers.empty()) {
        MailboxDebug("Mailbox gather: committing new mailboxes");
        // Stored before the announcement, so that a computer that reacts to the notice at once
        // finds the new record here.
        database_.StoreMailboxes(response);
        MailboxDebug("Mailbox gather: sending notifications");
        announcer_.NotifyMailboxes(MakeComputerVersionEntries(response.computers));
      }
    }
    // Versions not sent go back in front of those reported during the pass, so the older ones are
    // sent first.
    if (!pending.empty()) {
      RecursiveLockGuard hold(lock_);
      pendingVersions_.insert(pendingVersions_.begin(), std::make_move_iterator(pending.begin()),
                              std::make_move_iterator(pending.end()));
    }
    MailboxDebug("Mailbox gather: gather complete");
  }
}

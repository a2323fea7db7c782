#pragma once
// MailboxState: keeps the mailboxes of the computers below the relay
// current. Computers are queued (start-up and periodic poll, a client that
// asks for or reports its mailbox, a child relay's request, a notification
// from upstream, corruption recovery); the gather pass asks the parent for
// the queued computers in batches of at most 1,000, brings every named file
// and signer certificate into the file store, stores the answer and tells
// the computers whose mailbox changed.
//
//   MailboxState state(mailboxDirectory, database, registrations, announcer, parentRequester);
//   // the event task "ProcessMailboxQueue" on state.QueueEvent():
//   state.ProcessMailboxQueue(stop);
//   // the "mailbox-request" plug-in:
//   MailboxResponse answer = state.AnswerMailboxRequest(request);
//
// Threads: the queue is touched under one lock that is never held during
// database, registration-list or network work, so requests from below are
// never blocked by a transfer; the pass, the clean-up and the recovery run
// one at a time on the task scheduler's thread.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "crypto/digests/HashValue.h"
#include "gather/plugins/MailboxSiteSource.h"
#include "mailbox/MailboxDatabase.h"
#include "platform/locations/FileLocation.h"
#include "platform/threads/Event.h"
#include "platform/threads/Locks.h"

class ClientRegistrationList;
class HTTPRequester;

// A mailbox the database holds no record of.
VLT_DECLARE_EXCEPTION(NoSuchMailbox, DebuggableException);
// A downloaded mailbox file whose content does not match its digest.
VLT_DECLARE_EXCEPTION(MailboxFileHashMismatch, DebuggableException);
// A downloaded signer certificate that is not exactly one PEM certificate.
VLT_DECLARE_EXCEPTION(MailboxCertificateInvalid, DebuggableException);
// A parent's answer to a mailbox request past the bound of its batch.
VLT_DECLARE_EXCEPTION(MailboxAnswerTooLarge, DebuggableException);
// A mailbox file download past ("VLTRelay", "Mailbox", "FileSizeLimitMB").
VLT_DECLARE_EXCEPTION(MailboxFileTooLarge, DebuggableException);

// Where new mailbox versions are announced to the computers below.
class MailboxAnnouncer {
 public:
  virtual ~MailboxAnnouncer() = default;
  virtual void NotifyMailboxes(const std::vector<MailboxVersionEntry>& entries) = 0;
};

class MailboxState : public MailboxSiteSource, private MailboxChangeObserver {
 public:
  // Computers per request to the parent.
  static constexpr std::size_t BatchSize = MailboxRequestBatchSize;
  // A signer certificate is a few kilobytes of PEM; anything far larger is
  // not one.
  static constexpr std::uint64_t MaxCertificateBytes = 1 << 20;
  // The parent's answer is read whole before it is decoded: it may hold this
  // much for each computer asked (the record, its signature, its file
  // references and the files' headers, with room for many files), and as
  // much again for the answer's own frame.
  static constexpr std::uint64_t MaxAnswerBytesPerComputer = 256 << 10;
  // Mailbox files are documents for one computer; the setting
  // ("VLTRelay", "Mailbox", "FileSizeLimitMB") bounds each download.
  static constexpr std::uint32_t DefaultFileSizeLimitMB = 2048;

  // Queues every registered computer before returning.
  MailboxState(const FileLocation& mailboxDirectory, MailboxDatabase& database, ClientRegistrationList& registrations,
               MailboxAnnouncer& announcer, HTTPRequester& parentRequester);
  ~MailboxState() override;
  MailboxState(const MailboxState&) = delete;
  MailboxState& operator=(const MailboxState&) = delete;

  const FileLocation& GetMailboxDirectory() const { return mailboxDirectory_; }
  // Signalled whenever computers join the queue; the gather pass resets it.
  Event& QueueEvent() { return queueEvent_; }

  // The version of the computer's kept site when it has one, else the
  // database's.
  ManyVersion GetMailboxVersion(std::uint64_t computerID) override;
  // A registered computer the database does not know gets a placeholder row
  // and is queued.
  void RequestMailboxGather(std::uint64_t computerID) override;
  // Queues the computer and asks the parent about the version with the
  // next request.
  void ReportClientMailboxVersion(std::uint64_t computerID, const ManyVersion& version) override;
  // The signed listing of the computer's mailbox site as an S/MIME message.
  // NoSuchMailbox when the database has no record of it. The site is kept
  // and served again, without asking the database, until the database
  // reports a change to that mailbox or to all of them (at most
  // MaxWrittenSites computers are kept).
  void WriteMailboxSite(DataReceiver& output, std::uint64_t computerID) override;
  // Queues the registered computers whose stored version does not dominate
  // the notified one.
  void ProcessMailboxNotifications(const std::vector<MailboxVersionEntry>& entries);
  // What a child relay gets: what the relay holds newer than the child;
  // what the child holds newer is asked for at the parent.
  MailboxResponse AnswerMailboxRequest(const MailboxRequest& request);
  void ClearMailboxes() { database_.Clear(); }
  void PollAllMailboxes();
  // The gather pass; returns when the queue is empty or `stop` is signalled.
  void ProcessMailboxQueue(Event& stop);

  // Empties "incoming", where downloads are written until they are whole:
  // what is there was left by a relay killed mid-way. Only at start-up,
  // while the single-instance lock keeps any other relay away. The number
  // of entries removed.
  std::size_t RemoveUnfinishedDownloads();
  // Forgets the mailboxes of computers the registration list does not hold
  // and removes the files no stored mailbox names.
  void GarbageCollectMailboxes(Event& stop);
  // Removes the files under `folder` the database does not know, and the
  // folders left empty; never follows a link. The number of files kept.
  std::int32_t RemoveUnreferencedFiles(Event& stop, const FileLocation& folder, MailboxDatabase& database);
  // Deletes corrupted items nothing refers to and gathers again the
  // mailboxes of the computers that refer to the others.
  void RecoverFromCorruption(const std::vector<OpenSSLHashValue>& digests, const std::vector<std::uint32_t>& numbers);

  // ("Keystone Server", "ClientRegister", "ParentRelayURL"); ExceptionPL
  // "parent relay URL is not set" when empty.
  static std::string GetParentURL();
  // MailboxAnswerTooLarge, after a critical line, for an answer past
  // MaxAnswerBytesPerComputer for each computer asked and one more.
  MailboxResponse RequestMailboxesFromParent(const MailboxRequest& request, const std::string& parentURL,
                                             HTTPRequester& requester, Event& stop, bool verify);
  // MailboxFileTooLarge, after a critical line, for a file of more than
  // ("VLTRelay", "Mailbox", "FileSizeLimitMB") MiB: the transfer ends
  // there, before the rest reaches the disk.
  void DownloadMailboxFile(const OpenSSLHashValue& digest, const std::string& parentURL, HTTPRequester& requester,
                           Event& stop, bool verify);
  void DownloadMailboxCertificate(std::uint32_t number, const std::string& parentURL, HTTPRequester& requester,
                                  Event& stop, bool verify);

 private:
  void Queue(const std::vector<std::uint64_t>& computerIDs);
  // Reads the record and the signer certificate and writes the site anew;
  // the version of the record it was written from.
  ManyVersion BuildMailboxSite(DataReceiver& output, std::uint64_t computerID);
  // MailboxChangeObserver: the kept sites of what changed are dropped.
  void MailboxesChanged(const std::vector<std::uint64_t>& computerIDs) override;
  void AllMailboxesChanged() override;
  bool IsDescendant(std::uint64_t computerID);

  FileLocation mailboxDirectory_;
  MailboxDatabase& database_;
  ClientRegistrationList& registrations_;
  MailboxAnnouncer& announcer_;
  HTTPRequester& parentRequester_;
  RecursiveLock lock_;
  // The site last written for a computer, with the mailbox version it was
  // written from. Every database write reports the mailboxes it may have
  // changed and their sites are dropped then, so a kept site is what a
  // rebuild would write (but for its S/MIME boundary, drawn anew each time)
  // and is served without reading the record, the certificate and signing
  // again. Shared, so a hit copies no bytes under the lock.
  struct WrittenSite {
    ManyVersion version;
    std::shared_ptr<const std::string> bytes;
  };
  // Enough for every computer of a large relay's fleet; a site past the
  // bound for one is served but not kept, and the kept bytes have a bound
  // in all. Past a bound, other computers' sites make room.
  static constexpr std::size_t MaxWrittenSites = 20000;
  static constexpr std::size_t MaxWrittenSiteBytes = 256 << 10;
  static constexpr std::size_t MaxWrittenSitesBytes = 64 << 20;
  // Kept only when no change was reported since `changesSeen` was read,
  // before the database was: a site written from what a change then
  // replaced would otherwise outlive the change's report.
  void KeepWrittenSite(std::uint64_t computerID, WrittenSite site, std::uint64_t changesSeen);
  void DropWrittenSiteLocked(std::map<std::uint64_t, WrittenSite>::iterator site);
  std::mutex sitesLock_;
  std::map<std::uint64_t, WrittenSite> writtenSites_;  // sitesLock_
  std::size_t writtenSitesBytes_ = 0;                  // sitesLock_
  std::uint64_t changesReported_ = 0;                  // sitesLock_
  std::set<std::uint64_t> queuedComputers_;          // lock_
  Event queueEvent_;                                  // signalled and reset under lock_
  bool verifyExistingFiles_ = false;                  // lock_
  std::vector<MailboxVersionEntry> pendingVersions_;  // lock_
};

#pragma once
// MailboxDatabase: where the relay keeps the mailboxes of the computers
// below it: per computer its signed record (version, timestamp, signature,
// signer certificate number, digest algorithm) and its file references, one
// table of the files themselves (digest and attributes), and the action-site
// epoch the stored mailboxes belong to.
//
// RelayMailboxDatabase is the SQLite file "Mailboxes.db" in the mailbox
// directory. Its constructor brings the file to the current schema: a new
// file is created, an older layout is upgraded keeping its rows, and a
// schema it does not know is deleted and created anew.
//
//   RelayMailboxDatabase database(mailboxDirectory);
//   database.AddComputers({7});                     // a placeholder row
//   MailboxRequest ask = database.MakeMailboxRequest({7}, pending);
//   database.StoreMailboxes(parentAnswer);
//
// Every call opens its own connection and closes it before returning; SQLite
// serialises concurrent writers with an unlimited busy wait, so the object
// may be used from any thread.
//
// Every write tells the database's change observer which computers' stored
// mailboxes it may have changed, once it is done: what is kept in memory
// from the file (the mailbox sites written from it) stays true without
// asking the file again. The relay is the file's only writer: its
// single-instance lock keeps a second relay away, and nothing else opens it;
// a change made to the file from outside (by hand) is seen after a restart.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "mailbox/MailboxMessages.h"
#include "platform/locations/FileLocation.h"

// Told of what a MailboxDatabase write may have changed, on the writer's
// thread, after the write is in the file (or failed in a way that leaves
// unknown what reached it). Telling too much is harmless; a change left
// untold is served stale.
class MailboxChangeObserver {
 public:
  virtual ~MailboxChangeObserver() = default;
  // The stored mailboxes of these computers may read differently now.
  virtual void MailboxesChanged(const std::vector<std::uint64_t>& computerIDs) = 0;
  // Any stored mailbox may read differently now: the epoch every one of
  // them names changed, or all of them went.
  virtual void AllMailboxesChanged() = 0;
};

class MailboxDatabase {
 public:
  MailboxDatabase() = default;
  MailboxDatabase(const MailboxDatabase&) = delete;
  MailboxDatabase& operator=(const MailboxDatabase&) = delete;
  virtual ~MailboxDatabase() = default;

  // The one observer told of every write from now on; nullptr for none. The
  // observer stays valid until it is replaced.
  void SetChangeObserver(MailboxChangeObserver* observer) { observer_.store(observer); }

  virtual bool HasComputer(std::uint64_t computerID) = 0;
  // Entries only for known computers, in the order asked (duplicates kept).
  virtual std::vector<MailboxVersionEntry> GetComputerVersions(const std::vector<std::uint64_t>& computerIDs) = 0;
  // Every computer of the set, ascending, with its stored version (zero when
  // unknown); `clientVersions` is moved into the request and left empty.
  virtual MailboxRequest MakeMailboxRequest(const std::set<std::uint64_t>& computerIDs,
                                            std::vector<MailboxVersionEntry>& clientVersions) = 0;
  // The known computers of the list with the files they name.
  virtual MailboxResponse ReadMailboxes(const std::vector<std::uint64_t>& computerIDs) = 0;
  // Placeholder rows (zero version, no signature); known computers keep theirs.
  virtual void AddComputers(const std::vector<std::uint64_t>& computerIDs) = 0;
  virtual std::vector<std::uint64_t> ListComputers() = 0;
  // A computer whose files include one with these digest bytes.
  virtual std::optional<std::uint64_t> FindComputerWithFile(const OpenSSLHashValue& digest) = 0;
  virtual std::optional<std::uint64_t> FindComputerWithCertificate(std::uint32_t number) = 0;
  // Also drops the file rows no remaining computer names.
  virtual void DeleteComputers(const std::vector<std::uint64_t>& computerIDs) = 0;
  // Whether a stored file has this digest; stored digests are SHA-1, so any
  // other algorithm answers false.
  virtual bool HasFile(const OpenSSLHashValue& digest) = 0;
  // The response's epoch (when it has one), files and computers.
  virtual void StoreMailboxes(const MailboxResponse& response) = 0;
  // Everything, the schema version row included.
  virtual void Clear() = 0;
  // Microseconds since 1970 of the stored epoch (whole seconds).
  virtual MailboxEpoch ReadActionSiteEpoch() = 0;

  // The zero version when the computer is unknown.
  ManyVersion GetComputerVersion(std::uint64_t computerID);
  MailboxResponse ReadMailbox(std::uint64_t computerID) { return ReadMailboxes({computerID}); }
  void AddComputer(std::uint64_t computerID) { AddComputers({computerID}); }

 protected:
  // Tells the observer, when there is one, as the write's scope ends, also
  // when the write throws: a failed write may still have reached the file.
  //
  //   ReportWhenDone report(*this);   // everything, unless narrowed
  //   ... write, commit ...
  //   report.NarrowTo(changed);       // once known to be only these
  class ReportWhenDone {
   public:
    // Everything may have changed until NarrowTo says otherwise.
    explicit ReportWhenDone(MailboxDatabase& database) : database_(database) {}
    ReportWhenDone(MailboxDatabase& database, const std::vector<std::uint64_t>& computerIDs)
        : database_(database), everything_(false), computers_(computerIDs) {}
    ReportWhenDone(const ReportWhenDone&) = delete;
    ReportWhenDone& operator=(const ReportWhenDone&) = delete;
    ~ReportWhenDone() {
      if (everything_) {
        database_.ReportAllChanged();
      } else {
        database_.ReportChanged(computers_);
      }
    }
    void NarrowTo(std::vector<std::uint64_t> computerIDs) {
      everything_ = false;
      computers_ = std::move(computerIDs);
    }

   private:
    MailboxDatabase& database_;
    bool everything_ = true;
    std::vector<std::uint64_t> computers_;
  };
  void ReportChanged(const std::vector<std::uint64_t>& computerIDs);
  void ReportAllChanged();

 private:
  std::atomic<MailboxChangeObserver*> observer_{nullptr};
};

class RelayMailboxDatabase : public MailboxDatabase {
 public:
  // The schema version this code writes.
  static constexpr std::uint32_t SchemaVersion = 5;
  // The statements that create the current schema, as SQLite stores them.
  static const char* const CreationScript;

  // Creates the directory when missing and checks (upgrades, or deletes and
  // re-creates) the file's schema; SQLite::Error and file errors leave it.
  explicit RelayMailboxDatabase(const FileLocation& mailboxDirectory);

  bool HasComputer(std::uint64_t computerID) override;
  std::vector<MailboxVersionEntry> GetComputerVersions(const std::vector<std::uint64_t>& computerIDs) override;
  MailboxRequest MakeMailboxRequest(const std::set<std::uint64_t>& computerIDs,
                                    std::vector<MailboxVersionEntry>& clientVersions) override;
  MailboxResponse ReadMailboxes(const std::vector<std::uint64_t>& computerIDs) override;
  void AddComputers(const std::vector<std::uint64_t>& computerIDs) override;
  std::vector<std::uint64_t> ListComputers() override;
  std::optional<std::uint64_t> FindComputerWithFile(const OpenSSLHashValue& digest) override;
  std::optional<std::uint64_t> FindComputerWithCertificate(std::uint32_t number) override;
  void DeleteComputers(const std::vector<std::uint64_t>& computerIDs) override;
  bool HasFile(const OpenSSLHashValue& digest) override;
  void StoreMailboxes(const MailboxResponse& response) override;
  void Clear() override;
  MailboxEpoch ReadActionSiteEpoch() override;

  const FileLocation& Location() const { return location_; }

 private:
  void CheckSchema();

  FileLocation location_;
};

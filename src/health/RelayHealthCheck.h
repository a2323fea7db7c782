#pragma once
// RelayHealthCheck: the optional periodic look for damage in what the relay
// keeps on disk. It repairs nothing by downloading; it hands what it finds
// to the owners that can: a mirrored site whose stored lists or archives no
// longer read, or whose committed folder or full-site file is gone, is
// reported to the gather state as corrupted (which gathers it again); mailbox
// files whose content no longer matches their digest name, and signer
// certificates that no longer read, go to the mailbox state's recovery.
// Only items that cannot even be checked (a name that is no digest or no
// certificate number) are deleted here.
//
//   RelayHealthCheck check(gatherState, mailboxState, ProcessStopEvent);
//   check.Run();   // the task "HealthCheck", on the scheduler's thread
//
// One odd entry never ends a pass: an entry that vanishes during the walk,
// a folder whose name carries no site number, a site dropped meanwhile are
// each logged and passed over. A stop request ends the pass between entries.
#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/digests/HashValue.h"
#include "platform/locations/FileLocation.h"

class Event;
class GatherState;
class MailboxState;

// When and how often the task runs, from ("VLTRelay", "HealthCheck", ...):
// Enable (0), EnableAtStartup (0), DelayedStartUpMinutes (3, 0 taken as 1),
// IntervalMinutes (60). Logs the lines an administrator reads to see it on.
struct HealthCheckSchedule {
  bool enabled = false;
  std::uint32_t intervalMinutes = 60;
  // The first run's delay after start-up; none: one interval after.
  std::optional<std::uint32_t> firstRunMinutes;
};
HealthCheckSchedule ReadHealthCheckSchedule();

class RelayHealthCheck {
 public:
  RelayHealthCheck(GatherState& gather, MailboxState& mailbox, Event& stop);

  // One pass: mirrored sites, then the mailbox, then the gather state's
  // committed folders.
  void Run();

  void CheckMirroredSites();
  void CheckMailbox();
  void CheckGatherStateDirectories();

  // Appends the digests named by the files under `folder` (recursively)
  // whose content does not match; files that cannot be checked are deleted.
  void CheckMailboxFiles(const FileLocation& folder, std::vector<OpenSSLHashValue>& corrupted);
  // Appends the numbers of the certificates in `folder` that do not read;
  // files whose name is no certificate number are deleted.
  void CheckMailboxCertificates(const FileLocation& folder, std::vector<std::uint32_t>& corrupted);
  void CheckSiteLocation(const FileLocation& directory, const FileLocation& file, std::uint32_t version,
                         std::uint32_t siteID);

 private:
  bool Stopped() const;
  void CheckMirrorFolder(const FileLocation& folder, const FileLocation& scratchParent);

  GatherState& gather_;
  MailboxState& mailbox_;
  Event& stop_;
};

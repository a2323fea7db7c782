#pragma once
// What the gather-mirror plug-in asks of the mailbox code to answer a
// computer's mailbox site ("mailboxsite<computer ID>"). The mailbox state
// implements it and the relay hands it to the plug-in at start-up; the
// plug-in holds it by pointer, and without one mailbox sites answer 500.
#include <cstdint>

#include "foundation/numbers/ManyVersion.h"

class DataReceiver;

class MailboxSiteSource {
 public:
  virtual ~MailboxSiteSource() = default;
  // The stored version of the computer's mailbox; the zero version when the
  // relay holds none.
  virtual ManyVersion GetMailboxVersion(std::uint64_t computerID) = 0;
  // Asks the parent for the computer's mailbox.
  virtual void RequestMailboxGather(std::uint64_t computerID) = 0;
  // The requester holds a newer version than the relay: it is asked for.
  virtual void ReportClientMailboxVersion(std::uint64_t computerID, const ManyVersion& version) = 0;
  // The signed listing of the computer's mailbox site; throws when the relay
  // holds no record of that mailbox.
  virtual void WriteMailboxSite(DataReceiver& output, std::uint64_t computerID) = 0;
};

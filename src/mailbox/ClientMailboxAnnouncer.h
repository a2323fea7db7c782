#pragma once
// Announces new mailbox versions to the relay's own clients: one site-version
// message per computer for its mailbox site ("mailboxsite<ID>" under the
// action site's URL), through the client notification queue.
#include "mailbox/MailboxState.h"

class ClientNotificationQueue;

class ClientMailboxAnnouncer : public MailboxAnnouncer {
 public:
  explicit ClientMailboxAnnouncer(ClientNotificationQueue& clients) : clients_(clients) {}
  void NotifyMailboxes(const std::vector<MailboxVersionEntry>& entries) override;

 private:
  ClientNotificationQueue& clients_;
};

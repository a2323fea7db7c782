#pragma once
// RelayNotification: the news one relay passes to the relays below it (a new
// action-site version, other site versions, downloads now available, mailbox
// versions, queries and forwarded client messages). It is the body of a
// "notify" request, the pending record of the incoming queue, and the batch
// kept per child relay; two records merge with MergeNotification.
//
//   RelayNotification n;
//   ReadNotificationJSON(ParseJSON(body), n);   // a fresh record; discard it on failure
//   MergeNotification(pending, n);
//
// JSON members, written in this order and only when non-empty: "actionSite"
// (version text), "localSites" [{"url","version"}], "externalSites"
// [{"url","version" number}], "indexedDownloads" [numbers],
// "dynamicDownloads" [hash objects], "queries" [fast queries], "mailboxes"
// [{"computer","version"}], "forwarded" [forwarded client messages].
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "crypto/digests/HashValue.h"
#include "formats/json/JSONParser.h"
#include "formats/url/URLInfo.h"
#include "forwarding/queries/FastQueryStore.h"
#include "foundation/numbers/ManyVersion.h"
#include "foundation/text/UString.h"
#include "notifications/ForwardedClientMessage.h"

// Site URLs that are equivalent as URLs are one key.
struct SiteURLLess {
  bool operator()(const CopiedUString<UTF8>& a, const CopiedUString<UTF8>& b) const {
    return URLInfo::Less(a.Ref(), b.Ref());
  }
};

// Digests compare by their bytes alone: the same digest under two algorithm
// names is one download.
struct DigestBytesLess {
  bool operator()(const OpenSSLHashValue& a, const OpenSSLHashValue& b) const;
};

struct ComputerRecordEntry {
  std::uint64_t computerID = 0;
  ManyVersion version;
};

// The most JSON values a notification may hold, posted to "notify" or sent
// on the persistent connection. A notification carries news for any number
// of the computers below (mailbox versions, forwarded messages), so no
// count of its own bounds it; a million values is a tree of one to two
// hundred megabytes, which the JSON readers' shared budget still holds.
inline constexpr std::uint64_t MaxNotificationValues = kMaxJSONValues;

struct RelayNotification {
  std::unique_ptr<ManyVersion> actionSite;
  std::map<CopiedUString<UTF8>, ManyVersion, SiteURLLess> localSites;
  std::map<CopiedUString<UTF8>, std::uint32_t, SiteURLLess> externalSites;
  std::map<std::uint64_t, ManyVersion> mailboxes;
  std::set<std::uint32_t> indexedDownloads;
  std::set<OpenSSLHashValue, DigestBytesLess> dynamicDownloads;
  std::map<std::uint32_t, FastQuery> queries;
  std::set<ForwardedClientMessage> forwarded;

  bool IsEmpty() const;
};

// One complete object; NumeralTooLarge for a mailbox computer of 2^63 or
// more, after part of the text has been written.
void WriteNotificationJSON(JSONWriter& writer, const RelayNotification& notification);
// The whole record as JSON text (the body of a "notify" request before
// deflating); NumeralTooLarge as above.
std::string WriteNotificationText(const RelayNotification& notification);
// Fills `out` (a fresh record) from the object; the first entry of a key in
// an array wins. Stops at the first malformed member with its exception.
void ReadNotificationJSON(const SharingPtr<JSONValue>& value, RelayNotification& out);
// Adds `source` to `target`: a later version replaces an earlier one,
// downloads and forwarded messages accumulate, a query already in `target`
// stays as it was.
void MergeNotification(RelayNotification& target, const RelayNotification& source);

// What a record holds, for the queues that bound what they keep: its entries
// (the action site and each site, mailbox, download, query and forwarded
// message) and about how many bytes of memory they take (the values, their
// texts, and a tree node for each).
struct NotificationSize {
  std::size_t entries = 0;
  std::size_t bytes = 0;

  NotificationSize& operator+=(const NotificationSize& other) {
    entries += other.entries;
    bytes += other.bytes;
    return *this;
  }
  NotificationSize& operator-=(const NotificationSize& other) {
    entries -= other.entries;
    bytes -= other.bytes;
    return *this;
  }
};
NotificationSize SizeOfNotification(const RelayNotification& notification);
// What MergeNotification(target, source) adds to `target`: the entries of
// `source` whose keys `target` does not hold yet. A version that replaces
// another adds nothing, nor does a query or message already there.
NotificationSize SizeAddedByMerge(const RelayNotification& target, const RelayNotification& source);

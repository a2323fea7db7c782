#pragma once
// Relay status: which version of each gathered site every relay of the tree
// expects. Child relays POST their statuses to "relay-status"; the periodic
// task adds this relay's own entry and POSTs the whole map, deflated JSON, to
// the parent's "/relay-status", after which the map starts empty again.
//
// The document: [{"ComputerID": <u64>, "Status": [{"SiteURL": "<url>",
// "SiteVersion": <u32>}, ...]}, ...], computers ascending, sites by byte order.
//
//   RelayStatusMap map;
//   table.Register(std::make_unique<IncomingRelayStatusPlugIn>(map));
//   UpdateAndSendRelayStatus(map, requester, ownStatus, stopEvent);   // each interval
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "foundation/streams/ByteStreams.h"
#include "foundation/containers/SharingPtr.h"
#include "foundation/text/UString.h"
#include "http/server/HTTPPlugIn.h"
#include "platform/threads/Event.h"
#include "platform/threads/Locks.h"

class HTTPRequester;
class JSONValue;
class JSONWriter;

using RelayStatusSites = std::map<std::string, std::uint32_t>;
using RelayStatusEntries = std::map<std::uint64_t, RelayStatusSites>;
using RelayStatusMap = MutexGuarded<RelayStatusEntries>;

// A body that inflates (or is) larger than this is refused: statuses of a
// whole subtree fit in far less.
inline constexpr std::uint64_t MaxRelayStatusBodySize = 64ull << 20;

// The most the map of statuses waiting to go up may hold, counting each
// computer once and each of its sites once. The map only empties when the
// parent takes it, so while the parent is away children could otherwise grow
// it post after post. A post that would take it past this is answered 503,
// and the child keeps its statuses for its next run.
inline constexpr std::size_t MaxRelayStatusEntries = 250000;
// The most JSON values one post may hold: every computer and every site is
// an object of two members, three values, with room for members the reader
// ignores. The byte bound alone lets a few megabytes of "[]," become
// millions of values in memory.
inline constexpr std::uint64_t MaxRelayStatusValues = 4 * MaxRelayStatusEntries;
std::size_t CountRelayStatusEntries(const RelayStatusEntries& entries);

// The pieces of the document, for writers and readers that embed it: the
// "Status" array of one computer, and the whole array. The readers add to
// the map they are given (an element repeating a computer adds its sites;
// the last "SiteVersion" of a site wins) and leave what they read before a
// failure. ReadRelayStatus raises NumeralTooLarge for a "ComputerID" below
// zero or of 2^63 or more, which no writer could pass on; WriteRelayStatus
// raises it for such an ID after the entries before it were written.
void ReadSiteVersions(const SharingPtr<JSONValue>& array, RelayStatusSites& sites);
void ReadRelayStatus(const SharingPtr<JSONValue>& document, RelayStatusEntries& entries);
void WriteSiteVersions(JSONWriter& writer, const RelayStatusSites& sites);
void WriteRelayStatus(JSONWriter& writer, const RelayStatusEntries& entries);

// Fills the map from the document, merging repeated computers (the last
// "SiteVersion" of a site wins). JSONTypeMismatch, NoSuchJSONValue,
// JSONValueFieldTypeMismatch or NumeralTooLarge for a document that breaks
// the rules; members not named above are ignored.
void ReadRelayStatusJSON(const SharingPtr<JSONValue>& document, RelayStatusEntries& entries);
// The document's text; NumeralTooLarge for a computer ID of 2^63 or more.
std::string WriteRelayStatusJSON(const RelayStatusEntries& entries);

// The request body as one JSON value, inflated first (zlib format) when the
// request says "Content-Encoding: deflate". InvalidJSON or NoJSONValue for a
// body that holds no value; RelayStatusBodyTooLarge beyond `limit` bytes
// (raw or inflated) or past `valueLimit` JSON values, both answered 413.
VLT_DECLARE_EXCEPTION(RelayStatusBodyTooLarge, DebuggableException);
SharingPtr<JSONValue> ReadJSONRequestBody(DataReader& body, bool deflated, std::uint64_t limit,
                                          std::uint64_t valueLimit);

class IncomingRelayStatusPlugIn : public HTTPPlugIn {
 public:
  explicit IncomingRelayStatusPlugIn(RelayStatusMap& map);
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;
  // Any relay below may report, registered or not.
  bool RequiresRegisteredComputer() const override { return false; }

 private:
  RelayStatusMap& map_;
};

// What this relay itself reports: its computer ID and the site versions it
// expects of its parent.
struct OwnRelayStatus {
  std::function<std::uint64_t()> computerID;
  std::function<RelayStatusSites()> expectedSiteVersions;
};

// The registration setting ParentRelayURL with its path replaced by
// "/relay-status" and no query or fragment.
CopiedUString<UTF8> RelayStatusURL();

// One run of the periodic task: the map's entries with this relay's own one
// are sent to the parent. The map is swapped out under its lock and sent
// without it, so child relays can report meanwhile; when the parent does not
// take the document (transfer failure, stop, an answer other than 200), the
// entries go back into the map, where newer reports of the same computers
// win, and the failure passes to the scheduler.
void UpdateAndSendRelayStatus(RelayStatusMap& map, HTTPRequester& requester, const OwnRelayStatus& own,
                              Event& stopEvent);

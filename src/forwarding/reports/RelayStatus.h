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
//   table.Register(std::make_unique<IncomingRelayStatusPlugIn>(map, isRelayBelow, registeredThrough, knownSites,
//                                                              maxURLLength));
//   UpdateAndSendRelayStatus(map, requester, ownStatus, stopEvent);   // each interval
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/streams/ByteStreams.h"
#include "formats/json/JSONMemoryBudget.h"
#include "foundation/containers/SharingPtr.h"
#include "foundation/net/FairShares.h"
#include "foundation/net/IPAddress.h"
#include "foundation/text/UString.h"
#include "http/server/HTTPPlugIn.h"
#include "platform/threads/Event.h"
#include "platform/threads/Locks.h"

class HTTPRequester;
class JSONValue;
class JSONWriter;

using RelayStatusSites = std::map<std::string, std::uint32_t>;
using RelayStatusEntries = std::map<std::uint64_t, RelayStatusSites>;

// A body that inflates (or is) larger than this is refused: statuses of a
// whole subtree fit in far less.
inline constexpr std::uint64_t MaxRelayStatusBodySize = 64ull << 20;

// The most the map of statuses waiting to go up may hold, counting each
// computer once and each of its sites once, and in bytes (each site URL's
// bytes and RelayStatusEntryBytes for each entry's place in the map). The
// map only empties when the parent takes it, so while the parent is away
// children could otherwise grow it post after post. A post that would take
// it past either bound makes room from the poster holding most
// (WaitingRelayStatuses), or is answered 503 when it cannot, and the child
// keeps its statuses for its next run.
inline constexpr std::size_t MaxRelayStatusEntries = 250000;
inline constexpr std::size_t MaxRelayStatusBytes = 64u << 20;
inline constexpr std::size_t RelayStatusEntryBytes = 96;
// The most JSON values one post may hold: as many as a post filling the
// whole map, where every computer and every site is three values (an
// object and its two members), and the array around them. The byte bound
// alone lets a few kilobytes of deflated "[]," become millions of values
// in memory.
inline constexpr std::uint64_t MaxRelayStatusValues = 3 * MaxRelayStatusEntries + 1;
std::size_t CountRelayStatusEntries(const RelayStatusEntries& entries);

// What statuses hold as the bounds above count it.
struct RelayStatusSize {
  std::size_t entries = 0;
  std::size_t bytes = 0;
  bool operator==(const RelayStatusSize&) const = default;
  RelayStatusSize& operator+=(const RelayStatusSize& more) {
    entries += more.entries;
    bytes += more.bytes;
    return *this;
  }
  // `less` must be part of this measure.
  RelayStatusSize& operator-=(const RelayStatusSize& less) {
    entries -= less.entries;
    bytes -= less.bytes;
    return *this;
  }
  bool Within(std::size_t maxEntries, std::size_t maxBytes) const {
    return entries <= maxEntries && bytes <= maxBytes;
  }
};
// One computer's entry: the computer and each of its sites.
RelayStatusSize MeasureRelayStatus(const RelayStatusSites& sites);
// Every entry of the map, walked.
RelayStatusSize MeasureRelayStatus(const RelayStatusEntries& entries);

// Who posted a waiting entry: a peer as the limits requests share key it
// (an IPv4 address, an IPv6 /64), or this relay itself, which knows its own
// entry to be true.
struct RelayStatusPoster {
  FairSharePeerKey peer;
  bool own = false;
  static RelayStatusPoster Own() { return {FairSharePeerKey(), true}; }
  static RelayStatusPoster Of(const IPAddress& address) { return {FairSharePeerKey::Of(address), false}; }
  bool operator==(const RelayStatusPoster&) const = default;
};

// What a post came to (WaitingRelayStatuses::Take).
struct RelayStatusPostOutcome {
  bool taken = false;
  // The measure of the whole map with the post: what it holds now when the
  // post was taken, what it would have held when it was refused.
  RelayStatusSize size;
  // The entries the post replaced and those dropped for it, for the caller
  // to free once it let the lock go.
  RelayStatusEntries freed;
  // What was dropped of each other poster's statuses to make room.
  struct Dropped {
    IPAddress poster;
    std::size_t computers = 0;
    RelayStatusSize size;
  };
  std::vector<Dropped> dropped;
};

// The statuses waiting for the parent, with the measure of each computer's
// entry and their total kept beside them and updated as entries are
// replaced, taken and put back: judging a post against the bounds measures
// what the post brings, never what waits. Every post and the upward send
// take the same lock, which a walk of a full map would hold for
// milliseconds. The measures equal what MeasureRelayStatus gives for the
// entries; their own nodes, one per computer, are bounded with the
// computers by the map's bound of entries.
//
// Each entry belongs to the poster that sent it last, and what each poster
// holds is kept too, the posters ordered by it. The map only empties when
// the parent takes it, so a relay below that posts a full map at every run
// would otherwise keep every other relay's statuses out for as long as it
// goes on, and the whole tree above blind to them. So when a post does not
// fit, and its poster would hold less than the poster holding most, the
// oldest entries of the poster holding most go (whole entries: a computer's
// status is its sites together) until the post fits, or until no other
// poster holds more than the newcomer would; the oldest first, for a relay
// posts its whole subtree at every run and renews those first. Only when
// that cannot make room (the poster would itself hold the most, or what is
// left is this relay's own entry) is the post refused. With room to spare
// nothing is dropped: a relay with a large subtree alone takes the whole map.
// A poster's share is the larger of its shares of the two bounds.
class WaitingRelayStatuses {
 public:
  explicit WaitingRelayStatuses(std::size_t maxEntries = MaxRelayStatusEntries,
                                std::size_t maxBytes = MaxRelayStatusBytes)
      : maxEntries_(maxEntries), maxBytes_(maxBytes) {}
  // The entries' records point at one another.
  WaitingRelayStatuses(const WaitingRelayStatuses&) = delete;
  WaitingRelayStatuses& operator=(const WaitingRelayStatuses&) = delete;

  const RelayStatusEntries& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }
  // The measure of every entry together.
  RelayStatusSize Size() const { return total_; }
  std::size_t MaxEntries() const { return maxEntries_; }
  std::size_t MaxBytes() const { return maxBytes_; }
  // What the statuses of a poster hold; nothing for one that holds none.
  RelayStatusSize HeldBy(const RelayStatusPoster& poster) const;
  // What Size() would be after Replace(from).
  RelayStatusSize SizeAfterReplacing(const RelayStatusEntries& from) const;
  // Every computer of `from` replaces its whole entry, as this relay's own:
  // sites the new one lacks go, other computers' entries stay. Gives back
  // the entries replaced (none for computers new to the map), for the
  // caller to free once it let the lock go. No bound is looked at.
  RelayStatusEntries Replace(RelayStatusEntries&& from);
  // A post of the peer at `poster`: its computers replace their entries as
  // Replace does, now the peer's, when the map stays within its bounds,
  // after other posters' entries were dropped as the class comment says
  // where that is needed. A refused post changes nothing.
  RelayStatusPostOutcome Take(RelayStatusEntries&& from, const IPAddress& poster);
  // Gives every computer of `older` that has no entry here its entry back,
  // with its poster; one that has an entry keeps it, for that is newer.
  // Those given back count as older than every entry here. `older` is left
  // holding what was not taken.
  void Restore(WaitingRelayStatuses& older);
  // The entries and what they hold; the bounds stay with each map.
  void Swap(WaitingRelayStatuses& other) noexcept;

  // How many entries (computers and their sites) the measuring walked so
  // far: what posts cost, for tests.
  std::uint64_t EntriesMeasured() const { return entriesMeasured_; }

 private:
  // One computer's entry: its measure, its poster, and its place among
  // that poster's entries, oldest to newest.
  struct Held {
    std::uint64_t computer = 0;
    RelayStatusSize size;
    RelayStatusPoster poster;
    Held* older = nullptr;
    Held* newer = nullptr;
  };
  struct Holding {
    RelayStatusSize size;
    // Share(size) as ranked_ holds it.
    std::uint64_t share = 0;
    Held* oldest = nullptr;
    Held* newest = nullptr;
    // The poster's address as last seen, for the log.
    IPAddress address;
  };
  struct PosterHash {
    std::size_t operator()(const RelayStatusPoster& poster) const noexcept {
      return FairSharePeerKeyHash()(poster.peer) ^ static_cast<std::size_t>(poster.own);
    }
  };
  // Posters by what they hold, the most first; ties by key.
  struct MostFirst {
    bool operator()(const std::pair<std::uint64_t, RelayStatusPoster>& a,
                    const std::pair<std::uint64_t, RelayStatusPoster>& b) const noexcept;
  };

  RelayStatusSize Measure(const RelayStatusSites& sites) const;
  // The larger of a measure's shares of the two bounds, as one number.
  std::uint64_t Share(const RelayStatusSize& size) const;
  bool Fits(const RelayStatusSize& size) const { return size.Within(maxEntries_, maxBytes_); }
  // The poster's holding, made when it has none (and ranked with the
  // others unless it is this relay). Only this allocates of the poster
  // records: on a failure nothing changed.
  Holding& HoldingOf(const RelayStatusPoster& poster);
  // An entry's place in its poster's entries and what the poster holds;
  // the holding exists. Neither allocates.
  void LinkNewest(Held& held, Holding& holding);
  void LinkOldest(Held& held, Holding& holding);
  void Unlink(Held& held, Holding& holding);
  // Moves the poster to its place by what its holding holds now.
  void Rank(const RelayStatusPoster& poster, Holding& holding);
  // Forgets a poster that holds nothing any more.
  void ForgetIfEmpty(const RelayStatusPoster& poster);
  // The computers of `from`, measured in `brought`, replace their entries
  // as the poster's.
  void ReplaceAs(RelayStatusEntries& from, const std::vector<RelayStatusSize>& brought,
                 const RelayStatusPoster& poster, Holding& holding);
  // The entries to drop, oldest first of the poster holding most, so that a
  // post leaving the map at `after`, its poster then holding `posterAfter`,
  // fits; none when dropping cannot make it fit. `lost` is what the post
  // takes of other posters' entries by replacing them.
  std::optional<std::vector<Held*>> PlanDrops(
      RelayStatusSize after, const RelayStatusSize& posterAfter, const RelayStatusPoster& poster,
      const RelayStatusEntries& from, const std::unordered_map<RelayStatusPoster, RelayStatusSize, PosterHash>& lost);

  std::size_t maxEntries_;
  std::size_t maxBytes_;
  RelayStatusEntries entries_;
  // Each computer's record, for every computer of entries_ and no other.
  std::map<std::uint64_t, Held> held_;
  std::unordered_map<RelayStatusPoster, Holding, PosterHash> posters_;
  // Every poster of posters_ but this relay, with its share.
  std::set<std::pair<std::uint64_t, RelayStatusPoster>, MostFirst> ranked_;
  RelayStatusSize total_;
  mutable std::uint64_t entriesMeasured_ = 0;
};
using RelayStatusMap = MutexGuarded<WaitingRelayStatuses>;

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
// request says "Content-Encoding: deflate", and parsed as it arrives: no
// copy of the body, raw or inflated, is kept. The tree is taken from
// `share` (JSONMemoryBudgetSpent when its budget has no room), which must
// outlive it. An empty value for an empty body; InvalidJSON, DataOverflow
// or the inflater's ZlibException for a body that holds no JSON value;
// RelayStatusBodyTooLarge beyond `limit` bytes (raw or inflated) or past
// `valueLimit` JSON values, both answered 413.
VLT_DECLARE_EXCEPTION(RelayStatusBodyTooLarge, DebuggableException);
SharingPtr<JSONValue> ReadJSONRequestBody(DataReader& body, bool deflated, std::uint64_t limit,
                                          std::uint64_t valueLimit, JSONBudgetShare& share);
// The request body read as a relay status document into `entries`, as it
// arrives, with the bounds of ReadJSONRequestBody, but without a tree of
// values: each computer's sites go straight into the entries, their bytes
// (as the waiting map measures them) taken from `share`, some fifth of what
// the tree would take. It takes and refuses what ReadRelayStatusJSON does of
// the body's tree, with the same exceptions, after the text's own faults
// (no JSON, too many values, too large); the entries read before a fault
// stay. False for a body that holds no value, or null.
bool ReadRelayStatusBody(DataReader& body, bool deflated, std::uint64_t limit, std::uint64_t valueLimit,
                         JSONBudgetShare& share, RelayStatusEntries& entries);

// "relay-status". Answers, all with an empty body:
//   405  any method but POST
//   403  the peer is no relay registered below this one: the map waits for
//        the parent and holds what it is given meanwhile, so only the relays
//        whose statuses it carries up may fill it
//   413  a body past MaxRelayStatusBodySize (raw or inflated) or of more
//        than MaxRelayStatusValues JSON values
//   400  an empty body, and a malformed document: not JSON (or not deflated
//        data when it says so), of another shape, with a number out of
//        range, or with a site URL longer than the plug-in's bound; one
//        "critical" line for the first of each kind, for a faulty relay
//        below sends its document again at every run
//   503  the statuses waiting for the parent would pass their bounds and
//        the poster would hold the most of them (WaitingRelayStatuses), or
//        the relay's JSON readers have no memory left for the document now;
//        the child keeps its statuses for its next run
//   200  taken. A relay reports for itself and the computers registered
//        through it: the statuses of other computers in its document are
//        dropped (one "critical" line for the first such post), and the rest
//        is taken. A relay that registered on its own word must not replace
//        another relay's statuses; a real relay must not lose its own for
//        a computer this relay's list no longer holds, for it would post
//        the same document again at every run. Likewise it reports only the
//        sites this relay knows (its gather state holds them: it gathers
//        them, or a relay below asked it to, for every relay below gathers
//        through this one), each named as the gather state names it: the
//        statuses of other sites are dropped before the post is measured.
//        A computer whose every status is dropped so is left out of the
//        post, and what waits for it stays: sent up as an empty list, it
//        would tell the parent the computer expects no site at all, and the
//        parent would replace what it has for the computer with it. (A
//        computer the relay below lists empty itself is taken as listed.)
//        These drops, and room made for a post from another poster's waiting
//        statuses, are told at the default level, at most once a minute per
//        poster, with what was dropped since.
class IncomingRelayStatusPlugIn : public HTTPPlugIn {
 public:
  // Whether the peer is a relay registered below this one.
  using SenderCheck = std::function<bool(const IPAddress& peer)>;
  // Of the computers a document names (ascending), those the relay at the
  // peer reports for, in their order: itself and the computers registered
  // through it.
  using ScopeCheck =
      std::function<std::vector<std::uint64_t>(const IPAddress& peer, const std::vector<std::uint64_t>& computers)>;
  // For one post: the name under which this relay's gather state holds the
  // site a URL names, or nothing when it holds no such site. The name
  // borrows from the namer, or is `url` itself.
  using SiteNamer = std::function<std::optional<std::string_view>(std::string_view url)>;
  // Asked once a post, before the map's lock is taken: the sites this relay
  // knows now. Answers from memory.
  using KnownSites = std::function<SiteNamer()>;
  // Monotonic microseconds, for the pace of the log lines.
  using Clock = std::function<std::int64_t()>;
  // `maxSiteURLLength`: the longest site URL taken, in bytes. An empty
  // clock is the system's.
  IncomingRelayStatusPlugIn(RelayStatusMap& map, SenderCheck fromRelayBelow, ScopeCheck registeredThrough,
                            KnownSites knownSites, std::uint64_t maxSiteURLLength, Clock clock = {});
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;
  // The check is the plug-in's own: the peer is looked up by its address.
  bool RequiresRegisteredComputer() const override { return false; }

 private:
  // Answers 400 and logs the first document of each kind.
  void RefuseMalformed(legacy::HTTPPlugInInterface& request, unsigned kind);

  // Drops the computers of `received` the peer does not report for.
  void KeepRegisteredThrough(legacy::HTTPPlugInInterface& request, RelayStatusEntries& received);
  // Drops the sites of `received` this relay does not know, and the
  // computers left with none of the sites they were posted with, and names
  // the others as its gather state does.
  void KeepKnownSites(const IPAddress& poster, RelayStatusEntries& received);
  // Tells of what was dropped for a post, at most a line a minute for each
  // poster dropped from.
  void TellDropped(const RelayStatusPostOutcome& outcome, const IPAddress& newcomer, std::int64_t now);

  // What was dropped of each poster's statuses since its last line about
  // such drops: a relay below drops the same at every run, so it is told of
  // once a minute, the line counting all dropped since the last one (a line
  // for the first drop within the minute would leave the next one counting
  // only its own). Safe on any thread.
  class DropTallies {
   public:
    struct Counts {
      // Computers whose whole entries went.
      std::size_t computers = 0;
      // The statuses that went: sites, or for room made the entries as
      // the map's bound counts them (each computer and each of its sites).
      std::size_t entries = 0;
    };
    // Counts what was dropped of the poster's statuses at `now` (the
    // plug-in's clock): what to tell when a line about the poster is due,
    // its tally then starting afresh; nothing otherwise.
    std::optional<Counts> Add(const IPAddress& poster, std::int64_t now, Counts dropped);

   private:
    struct Tally {
      std::int64_t toldAt = 0;
      Counts counts;
    };
    // Only relays registered below post, so few posters are dropped from
    // within a minute; past this many a poster is told of without being
    // counted.
    static constexpr std::size_t RememberedPosters = 4096;
    std::mutex lock_;
    std::unordered_map<FairSharePeerKey, Tally, FairSharePeerKeyHash> tallies_;
  };

  RelayStatusMap& map_;
  SenderCheck fromRelayBelow_;
  ScopeCheck registeredThrough_;
  KnownSites knownSites_;
  std::uint64_t maxSiteURLLength_;
  Clock clock_;
  // The kinds of malformed documents already logged, one bit each.
  std::atomic<unsigned> malformedLogged_{0};
  // Whether a post with statuses of other computers was logged.
  std::atomic<bool> othersLogged_{false};
  // Statuses dropped to make room for other posters' posts, and those of
  // sites this relay does not know.
  DropTallies madeRoom_;
  DropTallies unknownSites_;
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

#include "forwarding/reports/RelayStatus.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/json/JSONParser.h"
#include "formats/json/JSONValue.h"
#include "formats/json/JSONWriter.h"
#include "formats/url/URLComponents.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/system/Clock.h"
#include "foundation/text/TextReceivers.h"
#include "http/client/HTTPRequester.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/RequestJSONShare.h"
#include "http/server/HTTPResponse.h"
#include "http/server/HTTPResponseWriter.h"
#include "settings/TypedSettings.h"
#include "sites/archives/CompressedFiles.h"
#include "sites/archives/ZlibFilters.h"

namespace {

// Microseconds between two lines about the statuses dropped from one poster.
constexpr std::int64_t DroppedLineInterval = 60'000'000;

// An answer without the client status header: child relays do not read it.
void AnswerBare(legacy::HTTPPlugInInterface& context, std::int32_t status) {
  HTTPResponse answer;
  answer.status = status;
  HTTPResponseWriter::WriteResponse(context.GetResponseReceiver(), answer);
}

// Passes bytes on until more than `limit` came, and refuses the body then,
// before the excess goes on.
class BoundedPass : public DataReceiver {
 public:
  BoundedPass(DataReceiver& target, std::uint64_t limit) : target_(target), limit_(limit) {}
  void Begin() override { target_.Begin(); }
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override {
    passed_ += static_cast<std::uint64_t>(end - begin);
    if (passed_ > limit_) throw RelayStatusBodyTooLarge();
    target_.ReceiveRange(begin, end);
  }
  void End() override { target_.End(); }

 private:
  DataReceiver& target_;
  const std::uint64_t limit_;
  std::uint64_t passed_ = 0;
};

// The kinds of malformed documents, one logged line each.
enum MalformedKind : unsigned { NotJSON, OtherShape, NumberOutOfRange, SiteURLTooLong };

// The kind of malformed document the exception being handled tells of;
// none for any other failure (a stop, a read that timed out), which goes on
// to the plug-in runner.
std::optional<MalformedKind> CurrentMalformedKind() {
  try {
    throw;
  } catch (const InvalidJSON&) {
    return NotJSON;
  } catch (const NoJSONValue&) {
    return NotJSON;
  } catch (const DataOverflow&) {
    return NotJSON;  // a number's text past the parser's bound
  } catch (const ZlibException&) {
    return NotJSON;  // said to be deflated, and is not
  } catch (const JSONTypeMismatch&) {
    return OtherShape;
  } catch (const NoSuchJSONValue&) {
    return OtherShape;
  } catch (const NumeralTooLarge&) {
    // A computer ID below 0 or of 2^63 or more, a site version past 32 bits.
    return NumberOutOfRange;
  } catch (...) {
    return std::nullopt;
  }
}

bool HasSiteURLLongerThan(const RelayStatusEntries& entries, std::uint64_t bound) {
  for (const auto& [computer, sites] : entries)
    for (const auto& [url, version] : sites)
      if (url.size() > bound) return true;
  return false;
}

}  // namespace

std::size_t CountRelayStatusEntries(const RelayStatusEntries& entries) {
  std::size_t count = 0;
  for (const auto& [computer, sites] : entries) count += 1 + sites.size();
  return count;
}

RelayStatusSize MeasureRelayStatus(const RelayStatusSites& sites) {
  RelayStatusSize size{1 + sites.size(), RelayStatusEntryBytes * (1 + sites.size())};
  for (const auto& [url, version] : sites) size.bytes += url.size();
  return size;
}

RelayStatusSize MeasureRelayStatus(const RelayStatusEntries& entries) {
  RelayStatusSize size;
  for (const auto& [computer, sites] : entries) size += MeasureRelayStatus(sites);
  return size;
}

RelayStatusSize WaitingRelayStatuses::Measure(const RelayStatusSites& sites) const {
  entriesMeasured_ += 1 + sites.size();
  return MeasureRelayStatus(sites);
}

std::uint64_t WaitingRelayStatuses::Share(const RelayStatusSize& size) const {
  // entries / maxEntries against bytes / maxBytes, both scaled by the
  // product of the bounds; far from 64 bits for any map a relay holds.
  return std::max<std::uint64_t>(std::uint64_t{size.entries} * maxBytes_, std::uint64_t{size.bytes} * maxEntries_);
}

bool WaitingRelayStatuses::MostFirst::operator()(const std::pair<std::uint64_t, RelayStatusPoster>& a,
                                                 const std::pair<std::uint64_t, RelayStatusPoster>& b) const noexcept {
  if (a.first != b.first) return a.first > b.first;
  if (a.second.peer.high != b.second.peer.high) return a.second.peer.high < b.second.peer.high;
  if (a.second.peer.low != b.second.peer.low) return a.second.peer.low < b.second.peer.low;
  return a.second.own < b.second.own;
}

RelayStatusSize WaitingRelayStatuses::HeldBy(const RelayStatusPoster& poster) const {
  const auto found = posters_.find(poster);
  return found == posters_.end() ? RelayStatusSize() : found->second.size;
}

WaitingRelayStatuses::Holding& WaitingRelayStatuses::HoldingOf(const RelayStatusPoster& poster) {
  const auto [holding, isNew] = posters_.try_emplace(poster);
  if (isNew && !poster.own) {
    try {
      ranked_.emplace(0, poster);
    } catch (...) {
      posters_.erase(holding);
      throw;
    }
  }
  return holding->second;
}

void WaitingRelayStatuses::Rank(const RelayStatusPoster& poster, Holding& holding) {
  if (poster.own) return;
  const std::uint64_t share = Share(holding.size);
  if (share == holding.share) return;
  // The node moves to its new place whole: nothing is allocated. Every
  // poster but this relay has its node, made with its holding.
  auto node = ranked_.extract({holding.share, poster});
  node.value().first = share;
  ranked_.insert(std::move(node));
  holding.share = share;
}

void WaitingRelayStatuses::LinkNewest(Held& held, Holding& holding) {
  held.newer = nullptr;
  held.older = holding.newest;
  if (holding.newest) holding.newest->newer = &held;
  holding.newest = &held;
  if (!holding.oldest) holding.oldest = &held;
  holding.size += held.size;
  Rank(held.poster, holding);
}

void WaitingRelayStatuses::LinkOldest(Held& held, Holding& holding) {
  held.older = nullptr;
  held.newer = holding.oldest;
  if (holding.oldest) holding.oldest->older = &held;
  holding.oldest = &held;
  if (!holding.newest) holding.newest = &held;
  holding.size += held.size;
  Rank(held.poster, holding);
}

void WaitingRelayStatuses::Unlink(Held& held, Holding& holding) {
  (held.older ? held.older->newer : holding.oldest) = held.newer;
  (held.newer ? held.newer->older : holding.newest) = held.older;
  held.older = held.newer = nullptr;
  holding.size -= held.size;
  Rank(held.poster, holding);
}

void WaitingRelayStatuses::ForgetIfEmpty(const RelayStatusPoster& poster) {
  const auto found = posters_.find(poster);
  if (found == posters_.end() || found->second.oldest) return;
  if (!poster.own) ranked_.erase({found->second.share, poster});
  posters_.erase(found);
}

RelayStatusSize WaitingRelayStatuses::SizeAfterReplacing(const RelayStatusEntries& from) const {
  RelayStatusSize size = total_;
  for (const auto& [computer, sites] : from) {
    const auto held = held_.find(computer);
    if (held != held_.end()) size -= held->second.size;
    size += Measure(sites);
  }
  return size;
}

void WaitingRelayStatuses::ReplaceAs(RelayStatusEntries& from, const std::vector<RelayStatusSize>& brought,
                                     const RelayStatusPoster& poster, Holding& holding) {
  auto measure = brought.begin();
  for (auto& [computer, sites] : from) {
    const RelayStatusSize added = *measure++;
    // Both nodes exist before anything changes: a computer is never held
    // without its record.
    const auto [entry, isNew] = entries_.try_emplace(computer);
    std::map<std::uint64_t, Held>::iterator held;
    try {
      held = held_.try_emplace(computer).first;
    } catch (...) {
      if (isNew) entries_.erase(entry);
      throw;
    }
    Held& record = held->second;
    if (isNew) {
      record.computer = computer;
    } else {
      const RelayStatusPoster previous = record.poster;
      Unlink(record, posters_.at(previous));
      total_ -= record.size;
      // The poster's own holding stays until the end, for its entries come.
      if (!(previous == poster)) ForgetIfEmpty(previous);
    }
    record.size = added;
    record.poster = poster;
    total_ += added;
    LinkNewest(record, holding);
    // The replaced sites go back to the caller in the entry that brought
    // the new ones.
    entry->second.swap(sites);
  }
}

RelayStatusEntries WaitingRelayStatuses::Replace(RelayStatusEntries&& from) {
  std::vector<RelayStatusSize> brought;
  brought.reserve(from.size());
  for (const auto& [computer, sites] : from) brought.push_back(Measure(sites));
  const RelayStatusPoster own = RelayStatusPoster::Own();
  Holding& holding = HoldingOf(own);
  try {
    ReplaceAs(from, brought, own, holding);
  } catch (...) {
    ForgetIfEmpty(own);
    throw;
  }
  ForgetIfEmpty(own);
  return std::move(from);
}

std::optional<std::vector<WaitingRelayStatuses::Held*>> WaitingRelayStatuses::PlanDrops(
    RelayStatusSize after, const RelayStatusSize& posterAfter, const RelayStatusPoster& poster,
    const RelayStatusEntries& from, const std::unordered_map<RelayStatusPoster, RelayStatusSize, PosterHash>& lost) {
  const std::uint64_t newcomer = Share(posterAfter);
  // The posters that may give up entries, the one holding most on top, by
  // what they would hold once the post replaced theirs; each with its
  // oldest entry not yet planned.
  struct Candidate {
    std::uint64_t share;
    RelayStatusSize size;
    Held* next;
    bool operator<(const Candidate& other) const { return share < other.share; }
  };
  std::vector<Candidate> heap;
  // Posters come in from the ranking, the one holding most first, only
  // while one of them could hold more than every candidate: a post replacing
  // a poster's entries only lowers what it holds, so none further down could.
  auto next = ranked_.begin();
  std::vector<Held*> plan;
  while (!Fits(after)) {
    while (next != ranked_.end() && next->first > newcomer && (heap.empty() || next->first > heap.front().share)) {
      const RelayStatusPoster& candidate = next->second;
      ++next;
      // A post never makes room from its own poster's older entries.
      if (candidate == poster) continue;
      RelayStatusSize size = posters_.at(candidate).size;
      if (const auto taken = lost.find(candidate); taken != lost.end()) size -= taken->second;
      if (Share(size) <= newcomer) continue;
      heap.push_back({Share(size), size, posters_.at(candidate).oldest});
      std::push_heap(heap.begin(), heap.end());
    }
    if (heap.empty()) return std::nullopt;
    std::pop_heap(heap.begin(), heap.end());
    Candidate top = heap.back();
    heap.pop_back();
    // Its entries the post replaces go anyway.
    while (top.next && from.contains(top.next->computer)) top.next = top.next->newer;
    if (!top.next) continue;
    plan.push_back(top.next);
    after -= top.next->size;
    top.size -= top.next->size;
    top.share = Share(top.size);
    top.next = top.next->newer;
    if (top.share > newcomer) {
      heap.push_back(top);
      std::push_heap(heap.begin(), heap.end());
    }
  }
  return plan;
}

RelayStatusPostOutcome WaitingRelayStatuses::Take(RelayStatusEntries&& from, const IPAddress& address) {
  const RelayStatusPoster poster = RelayStatusPoster::Of(address);
  RelayStatusPostOutcome outcome;
  // What the post brings, each entry measured once, and what it would
  // leave: the map, its poster, and the other posters whose entries of the
  // same computers it replaces (a relay that moved to another address).
  std::vector<RelayStatusSize> brought;
  brought.reserve(from.size());
  outcome.size = total_;
  RelayStatusSize posterAfter = HeldBy(poster);
  std::unordered_map<RelayStatusPoster, RelayStatusSize, PosterHash> lost;
  for (const auto& [computer, sites] : from) {
    brought.push_back(Measure(sites));
    outcome.size += brought.back();
    posterAfter += brought.back();
    const auto held = held_.find(computer);
    if (held == held_.end()) continue;
    outcome.size -= held->second.size;
    if (held->second.poster == poster)
      posterAfter -= held->second.size;
    else
      lost[held->second.poster] += held->second.size;
  }
  std::vector<Held*> drops;
  if (!Fits(outcome.size)) {
    std::optional<std::vector<Held*>> plan = PlanDrops(outcome.size, posterAfter, poster, from, lost);
    if (!plan) return outcome;
    drops = std::move(*plan);
  }
  Holding& holding = HoldingOf(poster);
  holding.address = address;
  try {
    ReplaceAs(from, brought, poster, holding);
  } catch (...) {
    ForgetIfEmpty(poster);
    throw;
  }
  outcome.taken = true;
  outcome.freed = std::move(from);
  // The planned entries are none of the post's computers, so replacing
  // left them in place; they go whole, their nodes into what the caller
  // frees, and nothing is allocated for them but the tally.
  for (Held* held : drops) {
    const RelayStatusPoster dropped = held->poster;
    Holding& of = posters_.at(dropped);
    const auto told = std::find_if(outcome.dropped.begin(), outcome.dropped.end(),
                                   [&of](const RelayStatusPostOutcome::Dropped& d) { return d.poster == of.address; });
    if (told == outcome.dropped.end()) {
      outcome.dropped.push_back({of.address, 1, held->size});
    } else {
      ++told->computers;
      told->size += held->size;
    }
    Unlink(*held, of);
    total_ -= held->size;
    const std::uint64_t computer = held->computer;
    held_.erase(computer);
    outcome.freed.insert(entries_.extract(computer));
    ForgetIfEmpty(dropped);
  }
  ForgetIfEmpty(poster);
  // What the map holds now.
  outcome.size = total_;
  return outcome;
}

void WaitingRelayStatuses::Restore(WaitingRelayStatuses& older) {
  // Nodes move from one map to the other whole, records with them: no entry
  // is measured again, and only a poster new here is allocated for. Each
  // poster's entries are walked newest first and each put before the
  // oldest here, so they keep their order, older than all that is here.
  for (auto poster = older.posters_.begin(); poster != older.posters_.end();) {
    Holding& from = poster->second;
    const RelayStatusPoster key = poster->first;
    if (!from.oldest) {
      ++poster;
      continue;
    }
    const bool known = posters_.contains(key);
    Holding& to = HoldingOf(key);
    if (!known) to.address = from.address;
    for (Held* held = from.newest; held;) {
      Held* const next = held->older;
      if (!entries_.contains(held->computer)) {
        older.Unlink(*held, from);
        older.total_ -= held->size;
        auto record = older.held_.extract(held->computer);
        entries_.insert(older.entries_.extract(held->computer));
        held_.insert(std::move(record));
        total_ += held->size;
        LinkOldest(*held, to);
      }
      held = next;
    }
    ForgetIfEmpty(key);
    if (from.oldest) {
      ++poster;
    } else {
      if (!key.own) older.ranked_.erase({from.share, key});
      poster = older.posters_.erase(poster);
    }
  }
}

void WaitingRelayStatuses::Swap(WaitingRelayStatuses& other) noexcept {
  entries_.swap(other.entries_);
  held_.swap(other.held_);
  posters_.swap(other.posters_);
  ranked_.swap(other.ranked_);
  std::swap(total_, other.total_);
}

void ReadSiteVersions(const SharingPtr<JSONValue>& array, RelayStatusSites& sites) {
  for (const SharingPtr<JSONValue>& siteValue : AsJSONArray(array).Elements()) {
    const JSONValueRef site(siteValue);
    CopiedUString<UTF8> url;
    std::uint32_t version = 0;
    site.GetRequiredMember(MakeRef("SiteURL"), url);
    site.GetRequiredMember(MakeRef("SiteVersion"), version);
    sites[std::string(AsStringView(url.Ref()))] = version;
  }
}

void ReadRelayStatus(const SharingPtr<JSONValue>& document, RelayStatusEntries& entries) {
  const JSONArray& computers = AsJSONArray(document);
  for (const SharingPtr<JSONValue>& element : computers.Elements()) {
    const JSONValueRef computer(element);
    const JSONObject& object = computer.AsObject();
    // The parser keeps integers of 2^63 and more apart: such an ID is out of
    // range, not of the wrong type, and could not be passed on to the parent.
    const SharingPtr<JSONValue>* idValue = object.Find(MakeRef("ComputerID"));
    if (idValue && dynamic_cast<const JSONUnsignedInteger*>(idValue->Get())) throw NumeralTooLarge();
    std::uint64_t id = 0;
    computer.GetRequiredMember(MakeRef("ComputerID"), id);
    const SharingPtr<JSONValue>* status = object.Find(MakeRef("Status"));
    RelayStatusSites& sites = entries[id];
    if (status == nullptr) throw NoSuchJSONValue(MakeRef("Status"));
    if (!status->Get() || !(*status)->IsArray()) throw JSONValueFieldTypeMismatch(MakeRef("array"), MakeRef("Status"));
    ReadSiteVersions(*status, sites);
  }
}

void ReadRelayStatusJSON(const SharingPtr<JSONValue>& document, RelayStatusEntries& entries) {
  ReadRelayStatus(document, entries);
}

void WriteSiteVersions(JSONWriter& writer, const RelayStatusSites& sites) {
  writer.BeginArray();
  for (const auto& [url, version] : sites) {
    writer.BeginObject();
    writer.WriteKey(MakeRef("SiteURL"));
    writer.WriteString(MakeRef(url));
    writer.WriteKey(MakeRef("SiteVersion"));
    writer.WriteUnsigned(static_cast<std::int64_t>(version));
    writer.EndObject();
  }
  writer.EndArray();
}

void WriteRelayStatus(JSONWriter& writer, const RelayStatusEntries& entries) {
  writer.BeginArray();
  for (const auto& [computer, sites] : entries) {
    writer.BeginObject();
    writer.WriteKey(MakeRef("ComputerID"));
    if (computer >= (1ull << 63)) throw NumeralTooLarge();
    writer.WriteUnsigned(static_cast<std::int64_t>(computer));
    writer.WriteKey(MakeRef("Status"));
    WriteSiteVersions(writer, sites);
    writer.EndObject();
  }
  writer.EndArray();
}

std::string WriteRelayStatusJSON(const RelayStatusEntries& entries) {
  CopiedUString<UTF8> text;
  UStringReceiver<CopiedUString<UTF8>> out(text);
  JSONWriter writer(out);
  writer.Begin();
  // A computer ID the document cannot carry stops the writing; the caller
  // gets the exception, never the partial text.
  WriteRelayStatus(writer, entries);
  writer.End();
  return std::string(AsStringView(text.Ref()));
}

namespace {

// body -> (inflater) -> bound on the text -> parser -> receiver: every piece
// goes on as it comes, so a body costs what the receiver makes of it and no
// more. False for an empty body, which the parser never hears of.
bool ParseJSONRequestBody(DataReader& body, bool deflated, std::uint64_t limit, std::uint64_t valueLimit,
                          JSONReceiver& receiver) {
  JSONParser parser;
  parser.SetReceiver(receiver);
  parser.SetValueLimit(valueLimit);
  TextEncodingDataLabeller<UTF8> text(parser);
  BoundedPass bounded(text, limit);
  ZlibDecompressingDataMaker inflater;
  inflater.SetReceiver(bounded);
  DataReceiver& first = deflated ? static_cast<DataReceiver&>(inflater) : bounded;
  std::uint64_t raw = 0;
  std::uint8_t buffer[8192];
  try {
    while (body.HasData()) {
      ByteCursor cursor(buffer, buffer + sizeof buffer);
      body.Read(cursor);
      const std::uint64_t n = cursor.Used();
      if (n == 0) continue;
      if (raw == 0) first.Begin();
      raw += n;
      if (raw > limit) throw RelayStatusBodyTooLarge();
      first.ReceiveRange(buffer, buffer + n);
    }
    if (raw == 0) return false;
    first.End();
  } catch (const JSONTooManyValues&) {
    throw RelayStatusBodyTooLarge();
  }
  return true;
}

// Reads a relay status document from the parser's events into entries,
// without a tree of its values: a tree costs some 800 bytes a status, so
// that a child's full map (250,000 statuses) would take 200 MiB of the JSON
// budget, more than a relay's part; its entries cost what the waiting map
// measures of them (RelayStatusEntryBytes and the URL's bytes each), taken
// from the share as they are made.
//
// It takes and refuses what ReadRelayStatus takes and refuses of the
// document's tree, with the same exceptions: the first fault in the order
// that reader finds it (elements in order; in one element the computer ID,
// then "Status", then its sites in order), raised once the parser has read
// the whole document, so that text that is no JSON, or too many values, is
// refused as such first. A member given twice counts by its last value, as
// in a tree; members not named are passed over. The entries read before
// the fault stay.
class RelayStatusDocumentReader final : public JSONReceiver {
 public:
  RelayStatusDocumentReader(RelayStatusEntries& entries, JSONBudgetShare& share) : entries_(entries), share_(share) {}

  // The document was null: no statuses, and no fault of shape.
  bool IsNull() const { return null_; }

  void Begin() override {}
  void End() override {
    if (!seen_) throw NoJSONValue();
    if (fault_) std::rethrow_exception(fault_);
  }
  void BeginObject() override {
    if (Skipping()) return OpenSkipped();
    switch (Where()) {
      case Place::Document:
        Fail(JSONTypeMismatch(MakeRef("array")));
        return OpenSkipped();
      case Place::Computers:
        element_ = Element();
        stack_.push_back(Place::Element);
        return;
      case Place::Sites:
        site_ = Site();
        stack_.push_back(Place::Site);
        return;
      default:
        ValueFor(Kind::Other);
        return OpenSkipped();
    }
  }
  void EndObject() override {
    if (CloseSkipped()) return;
    const Place place = stack_.back();
    stack_.pop_back();
    if (place == Place::Element) FinishElement();
    if (place == Place::Site) FinishSite();
    member_ = Member::None;
  }
  void BeginArray() override {
    if (Skipping()) return OpenSkipped();
    switch (Where()) {
      case Place::Document:
        seen_ = true;
        stack_.push_back(Place::Computers);
        return;
      case Place::Element:
        if (member_ == Member::Status) {
          // A later "Status" replaces an earlier one's sites.
          element_.status = Kind::Array;
          DropSites();
          stack_.push_back(Place::Sites);
          member_ = Member::None;
          return;
        }
        [[fallthrough]];
      default:
        ValueFor(Kind::Other);
        return OpenSkipped();
    }
  }
  void EndArray() override {
    if (CloseSkipped()) return;
    stack_.pop_back();
  }
  void BeginKey() override {
    key_.clear();
    keyTooLong_ = false;
  }
  void EndKey() override {
    member_ = Member::None;
    if (Skipping() || keyTooLong_) return;
    if (Where() == Place::Element) {
      if (key_ == "ComputerID") member_ = Member::ComputerID;
      if (key_ == "Status") member_ = Member::Status;
    } else if (Where() == Place::Site) {
      if (key_ == "SiteURL") member_ = Member::SiteURL;
      if (key_ == "SiteVersion") member_ = Member::SiteVersion;
    }
  }
  void BeginString() override {
    inString_ = true;
    if (!Skipping() && Where() == Place::Site && member_ == Member::SiteURL) {
      site_.url.clear();
      site_.url.shrink_to_fit();
      GiveURL();
      collecting_ = true;
    }
  }
  void EndString() override {
    inString_ = false;
    if (collecting_) {
      collecting_ = false;
      site_.urlKind = Kind::String;
      member_ = Member::None;
      return;
    }
    ValueFor(Kind::Other);
  }
  void ReceiveText(UStringRef<UTF8> piece) override {
    if (!inString_) {
      // A key: only the four names matter, all short.
      if (key_.size() + piece.Length() > 16) {
        keyTooLong_ = true;
        return;
      }
      key_.append(AsStringView(piece));
      return;
    }
    if (!collecting_) return;
    share_.Take(piece.Length());
    urlTaken_ += piece.Length();
    site_.url.append(AsStringView(piece));
  }
  void ReceiveInteger(std::int64_t value) override {
    if (Skipping()) return;
    if (Where() == Place::Element && member_ == Member::ComputerID) {
      element_.id = Kind::Integer;
      element_.idValue = value;
      member_ = Member::None;
      return;
    }
    if (Where() == Place::Site && member_ == Member::SiteVersion) {
      site_.versionKind = Kind::Integer;
      site_.version = value;
      member_ = Member::None;
      return;
    }
    ValueFor(Kind::Other);
  }
  void ReceiveUnsignedInteger(std::uint64_t) override { ValueFor(Kind::Unsigned); }
  void ReceiveFloat(long double) override { ValueFor(Kind::Other); }
  void ReceiveBool(bool) override { ValueFor(Kind::Other); }
  void ReceiveNull() override {
    if (Where() == Place::Document && stack_.empty() && skipped_ == 0) {
      seen_ = true;
      null_ = true;
      return;
    }
    ValueFor(Kind::Other);
  }

 private:
  enum class Place : std::uint8_t { Document, Computers, Element, Sites, Site };
  enum class Member : std::uint8_t { None, ComputerID, Status, SiteURL, SiteVersion };
  // What a member's value was, as the tree readers tell them apart.
  enum class Kind : std::uint8_t { Absent, Integer, Unsigned, String, Array, Other };

  struct Element {
    Kind id = Kind::Absent;
    std::int64_t idValue = 0;
    Kind status = Kind::Absent;
  };
  struct Site {
    Kind urlKind = Kind::Absent;
    std::string url;
    Kind versionKind = Kind::Absent;
    std::int64_t version = 0;
  };

  Place Where() const {
    if (stack_.empty()) {
      return Place::Document;
    }
    return stack_.back();
  }
  bool Skipping() const { return skipped_ != 0 || fault_ != nullptr; }
  // A container no reader looks into: its values count with the parser's
  // bound, and nothing of them is kept.
  void OpenSkipped() {
    seen_ = true;
    ++skipped_;
  }
  bool CloseSkipped() {
    if (skipped_ == 0) return false;
    --skipped_;
    return true;
  }

  // A value other than those read above, at the place the parser is.
  void ValueFor(Kind kind) {
    seen_ = true;
    if (Skipping()) return;
    switch (Where()) {
      case Place::Document:
        Fail(JSONTypeMismatch(MakeRef("array")));
        return;
      case Place::Computers:
        Fail(JSONTypeMismatch(MakeRef("object")));
        return;
      case Place::Sites:
        SiteFault(std::make_exception_ptr(JSONTypeMismatch(MakeRef("object"))));
        return;
      case Place::Element:
        if (member_ == Member::ComputerID) element_.id = kind;
        if (member_ == Member::Status) {
          element_.status = kind;
          DropSites();
        }
        break;
      case Place::Site:
        if (member_ == Member::SiteURL) {
          site_.urlKind = kind;
          site_.url.clear();
        }
        if (member_ == Member::SiteVersion) site_.versionKind = kind;
        break;
    }
    member_ = Member::None;
  }

  // Records the document's first fault; nothing more is read.
  template <class Fault>
  void Fail(const Fault& fault) {
    if (!fault_) fault_ = std::make_exception_ptr(fault);
    DropSites();
  }
  void SiteFault(std::exception_ptr fault) {
    if (!siteFault_) siteFault_ = std::move(fault);
  }

  void FinishSite() {
    if (fault_) return;
    Site site = std::move(site_);
    site_ = Site();
    const std::uint64_t taken = urlTaken_;
    urlTaken_ = 0;
    if (siteFault_) {
      share_.Give(taken);
      return;
    }
    std::exception_ptr fault;
    if (site.urlKind == Kind::Absent) {
      fault = std::make_exception_ptr(NoSuchJSONValue(MakeRef("SiteURL")));
    } else if (site.urlKind != Kind::String) {
      fault = std::make_exception_ptr(JSONValueFieldTypeMismatch(MakeRef("string"), MakeRef("SiteURL")));
    } else if (site.versionKind == Kind::Absent) {
      fault = std::make_exception_ptr(NoSuchJSONValue(MakeRef("SiteVersion")));
    } else if (site.versionKind != Kind::Integer) {
      fault = std::make_exception_ptr(JSONValueFieldTypeMismatch(MakeRef("number"), MakeRef("SiteVersion")));
    } else if (site.version < 0 || site.version > static_cast<std::int64_t>(UINT32_MAX)) {
      fault = std::make_exception_ptr(NumeralTooLarge());
    }
    if (fault) {
      share_.Give(taken);
      SiteFault(std::move(fault));
      return;
    }
    share_.Take(RelayStatusEntryBytes);
    sitesTaken_ += taken + RelayStatusEntryBytes;
    sites_.emplace_back(std::move(site.url), static_cast<std::uint32_t>(site.version));
  }

  // The sites read for the element's last "Status" so far go; so does
  // what they took.
  void DropSites() {
    sites_.clear();
    sites_.shrink_to_fit();
    share_.Give(sitesTaken_);
    sitesTaken_ = 0;
    siteFault_ = nullptr;
  }
  void GiveURL() {
    share_.Give(urlTaken_);
    urlTaken_ = 0;
  }

  void FinishElement() {
    if (fault_) return;
    const Element element = element_;
    element_ = Element();
    // The order ReadRelayStatus checks in.
    if (element.id == Kind::Unsigned) return Fail(NumeralTooLarge());
    if (element.id == Kind::Absent) return Fail(NoSuchJSONValue(MakeRef("ComputerID")));
    if (element.id != Kind::Integer) return Fail(JSONValueFieldTypeMismatch(MakeRef("number"), MakeRef("ComputerID")));
    if (element.idValue < 0) return Fail(NumeralTooLarge());
    const auto [entry, added] = entries_.try_emplace(static_cast<std::uint64_t>(element.idValue));
    if (added) share_.Take(RelayStatusEntryBytes);
    if (element.status == Kind::Absent) return Fail(NoSuchJSONValue(MakeRef("Status")));
    if (element.status != Kind::Array) return Fail(JSONValueFieldTypeMismatch(MakeRef("array"), MakeRef("Status")));
    // The sites' bytes stay taken with them in the entries.
    for (auto& [url, version] : sites_) entry->second[std::move(url)] = version;
    sites_.clear();
    sitesTaken_ = 0;
    if (siteFault_) {
      const std::exception_ptr fault = siteFault_;
      siteFault_ = nullptr;
      if (!fault_) fault_ = fault;
    }
  }

  RelayStatusEntries& entries_;
  JSONBudgetShare& share_;
  // The containers the reader is in: below the document's array, an
  // element, its "Status" array, a site.
  std::vector<Place> stack_;
  // Containers nested inside one no reader looks into.
  std::uint32_t skipped_ = 0;
  Member member_ = Member::None;
  std::string key_;
  bool keyTooLong_ = false;
  bool inString_ = false;
  bool collecting_ = false;
  bool seen_ = false;
  bool null_ = false;
  Element element_;
  Site site_;
  std::uint64_t urlTaken_ = 0;
  // The current element's sites, read whole, in order, and what they took.
  std::vector<std::pair<std::string, std::uint32_t>> sites_;
  std::uint64_t sitesTaken_ = 0;
  std::exception_ptr siteFault_;
  std::exception_ptr fault_;
};

}  // namespace

SharingPtr<JSONValue> ReadJSONRequestBody(DataReader& body, bool deflated, std::uint64_t limit,
                                          std::uint64_t valueLimit, JSONBudgetShare& share) {
  JSONValueMaker maker(&share);
  if (!ParseJSONRequestBody(body, deflated, limit, valueLimit, maker)) return SharingPtr<JSONValue>();
  return maker.GetValue();
}

bool ReadRelayStatusBody(DataReader& body, bool deflated, std::uint64_t limit, std::uint64_t valueLimit,
                         JSONBudgetShare& share, RelayStatusEntries& entries) {
  RelayStatusDocumentReader reader(entries, share);
  if (!ParseJSONRequestBody(body, deflated, limit, valueLimit, reader)) return false;
  return !reader.IsNull();
}

IncomingRelayStatusPlugIn::IncomingRelayStatusPlugIn(RelayStatusMap& map, SenderCheck fromRelayBelow,
                                                     ScopeCheck registeredThrough, KnownSites knownSites,
                                                     std::uint64_t maxSiteURLLength, Clock clock)
    : HTTPPlugIn(MakeRef("relay-status"), true),
      map_(map),
      fromRelayBelow_(std::move(fromRelayBelow)),
      registeredThrough_(std::move(registeredThrough)),
      knownSites_(std::move(knownSites)),
      maxSiteURLLength_(maxSiteURLLength),
      clock_(clock ? std::move(clock) : Clock(MonotonicMicroseconds)) {}

void IncomingRelayStatusPlugIn::KeepKnownSites(const IPAddress& poster, RelayStatusEntries& received) {
  if (received.empty()) return;
  const SiteNamer name = knownSites_ ? knownSites_() : SiteNamer();
  DropTallies::Counts dropped;
  for (auto entry = received.begin(); entry != received.end();) {
    RelayStatusSites& sites = entry->second;
    // A computer posted with no site says so of itself, and stays.
    const bool posted = !sites.empty();
    for (auto site = sites.begin(); site != sites.end();) {
      const std::optional<std::string_view> known = name ? name(site->first) : std::nullopt;
      if (!known) {
        site = sites.erase(site);
        ++dropped.entries;
      } else if (*known == site->first) {
        ++site;
      } else {
        // Another spelling of a known site goes by the gather state's name,
        // which the parent knows it by too; of two spellings of one site in
        // a post, the one already under that name stays.
        auto node = sites.extract(site++);
        node.key() = std::string(*known);
        sites.insert(std::move(node));
      }
    }
    if (posted && sites.empty()) {
      // Taken, it would replace what waits for the computer with nothing,
      // and the parent would replace all it has for the computer.
      entry = received.erase(entry);
      ++dropped.computers;
    } else {
      ++entry;
    }
  }
  if (dropped.entries == 0) return;
  // A relay below that reports sites this relay no longer holds does so at
  // every run.
  const std::optional<DropTallies::Counts> due = unknownSites_.Add(poster, clock_(), dropped);
  if (due && IsLogCategoryEnabled(MakeRef("critical")))
    LogMessage(MakeRef("critical")) << "relay-status: statuses from " << poster.ToText().Text()
                                    << " for sites this relay does not know were dropped: statuses: "
                                    << due->entries
                                    << ", computers left out whole (the parent keeps what it had for them): "
                                    << due->computers << ", since the last such line";
}

std::optional<IncomingRelayStatusPlugIn::DropTallies::Counts> IncomingRelayStatusPlugIn::DropTallies::Add(
    const IPAddress& poster, std::int64_t now, Counts dropped) {
  const FairSharePeerKey key = FairSharePeerKey::Of(poster);
  const std::lock_guard<std::mutex> hold(lock_);
  auto tally = tallies_.find(key);
  if (tally == tallies_.end()) {
    if (tallies_.size() >= RememberedPosters) {
      // Those told of over a minute ago with nothing dropped since are
      // forgotten; past that, a poster is told of without being counted.
      for (auto at = tallies_.begin(); at != tallies_.end();) {
        const Tally& held = at->second;
        const bool spent = now - held.toldAt >= DroppedLineInterval && held.counts.computers == 0 &&
                           held.counts.entries == 0;
        at = spent ? tallies_.erase(at) : std::next(at);
      }
    }
    if (tallies_.size() >= RememberedPosters) return dropped;
    tally = tallies_.emplace(key, Tally{now - DroppedLineInterval, Counts()}).first;
  }
  Counts& counts = tally->second.counts;
  counts.computers += dropped.computers;
  counts.entries += dropped.entries;
  if (now - tally->second.toldAt < DroppedLineInterval) return std::nullopt;
  const Counts told = counts;
  tally->second = Tally{now, Counts()};
  return told;
}

void IncomingRelayStatusPlugIn::TellDropped(const RelayStatusPostOutcome& outcome, const IPAddress& newcomer,
                                            std::int64_t now) {
  if (outcome.dropped.empty()) return;
  for (const RelayStatusPostOutcome::Dropped& dropped : outcome.dropped) {
    const std::optional<DropTallies::Counts> due =
        madeRoom_.Add(dropped.poster, now, {dropped.computers, dropped.size.entries});
    if (!due) continue;
    LogMessage(MakeRef("critical")) << "relay-status: statuses waiting for the parent from "
                                    << dropped.poster.ToText().Text()
                                    << " were dropped, its whole oldest entries, to take posts of relays below "
                                       "that hold less of the full map (the last from "
                                    << newcomer.ToText().Text() << "): computers: " << due->computers
                                    << ", entries: " << due->entries << " since the last such line";
  }
}

void IncomingRelayStatusPlugIn::KeepRegisteredThrough(legacy::HTTPPlugInInterface& request,
                                                      RelayStatusEntries& received) {
  if (received.empty()) return;
  std::vector<std::uint64_t> named;
  named.reserve(received.size());
  for (const auto& [computer, sites] : received) named.push_back(computer);
  const std::vector<std::uint64_t> kept =
      registeredThrough_ ? registeredThrough_(request.GetPeerAddress(), named) : std::vector<std::uint64_t>();
  if (kept.size() == named.size()) return;
  // Both lists ascend: one walk drops what was not kept.
  auto next = kept.begin();
  for (auto entry = received.begin(); entry != received.end();) {
    while (next != kept.end() && *next < entry->first) ++next;
    if (next != kept.end() && *next == entry->first)
      ++entry;
    else
      entry = received.erase(entry);
  }
  // The list of a relay below may hold computers this one no longer does,
  // at every run: the administrator learns of it once.
  if (!othersLogged_.exchange(true) && IsLogCategoryEnabled(MakeRef("critical")))
    LogMessage(MakeRef("critical")) << "relay-status: statuses from " << request.GetPeerAddress().ToText().Text()
                                    << " for computers not registered through it were dropped; further ones are "
                                       "dropped without this line";
}

void IncomingRelayStatusPlugIn::RefuseMalformed(legacy::HTTPPlugInInterface& request, unsigned kind) {
  // Any relay below can send these, and a faulty one sends them at every
  // run: the administrator learns of each kind once.
  const unsigned bit = 1u << kind;
  if ((malformedLogged_.fetch_or(bit) & bit) == 0 && IsLogCategoryEnabled(MakeRef("critical"))) {
    static const char* const Kinds[] = {"that is not JSON", "of another shape", "with a number out of range",
                                        "with a site URL longer than "};
    LogMessage message(MakeRef("critical"));
    message << "relay-status: a document " << Kinds[kind];
    if (kind == SiteURLTooLong) message << maxSiteURLLength_ << " bytes";
    message << " was answered 400; further ones are answered without this line";
  }
  AnswerBare(request, 400);
}

void IncomingRelayStatusPlugIn::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) {
  legacy::HTTPPlugInInterface& request = *context;
  if (request.GetMethod() != HTTPMethod::Post) {
    AnswerBare(request, 405);
    return;
  }
  // Judged before a byte of the body is read.
  if (!fromRelayBelow_ || !fromRelayBelow_(request.GetPeerAddress())) {
    AnswerBare(request, 403);
    return;
  }
  const std::optional<UStringRef<UTF8>> encoding = request.GetHeaders().FirstValue(MakeRef("Content-Encoding"));
  const bool deflated = encoding && AsStringView(*encoding) == "deflate";
  // Every refusal leaves the map as it was.
  RelayStatusEntries received;
  bool empty = false;
  try {
    // Read without a tree, its entries taken from the JSON readers' budget
    // while they are read, before anything is answered or the map's lock is
    // taken.
    RequestJSONShare share(request);
    empty = !ReadRelayStatusBody(request.GetBodyReader(), deflated, MaxRelayStatusBodySize, MaxRelayStatusValues,
                                 share, received);
  } catch (const RelayStatusBodyTooLarge&) {
    AnswerBare(request, 413);
    return;
  } catch (const JSONMemoryBudgetSpent&) {
    AnswerBare(request, 503);
    return;
  } catch (...) {
    const std::optional<MalformedKind> kind = CurrentMalformedKind();
    if (!kind) throw;
    RefuseMalformed(request, *kind);
    return;
  }
  if (empty) {
    AnswerBare(request, 400);
    return;
  }
  // A URL reaches the relay in a request line, which the server bounds: a
  // site URL longer than that is no site a client asked for.
  if (HasSiteURLLongerThan(received, maxSiteURLLength_)) {
    RefuseMalformed(request, SiteURLTooLong);
    return;
  }
  // The poster as the limits requests share see it: on a tunnel's stream,
  // the address its far end vouches for.
  const IPAddress poster = request.GetPeerStanding().Address();
  KeepRegisteredThrough(request, received);
  KeepKnownSites(poster, received);
  // The entries a post replaces, and those dropped for it, are freed after
  // the lock is let go.
  RelayStatusPostOutcome outcome;
  std::size_t maxEntries = 0;
  std::size_t maxBytes = 0;
  // The drops are counted in the minute they were made in, not in the one
  // the line is written in after the answer has gone.
  const std::int64_t takenAt = clock_();
  {
    auto map = map_.Lock();
    outcome = map->Take(std::move(received), poster);
    if (outcome.taken) AnswerBare(request, 200);
    maxEntries = map->MaxEntries();
    maxBytes = map->MaxBytes();
  }
  if (outcome.taken) {
    TellDropped(outcome, poster, takenAt);
    return;
  }
  const bool pastEntries = outcome.size.entries > maxEntries;
  LogMessage(MakeRef("critical")) << "Relay status from " << request.GetClientAddress().ToText().Text()
                                  << " refused: the statuses waiting for the parent would exceed "
                                  << (pastEntries ? maxEntries : maxBytes) << (pastEntries ? " entries" : " bytes")
                                  << ", and its poster would hold the most of them.";
  AnswerBare(request, 503);
}

CopiedUString<UTF8> RelayStatusURL() {
  const ConfigurationString parent(2, "Keystone Server", "ClientRegister", "ParentRelayURL",
                                   "http://127.0.0.1:52311/cgi-bin/zodudiveve/clientregister.exe");
  URLComponents url(parent.Value().Ref());
  url.ClearQuery().ClearFragment();
  url.SetPath("/relay-status");
  return url.Compose();
}

void UpdateAndSendRelayStatus(RelayStatusMap& map, HTTPRequester& requester, const OwnRelayStatus& own,
                              Event& stopEvent) {
  WaitingRelayStatuses sending;
  map.Lock()->Swap(sending);
  try {
    sending.Replace({{own.computerID(), own.expectedSiteVersions()}});
    const std::string body = ZlibCompressText(ByteRange(WriteRelayStatusJSON(sending.Entries())));
    const HTTPRequestHeaders headers = {{"Content-Encoding", "deflate"}, {"Content-Type", "application/json"}};
    EventInterruptor interruptor(stopEvent);
    HTTPRequestOptions options = DefaultRequestOptions();
    options.interruptor = &interruptor;
    const CopiedUString<UTF8> url = RelayStatusURL();
    const auto* begin = reinterpret_cast<const std::uint8_t*>(body.data());
    // Raises UnexpectedHTTPResponse for any answer but 200: statuses of
    // relays further down are sent once only, so a refusal keeps them.
    requester.PostText(url.Ref(), begin, begin + body.size(), headers, &interruptor, false, options);
  } catch (...) {
    // What children reported meanwhile is newer than what was taken out.
    map.Lock()->Restore(sending);
    throw;
  }
}

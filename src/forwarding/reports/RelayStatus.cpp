#include "forwarding/reports/RelayStatus.h"

#include <optional>
#include <vector>

#include "formats/json/JSONParser.h"
#include "formats/json/JSONValue.h"
#include "formats/json/JSONWriter.h"
#include "formats/url/URLComponents.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/numbers/Numerals.h"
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

RelayStatusSize WaitingRelayStatuses::SizeAfterReplacing(const RelayStatusEntries& from) const {
  RelayStatusSize size = total_;
  for (const auto& [computer, sites] : from) {
    const auto held = measures_.find(computer);
    if (held != measures_.end()) size -= held->second;
    size += Measure(sites);
  }
  return size;
}

RelayStatusEntries WaitingRelayStatuses::Replace(RelayStatusEntries&& from) {
  for (auto& [computer, sites] : from) {
    const RelayStatusSize added = Measure(sites);
    // Both nodes exist before anything changes: a computer is never held
    // without its measure.
    const auto [held, isNew] = entries_.try_emplace(computer);
    std::map<std::uint64_t, RelayStatusSize>::iterator measure;
    try {
      measure = measures_.try_emplace(computer).first;
    } catch (...) {
      if (isNew) entries_.erase(held);
      throw;
    }
    total_ -= measure->second;
    total_ += added;
    measure->second = added;
    // The replaced sites go back to the caller in the entry that brought
    // the new ones.
    held->second.swap(sites);
  }
  return std::move(from);
}

void WaitingRelayStatuses::Restore(WaitingRelayStatuses& older) {
  // Nodes move from one map to the other whole, measures with them: no
  // entry is measured again, and nothing is allocated.
  for (auto entry = older.entries_.begin(); entry != older.entries_.end();) {
    const auto next = std::next(entry);
    if (!entries_.contains(entry->first)) {
      auto measure = older.measures_.extract(entry->first);
      older.total_ -= measure.mapped();
      total_ += measure.mapped();
      measures_.insert(std::move(measure));
      entries_.insert(older.entries_.extract(entry));
    }
    entry = next;
  }
}

void WaitingRelayStatuses::Swap(WaitingRelayStatuses& other) noexcept {
  entries_.swap(other.entries_);
  measures_.swap(other.measures_);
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

SharingPtr<JSONValue> ReadJSONRequestBody(DataReader& body, bool deflated, std::uint64_t limit,
                                          std::uint64_t valueLimit, JSONBudgetShare& share) {
  // body -> (inflater) -> bound on the text -> parser -> tree: every piece
  // goes on as it comes, so a body costs the tree it makes and no more.
  JSONValueMaker maker(&share);
  JSONParser parser;
  parser.SetReceiver(maker);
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
    if (raw == 0) return SharingPtr<JSONValue>();
    first.End();
  } catch (const JSONTooManyValues&) {
    throw RelayStatusBodyTooLarge();
  }
  return maker.GetValue();
}

IncomingRelayStatusPlugIn::IncomingRelayStatusPlugIn(RelayStatusMap& map, SenderCheck fromRelayBelow,
                                                     ScopeCheck registeredThrough, std::uint64_t maxSiteURLLength)
    : HTTPPlugIn(MakeRef("relay-status"), true),
      map_(map),
      fromRelayBelow_(std::move(fromRelayBelow)),
      registeredThrough_(std::move(registeredThrough)),
      maxSiteURLLength_(maxSiteURLLength) {}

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
    // The tree goes before its share of the JSON readers' budget, and both
    // before anything is answered or the map's lock is taken.
    RequestJSONShare share(request);
    const SharingPtr<JSONValue> document =
        ReadJSONRequestBody(request.GetBodyReader(), deflated, MaxRelayStatusBodySize, MaxRelayStatusValues, share);
    empty = !document.Get() || document->IsNull();
    if (!empty) ReadRelayStatusJSON(document, received);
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
  KeepRegisteredThrough(request, received);
  // The entries a post replaces are freed after the lock is let go.
  RelayStatusEntries replaced;
  RelayStatusSize size;
  {
    auto map = map_.Lock();
    size = map->SizeAfterReplacing(received);
    if (size.Within(MaxRelayStatusEntries, MaxRelayStatusBytes)) {
      replaced = map->Replace(std::move(received));
      AnswerBare(request, 200);
      return;
    }
  }
  LogMessage(MakeRef("critical")) << "Relay status from " << request.GetClientAddress().ToText().Text()
                                  << " refused: the statuses waiting for the parent would exceed "
                                  << (size.entries > MaxRelayStatusEntries ? MaxRelayStatusEntries
                                                                           : MaxRelayStatusBytes)
                                  << (size.entries > MaxRelayStatusEntries ? " entries." : " bytes.");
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

#include "forwarding/reports/RelayStatus.h"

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

// Merges `from` into `into`: every computer of `from` replaces its entry.
void ReplaceEntries(RelayStatusEntries& into, RelayStatusEntries&& from) {
  for (auto& [computer, sites] : from) into[computer] = std::move(sites);
}

// What `into` would count after ReplaceEntries(into, from).
std::size_t CountAfterReplacing(const RelayStatusEntries& into, const RelayStatusEntries& from) {
  std::size_t count = CountRelayStatusEntries(into);
  for (const auto& [computer, sites] : from) {
    const auto held = into.find(computer);
    if (held != into.end()) count -= 1 + held->second.size();
    count += 1 + sites.size();
  }
  return count;
}

}  // namespace

std::size_t CountRelayStatusEntries(const RelayStatusEntries& entries) {
  std::size_t count = 0;
  for (const auto& [computer, sites] : entries) count += 1 + sites.size();
  return count;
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
                                          std::uint64_t valueLimit) {
  std::string bytes;
  std::uint8_t buffer[8192];
  while (body.HasData()) {
    ByteCursor cursor(buffer, buffer + sizeof buffer);
    body.Read(cursor);
    bytes.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(cursor.Used()));
    if (bytes.size() > limit) throw RelayStatusBodyTooLarge();
  }
  if (deflated) {
    try {
      bytes = ZlibDecompressText(ByteRange(bytes), limit);
    } catch (const ZlibOutputTooLarge&) {
      throw RelayStatusBodyTooLarge();
    }
  }
  const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
  try {
    return ParseJSON(begin, begin + bytes.size(), valueLimit);
  } catch (const JSONTooManyValues&) {
    throw RelayStatusBodyTooLarge();
  }
}

IncomingRelayStatusPlugIn::IncomingRelayStatusPlugIn(RelayStatusMap& map)
    : HTTPPlugIn(MakeRef("relay-status"), true), map_(map) {}

void IncomingRelayStatusPlugIn::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) {
  legacy::HTTPPlugInInterface& request = *context;
  if (request.GetMethod() != HTTPMethod::Post) {
    AnswerBare(request, 405);
    return;
  }
  const std::optional<UStringRef<UTF8>> encoding = request.GetHeaders().FirstValue(MakeRef("Content-Encoding"));
  const bool deflated = encoding && AsStringView(*encoding) == "deflate";
  // Past its bounds a body is refused with 413, and a number out of range
  // (a computer ID below 0 or of 2^63 or more, a site version past 32 bits)
  // with 400; any other failure reaches the server's plug-in runner,
  // which logs it and closes the connection without an answer. The map
  // stays as it was.
  SharingPtr<JSONValue> document;
  try {
    document = ReadJSONRequestBody(request.GetBodyReader(), deflated, MaxRelayStatusBodySize, MaxRelayStatusValues);
  } catch (const RelayStatusBodyTooLarge&) {
    AnswerBare(request, 413);
    return;
  }
  if (!document.Get() || document->IsNull()) {
    AnswerBare(request, 400);
    return;
  }
  RelayStatusEntries received;
  try {
    ReadRelayStatusJSON(document, received);
  } catch (const NumeralTooLarge&) {
    AnswerBare(request, 400);
    return;
  }
  {
    auto map = map_.Lock();
    const std::size_t count = CountAfterReplacing(*map, received);
    if (count <= MaxRelayStatusEntries) {
      ReplaceEntries(*map, std::move(received));
      AnswerBare(request, 200);
      return;
    }
  }
  LogMessage(MakeRef("critical")) << "Relay status from " << request.GetClientAddress().ToText().Text()
                                  << " refused: the statuses waiting for the parent would exceed "
                                  << MaxRelayStatusEntries << " entries.";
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
  RelayStatusEntries sending;
  {
    auto entries = map.Lock();
    sending.swap(*entries);
  }
  try {
    sending[own.computerID()] = own.expectedSiteVersions();
    const std::string body = ZlibCompressText(ByteRange(WriteRelayStatusJSON(sending)));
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
    auto entries = map.Lock();
    // What children reported meanwhile is newer than what was taken out.
    RelayStatusEntries merged = std::move(sending);
    ReplaceEntries(merged, std::move(*entries));
    entries->swap(merged);
    throw;
  }
}

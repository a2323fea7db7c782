#include "notifications/RelayNotification.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "crypto/digests/HashValueJSON.h"
#include "formats/json/JSONObjectReader.h"
#include "formats/json/JSONWriter.h"
#include "foundation/text/TextReceivers.h"
#include "foundation/errors/Exceptions.h"

namespace {

constexpr std::uint64_t NotificationLargestJSONInteger = 0x7FFFFFFFFFFFFFFFull;

void Key(JSONWriter& writer, const char* name) { writer.WriteKey(MakeRef(name)); }

const SharingPtr<JSONValue>* NotificationMember(const JSONObject& object, const char* name) { return object.Find(MakeRef(name)); }

// The member as an array; a value of another type is reported with the
// member's name.
const JSONArray& NamedArray(const SharingPtr<JSONValue>& value, const char* name) {
  if (!value.Get() || !value->IsArray()) throw JSONValueFieldTypeMismatch(MakeRef("array"), MakeRef(name));
  return static_cast<const JSONArray&>(*value);
}

void RequireObjectElement(const SharingPtr<JSONValue>& element, const char* name) {
  if (!element.Get() || !element->IsObject()) throw JSONValueFieldTypeMismatch(MakeRef("object"), MakeRef(name));
}

}  // namespace

bool DigestBytesLess::operator()(const OpenSSLHashValue& a, const OpenSSLHashValue& b) const {
  return std::lexicographical_compare(a.Bytes(), a.Bytes() + a.Length(), b.Bytes(), b.Bytes() + b.Length());
}

bool RelayNotification::IsEmpty() const {
  return !actionSite && localSites.empty() && externalSites.empty() && mailboxes.empty() && indexedDownloads.empty() &&
         dynamicDownloads.empty() && queries.empty() && forwarded.empty();
}

void WriteNotificationJSON(JSONWriter& writer, const RelayNotification& n) {
  writer.BeginObject();
  if (n.actionSite) {
    Key(writer, "actionSite");
    WriteManyVersionText(writer, *n.actionSite);
  }
  if (!n.localSites.empty()) {
    Key(writer, "localSites");
    writer.BeginArray();
    for (const auto& [url, version] : n.localSites) {
      writer.BeginObject();
      Key(writer, "url");
      writer.WriteString(url.Ref());
      Key(writer, "version");
      WriteManyVersionText(writer, version);
      writer.EndObject();
    }
    writer.EndArray();
  }
  if (!n.externalSites.empty()) {
    Key(writer, "externalSites");
    writer.BeginArray();
    for (const auto& [url, version] : n.externalSites) {
      writer.BeginObject();
      Key(writer, "url");
      writer.WriteString(url.Ref());
      Key(writer, "version");
      writer.WriteUnsigned(static_cast<std::int64_t>(version));
      writer.EndObject();
    }
    writer.EndArray();
  }
  if (!n.indexedDownloads.empty()) {
    Key(writer, "indexedDownloads");
    writer.BeginArray();
    for (const std::uint32_t id : n.indexedDownloads) writer.WriteUnsigned(static_cast<std::int64_t>(id));
    writer.EndArray();
  }
  if (!n.dynamicDownloads.empty()) {
    Key(writer, "dynamicDownloads");
    writer.BeginArray();
    for (const OpenSSLHashValue& hash : n.dynamicDownloads) WriteHashValueJSON(writer, hash);
    writer.EndArray();
  }
  if (!n.queries.empty()) {
    Key(writer, "queries");
    writer.BeginArray();
    for (const auto& [id, query] : n.queries) WriteFastQuery(writer, query);
    writer.EndArray();
  }
  if (!n.mailboxes.empty()) {
    Key(writer, "mailboxes");
    writer.BeginArray();
    for (const auto& [computer, version] : n.mailboxes) {
      writer.BeginObject();
      Key(writer, "computer");
      if (computer > NotificationLargestJSONInteger) throw NumeralTooLarge();
      writer.WriteUnsigned(static_cast<std::int64_t>(computer));
      Key(writer, "version");
      WriteManyVersionText(writer, version);
      writer.EndObject();
    }
    writer.EndArray();
  }
  if (!n.forwarded.empty()) {
    Key(writer, "forwarded");
    writer.BeginArray();
    for (const ForwardedClientMessage& message : n.forwarded) WriteForwardedClientMessage(writer, message);
    writer.EndArray();
  }
  writer.EndObject();
}

void ReadNotificationJSON(const SharingPtr<JSONValue>& value, RelayNotification& out) {
  const JSONObject& object = AsJSONObject(value);
  if (const SharingPtr<JSONValue>* site = NotificationMember(object, "actionSite")) {
    if (site->Get() && (*site)->IsNull()) {
      out.actionSite.reset();
    } else {
      auto version = std::make_unique<ManyVersion>();
      try {
        ReadManyVersionValue(*site, *version);
      } catch (const JSONTypeMismatch&) {
        throw JSONValueFieldTypeMismatch(MakeRef("string"), MakeRef("actionSite"));
      }
      out.actionSite = std::move(version);
    }
  }
  if (const SharingPtr<JSONValue>* sites = NotificationMember(object, "localSites")) {
    for (const SharingPtr<JSONValue>& element : AsJSONArray(*sites).Elements()) {
      const JSONObjectReader reader(element);
      CopiedUString<UTF8> url;
      ManyVersion version;
      reader.GetString(MakeRef("url"), url);
      reader.GetManyVersion(MakeRef("version"), version);
      out.localSites.try_emplace(std::move(url), version);
    }
  }
  if (const SharingPtr<JSONValue>* sites = NotificationMember(object, "externalSites")) {
    for (const SharingPtr<JSONValue>& element : AsJSONArray(*sites).Elements()) {
      const JSONObjectReader reader(element);
      CopiedUString<UTF8> url;
      std::uint32_t version = 0;
      reader.GetString(MakeRef("url"), url);
      reader.GetInt32(MakeRef("version"), version);
      out.externalSites.try_emplace(std::move(url), version);
    }
  }
  if (const SharingPtr<JSONValue>* downloads = NotificationMember(object, "indexedDownloads")) {
    for (const SharingPtr<JSONValue>& element : NamedArray(*downloads, "indexedDownloads").Elements()) {
      std::uint32_t id = 0;
      try {
        ReadJSONValue(element, id);
      } catch (const JSONTypeMismatch&) {
        throw JSONValueFieldTypeMismatch(MakeRef("number"), MakeRef("indexedDownloads"));
      }
      out.indexedDownloads.insert(id);
    }
  }
  if (const SharingPtr<JSONValue>* downloads = NotificationMember(object, "dynamicDownloads")) {
    for (const SharingPtr<JSONValue>& element : NamedArray(*downloads, "dynamicDownloads").Elements()) {
      RequireObjectElement(element, "dynamicDownloads");
      OpenSSLHashValue hash;
      ReadHashValueJSON(JSONValueRef(element), hash);
      out.dynamicDownloads.insert(hash);
    }
  }
  if (const SharingPtr<JSONValue>* queries = NotificationMember(object, "queries")) {
    for (const SharingPtr<JSONValue>& element : NamedArray(*queries, "queries").Elements()) {
      RequireObjectElement(element, "queries");
      FastQuery query = ReadFastQuery(element);
      const std::uint32_t id = query.queryId;
      out.queries.try_emplace(id, std::move(query));
    }
  }
  if (const SharingPtr<JSONValue>* mailboxes = NotificationMember(object, "mailboxes")) {
    for (const SharingPtr<JSONValue>& element : AsJSONArray(*mailboxes).Elements()) {
      const JSONObjectReader reader(element);
      std::uint64_t computer = 0;
      ManyVersion version;
      reader.GetUInt64(MakeRef("computer"), computer);
      reader.GetManyVersion(MakeRef("version"), version);
      out.mailboxes.try_emplace(computer, version);
    }
  }
  if (const SharingPtr<JSONValue>* forwarded = NotificationMember(object, "forwarded")) {
    for (const SharingPtr<JSONValue>& element : NamedArray(*forwarded, "forwarded").Elements()) {
      RequireObjectElement(element, "forwarded");
      ForwardedClientMessage message;
      ReadForwardedClientMessage(element, message);
      out.forwarded.insert(std::move(message));
    }
  }
}

void MergeNotification(RelayNotification& target, const RelayNotification& source) {
  if (&target == &source) return;
  if (source.actionSite) target.actionSite = std::make_unique<ManyVersion>(*source.actionSite);
  for (const auto& [url, version] : source.localSites) target.localSites.insert_or_assign(url, version);
  for (const auto& [url, version] : source.externalSites) target.externalSites.insert_or_assign(url, version);
  for (const auto& [computer, version] : source.mailboxes) target.mailboxes.insert_or_assign(computer, version);
  target.indexedDownloads.insert(source.indexedDownloads.begin(), source.indexedDownloads.end());
  target.dynamicDownloads.insert(source.dynamicDownloads.begin(), source.dynamicDownloads.end());
  target.forwarded.insert(source.forwarded.begin(), source.forwarded.end());
  for (const auto& [id, query] : source.queries) target.queries.try_emplace(id, query);
}

namespace {

// A tree node's links, colour and the allocator's header around each entry.
constexpr std::size_t NotificationNodeBytes = 64;

std::size_t NotificationTextBytes(const CopiedUString<UTF8>& text) {
  return sizeof text + AsStringView(text.Ref()).size();
}
std::size_t NotificationTextBytes(const std::optional<CopiedUString<UTF8>>& text) {
  return text ? AsStringView(text->Ref()).size() : 0;
}

std::size_t NotificationEntryBytes(const FastQuery& query) {
  return NotificationNodeBytes + sizeof query + AsStringView(query.queryBody.Ref()).size() +
         (query.targetIds ? query.targetIds->size() * sizeof(std::uint32_t) : 0);
}

std::size_t NotificationEntryBytes(const ForwardedClientMessage& forwarded) {
  const ClientMessage& m = forwarded.message;
  return NotificationNodeBytes + sizeof forwarded + forwarded.path.size() * sizeof(std::uint64_t) +
         NotificationTextBytes(m.payload) + NotificationTextBytes(m.pushNotifyType) +
         NotificationTextBytes(m.pushNotifyPayload) + NotificationTextBytes(m.extra) +
         (m.binaryPayload ? m.binaryPayload->size() : 0);
}

// Counts the entries of `from` (keys by `key`) that `into` lacks.
template <class Container, class Key, class Bytes>
void AddMissingEntries(NotificationSize& size, const Container& into, const Container& from, Key key, Bytes bytes) {
  for (const auto& entry : from) {
    if (into.find(key(entry)) != into.end()) continue;
    ++size.entries;
    size.bytes += bytes(entry);
  }
}

}  // namespace

NotificationSize SizeAddedByMerge(const RelayNotification& target, const RelayNotification& source) {
  NotificationSize size;
  if (source.actionSite && !target.actionSite) {
    ++size.entries;
    size.bytes += sizeof(ManyVersion);
  }
  const auto first = [](const auto& entry) -> const auto& { return entry.first; };
  const auto itself = [](const auto& entry) -> const auto& { return entry; };
  AddMissingEntries(size, target.localSites, source.localSites, first, [](const auto& e) {
    return NotificationNodeBytes + NotificationTextBytes(e.first) + sizeof(ManyVersion);
  });
  AddMissingEntries(size, target.externalSites, source.externalSites, first, [](const auto& e) {
    return NotificationNodeBytes + NotificationTextBytes(e.first) + sizeof(std::uint32_t);
  });
  AddMissingEntries(size, target.mailboxes, source.mailboxes, first,
                    [](const auto&) { return NotificationNodeBytes + sizeof(std::uint64_t) + sizeof(ManyVersion); });
  AddMissingEntries(size, target.indexedDownloads, source.indexedDownloads, itself,
                    [](const auto&) { return NotificationNodeBytes + sizeof(std::uint32_t); });
  AddMissingEntries(size, target.dynamicDownloads, source.dynamicDownloads, itself,
                    [](const auto&) { return NotificationNodeBytes + sizeof(OpenSSLHashValue); });
  AddMissingEntries(size, target.queries, source.queries, first,
                    [](const auto& e) { return NotificationEntryBytes(e.second); });
  AddMissingEntries(size, target.forwarded, source.forwarded, itself,
                    [](const auto& e) { return NotificationEntryBytes(e); });
  return size;
}

NotificationSize SizeOfNotification(const RelayNotification& notification) {
  return SizeAddedByMerge(RelayNotification(), notification);
}

std::string WriteNotificationText(const RelayNotification& notification) {
  CopiedUString<UTF8> text;
  {
    UStringReceiver<CopiedUString<UTF8>> out(text);
    JSONWriter writer(out);
    writer.Begin();
    WriteNotificationJSON(writer, notification);
    writer.End();
  }
  return std::string(AsStringView(text.Ref()));
}

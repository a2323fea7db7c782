#include "mailbox/MailboxMessages.h"

#include <cstring>
#include <limits>

#include "formats/json/JSONObjectReader.h"
#include "formats/json/JSONWriter.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/streams/Serialization.h"
#include "foundation/text/TextReceivers.h"
#include "settings/TypedSettings.h"

namespace {

// Collects the request text and refuses to grow past the limit. The length
// is compared before each piece is added, so a finished text may pass the
// limit by at most its last piece.
class BoundedTextCollector : public UTextReceiver<UTF8> {
 public:
  using UTextReceiver<UTF8>::ReceiveText;
  BoundedTextCollector(std::string& target, std::uint32_t limit) : target_(target), limit_(limit) {}
  void Begin(const UTF8&) override { target_.clear(); }
  void ReceiveText(const std::uint8_t* begin, const std::uint8_t* end) override {
    if (target_.size() > limit_)
      throw ExceptionPL(MakeRef("The request cannot be fulfilled because the maximum size for the HTTP body has been reached."));
    target_.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
  }
  void End() override {}

 private:
  std::string& target_;
  std::uint32_t limit_;
};

void WriteEntries(JSONWriter& writer, const char* key, const std::vector<MailboxVersionEntry>& entries) {
  writer.WriteKey(MakeRef(key));
  writer.BeginArray();
  for (const MailboxVersionEntry& entry : entries) {
    if (entry.computerID > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw NumeralTooLarge();
    writer.BeginObject();
    writer.WriteKey(MakeRef("computerID"));
    writer.WriteUnsigned(static_cast<std::int64_t>(entry.computerID));
    writer.WriteKey(MakeRef("version"));
    WriteManyVersionText(writer, entry.version);
    writer.EndObject();
  }
  writer.EndArray();
}

void ReadEntries(const SharingPtr<JSONValue>& array, UStringRef<UTF8> key, std::size_t limit,
                 std::vector<MailboxVersionEntry>& out) {
  if (!array.Get() || !array->IsArray()) throw JSONValueFieldTypeMismatch(MakeRef("array"), key);
  // Counted before a record is made: each carries a version of up to 128
  // components.
  if (AsJSONArray(array).Elements().size() > limit) throw MailboxRequestTooLarge();
  for (const SharingPtr<JSONValue>& element : AsJSONArray(array).Elements()) {
    // An element that is no object is reported under the array's key.
    if (!element.Get() || !element->IsObject()) throw JSONValueFieldTypeMismatch(MakeRef("object"), key);
    JSONObjectReader object(element);
    MailboxVersionEntry entry;
    object.GetUInt64(MakeRef("computerID"), entry.computerID);
    object.GetManyVersion(MakeRef("version"), entry.version);
    out.push_back(entry);
  }
}

// A DataReader over bytes held in memory that can say how many remain, so
// that every count read from a peer is checked against the bytes present
// before a list is sized for it.
class MemoryReader : public DataReader {
 public:
  explicit MemoryReader(ByteRange bytes) : current_(bytes.begin), end_(bytes.end) {}
  bool AtEnd() override { return !(current_ < end_); }
  void Read(ByteCursor& cursor) override {
    const std::uint64_t n = std::min<std::uint64_t>(cursor.Remaining(), Remaining());
    std::memcpy(cursor.current, current_, n);
    cursor.current += n;
    current_ += n;
  }
  void ReadExactly(std::uint8_t* begin, std::uint8_t* end) override {
    const auto n = static_cast<std::uint64_t>(end - begin);
    if (n > Remaining()) throw NoMoreData();
    std::memcpy(begin, current_, n);
    current_ += n;
  }
  std::uint64_t Remaining() const { return static_cast<std::uint64_t>(end_ - current_); }

 private:
  const std::uint8_t* current_;
  const std::uint8_t* end_;
};

// A count of entries each at least `minimumEntrySize` bytes long; more than
// the rest of the message can hold means the message is cut short.
std::uint32_t ReadCount(MemoryReader& reader, std::uint64_t minimumEntrySize) {
  std::uint32_t count = 0;
  DeserializeUInt32(reader, count);
  if (static_cast<std::uint64_t>(count) * minimumEntrySize > reader.Remaining()) throw NoMoreData();
  return count;
}

void ReadByteString(MemoryReader& reader, MailboxBytes& out) {
  const std::uint32_t length = ReadCount(reader, 1);
  out.resize(length);
  if (length != 0) reader.ReadExactly(out.data(), out.data() + length);
}

void ReadText(MemoryReader& reader, std::string& out) {
  const std::uint32_t length = ReadCount(reader, 1);
  out.resize(length);
  if (length != 0)
    reader.ReadExactly(reinterpret_cast<std::uint8_t*>(out.data()), reinterpret_cast<std::uint8_t*>(out.data()) + length);
}

void WriteText(DataWriter& writer, const std::string& text) { SerializeBytes(writer, ByteRange(std::string_view(text))); }

void WriteByteString(DataWriter& writer, const MailboxBytes& bytes) {
  SerializeBytes(writer, ByteRange(bytes.data(), bytes.data() + bytes.size()));
}

// Smallest encodings: a file entry is two IDs, a digest length and an
// attribute count; a computer is ID, version count, timestamp, signature
// length, certificate and file count; a file reference an ID and a length.
constexpr std::uint64_t MinimumFileEntry = 8 + 8 + 4 + 4;
constexpr std::uint64_t MinimumComputerEntry = 8 + 1 + 8 + 4 + 4 + 4;
constexpr std::uint64_t MinimumFileRef = 8 + 4;
constexpr std::uint64_t MinimumAttribute = 4 + 4;

}  // namespace

std::string WriteMailboxRequest(const MailboxRequest& request) {
  // The setting is in MiB and held as a 32-bit byte count, as the HTTP
  // server holds its own body limit.
  const std::uint32_t mebibytes = ConfigurationNumber(2, "VLTRelay", "HTTPServer", "BodySizeLimit", 100).Value();
  return WriteMailboxRequest(request, static_cast<std::uint32_t>(static_cast<std::uint64_t>(mebibytes) * 1048576u));
}

std::string WriteMailboxRequest(const MailboxRequest& request, std::uint32_t limitBytes) {
  std::string text;
  BoundedTextCollector collector(text, limitBytes);
  JSONWriter writer(collector);
  writer.Begin();
  writer.BeginObject();
  writer.WriteKey(MakeRef("version"));
  writer.WriteUnsigned(request.version);
  writer.WriteKey(MakeRef("actionSiteEpoch"));
  if (request.actionSiteEpoch) {
    writer.WriteUnsigned(*request.actionSiteEpoch);
  } else {
    writer.WriteNull();
  }
  WriteEntries(writer, "mailboxVersions", request.mailboxVersions);
  WriteEntries(writer, "clientVersions", request.clientVersions);
  writer.EndObject();
  writer.End();
  return text;
}

MailboxRequest ReadMailboxRequest(const SharingPtr<JSONValue>& document) {
  MailboxRequest request;
  std::int32_t version = 0;
  JSONValueRef(document).GetRequiredMember(MakeRef("version"), version);
  if (version != 1) throw UnknownMailboxRequestVersion();
  request.version = version;

  const JSONObject& object = AsJSONObject(document);
  const SharingPtr<JSONValue>* epoch = object.Find(MakeRef("actionSiteEpoch"));
  if (!epoch) throw NoSuchJSONValue(MakeRef("actionSiteEpoch"));
  if (!(epoch->Get() && (*epoch)->IsNull())) {
    std::int64_t value = 0;
    JSONValueRef(document).GetRequiredMember(MakeRef("actionSiteEpoch"), value);
    request.actionSiteEpoch = value;
  }

  const SharingPtr<JSONValue>* mailboxes = object.Find(MakeRef("mailboxVersions"));
  if (!mailboxes) throw NoSuchJSONValue(MakeRef("mailboxVersions"));
  ReadEntries(*mailboxes, MakeRef("mailboxVersions"), MailboxRequestBatchSize, request.mailboxVersions);
  if (const SharingPtr<JSONValue>* clients = object.Find(MakeRef("clientVersions")))
    ReadEntries(*clients, MakeRef("clientVersions"), MaxMailboxRequestClientVersions, request.clientVersions);
  return request;
}

void WriteMailboxResponse(const MailboxResponse& response, DataReceiver& receiver) {
  receiver.Begin();
  SerializeUInt8(receiver, response.version);
  SerializeUInt8(receiver, response.actionSiteEpoch ? 0 : 1);
  if (response.actionSiteEpoch) SerializeInt64(receiver, *response.actionSiteEpoch);
  SerializeUInt32(receiver, static_cast<std::uint32_t>(response.files.size()));
  for (const auto& [key, file] : response.files) {
    SerializeUInt64(receiver, key);
    SerializeUInt64(receiver, file.fileID);
    file.sha1.Serialize(receiver);
    SerializeUInt32(receiver, static_cast<std::uint32_t>(file.attributes.size()));
    for (const MailboxAttribute& attribute : file.attributes) {
      WriteText(receiver, attribute.first);
      WriteText(receiver, attribute.second);
    }
  }
  SerializeUInt32(receiver, static_cast<std::uint32_t>(response.computers.size()));
  for (const ComputerMailbox& computer : response.computers) {
    SerializeUInt64(receiver, computer.computerID);
    ManyVersion::Serialize(computer.version.Components(), receiver);
    SerializeInt64(receiver, computer.timestamp);
    WriteByteString(receiver, computer.signature);
    if (response.version == 2) SerializeInt32(receiver, computer.signatureAlgorithm);
    SerializeUInt32(receiver, computer.certificate);
    SerializeUInt32(receiver, static_cast<std::uint32_t>(computer.files.size()));
    for (const MailboxFileRef& file : computer.files) {
      SerializeUInt64(receiver, file.fileID);
      WriteByteString(receiver, file.encryptedData);
    }
  }
  receiver.End();
}

std::string MailboxResponseBytes(const MailboxResponse& response) {
  std::string bytes;
  StringReceiver receiver;
  receiver.SetTarget(&bytes);
  WriteMailboxResponse(response, receiver);
  return bytes;
}

MailboxResponse ReadMailboxResponse(ByteRange bytes) {
  MemoryReader reader(bytes);
  MailboxResponse response;
  DeserializeUInt8(reader, response.version);
  if (response.version != 1 && response.version != 2) throw UnknownMailboxResponseVersion();
  bool absent = false;
  DeserializeBool(reader, absent);
  if (!absent) {
    std::int64_t epoch = 0;
    DeserializeInt64(reader, epoch);
    response.actionSiteEpoch = epoch;
  }

  const std::uint32_t fileCount = ReadCount(reader, MinimumFileEntry);
  for (std::uint32_t i = 0; i < fileCount; ++i) {
    std::uint64_t key = 0;
    DeserializeUInt64(reader, key);
    MailboxFileInfo file;
    DeserializeUInt64(reader, file.fileID);
    file.sha1.Deserialize(reader);
    const std::uint32_t attributeCount = ReadCount(reader, MinimumAttribute);
    file.attributes.resize(attributeCount);
    for (MailboxAttribute& attribute : file.attributes) {
      ReadText(reader, attribute.first);
      ReadText(reader, attribute.second);
    }
    // A key that comes again replaces the earlier entry.
    response.files.insert_or_assign(key, std::move(file));
  }

  const std::uint32_t computerCount = ReadCount(reader, MinimumComputerEntry);
  response.computers.resize(computerCount);
  for (ComputerMailbox& computer : response.computers) {
    DeserializeUInt64(reader, computer.computerID);
    ManyVersion::Deserialize(reader, computer.version);
    DeserializeInt64(reader, computer.timestamp);
    ReadByteString(reader, computer.signature);
    computer.signatureAlgorithm = 64;
    if (response.version == 2) DeserializeInt32(reader, computer.signatureAlgorithm);
    DeserializeUInt32(reader, computer.certificate);
    const std::uint32_t refCount = ReadCount(reader, MinimumFileRef);
    computer.files.resize(refCount);
    for (MailboxFileRef& file : computer.files) {
      DeserializeUInt64(reader, file.fileID);
      ReadByteString(reader, file.encryptedData);
    }
  }
  return response;
}

std::set<std::uint64_t> CollectMailboxFileIDs(const std::vector<ComputerMailbox>& computers) {
  std::set<std::uint64_t> ids;
  for (const ComputerMailbox& computer : computers)
    for (const MailboxFileRef& file : computer.files) ids.insert(file.fileID);
  return ids;
}

std::vector<MailboxVersionEntry> MakeComputerVersionEntries(const std::vector<ComputerMailbox>& computers) {
  std::vector<MailboxVersionEntry> entries;
  entries.reserve(computers.size());
  for (const ComputerMailbox& computer : computers) entries.push_back({computer.computerID, computer.version});
  return entries;
}

#include "peershare/messages/SkeinMessage.h"

#include <algorithm>
#include <string>

#include "foundation/streams/ByteStreams.h"
#include "foundation/streams/Serialization.h"

namespace {

// At most this many entries are set aside before their bytes have arrived:
// the count itself comes from the peer.
constexpr std::uint32_t ReserveLimit = 64;

bool IsZeroVersion(const ManyVersion& v) { return ManyVersion::SignificantComponents(v.Components()).empty(); }

SkeinMessagePayload MakeAnswer(SkeinMessageCode code, SkeinPayloadType type, UStringRef<UTF8> hash) {
  SkeinMessagePayload answer(type);
  answer.type = code;
  answer.hash = CopiedUString<UTF8>(hash);
  return answer;
}

void WriteClients(DataWriter& writer, const std::vector<SkeinClientInfo>& clients, bool site) {
  SerializeUInt32(writer, static_cast<std::uint32_t>(clients.size()));
  for (const SkeinClientInfo& c : clients) {
    SerializeUInt64(writer, c.id);
    SerializeUString(writer, c.address.Ref());
    SerializeUInt32(writer, c.priority);
    if (site) {
      SerializeInt32(writer, c.siteVersion);
      ManyVersion::Serialize(c.siteManyVersion.Components(), writer);
    }
  }
}

void WriteFileHashes(DataWriter& writer, const std::vector<CopiedUString<UTF8>>& hashes) {
  SerializeUInt32(writer, static_cast<std::uint32_t>(hashes.size()));
  for (const CopiedUString<UTF8>& h : hashes) SerializeUString(writer, h.Ref());
}

// Entries are appended one by one as they are read, never made ahead from
// the declared count.
void ReadClients(DataReader& reader, std::vector<SkeinClientInfo>& clients, bool site) {
  std::uint32_t count = 0;
  DeserializeUInt32(reader, count);
  clients.clear();
  clients.reserve(std::min(count, ReserveLimit));
  for (std::uint32_t i = 0; i < count; ++i) {
    SkeinClientInfo& c = clients.emplace_back();
    DeserializeUInt64(reader, c.id);
    DeserializeUString(reader, c.address);
    DeserializeUInt32(reader, c.priority);
    if (site) {
      DeserializeInt32(reader, c.siteVersion);
      ManyVersion::Deserialize(reader, c.siteManyVersion);
    }
  }
}

void ReadFileHashes(DataReader& reader, std::vector<CopiedUString<UTF8>>& hashes) {
  std::uint32_t count = 0;
  DeserializeUInt32(reader, count);
  if (count > MaximumSkeinFileHashes) throw TooManySkeinFileHashes();
  hashes.clear();
  hashes.reserve(std::min(count, ReserveLimit));
  for (std::uint32_t i = 0; i < count; ++i) DeserializeUString(reader, hashes.emplace_back());
}

void Append(std::string& out, UStringRef<UTF8> text) { out.append(AsStringView(text)); }

}  // namespace

UStringRef<UTF8> SkeinMessageCodeName(SkeinMessageCode code) {
  switch (code) {
    case SkeinMessageCode::Ask: return MakeRef("U-ASK-1");
    case SkeinMessageCode::DownloadFromRelay: return MakeRef("U-DFR-2");
    case SkeinMessageCode::DownloadInProgress: return MakeRef("U-DIP-3");
    case SkeinMessageCode::FileAvailable: return MakeRef("U-FAV-4");
    case SkeinMessageCode::FileNotAvailable: return MakeRef("U-FNA-5");
    case SkeinMessageCode::Response: return MakeRef("U-RES-6");
    case SkeinMessageCode::SiteVersionAtRelay: return MakeRef("U-SVR-7");
    default: return MakeRef("U-UNK-0");
  }
}

SkeinMessagePayload::SkeinMessagePayload(SkeinPayloadType type)
    : type(SkeinMessageCode::Response), payloadType(type), valid(true) {}

bool SkeinMessagePayload::IsSiteVersionAtLeast(std::int32_t version, const ManyVersion& manyVersion) const {
  if (IsZeroVersion(siteManyVersion)) return siteVersion >= version;
  return ManyVersion::AllComponentsAtLeast(siteManyVersion.Components(), manyVersion.Components());
}

SkeinMessagePayload MakeDownloadFromRelayMessage(SkeinPayloadType type, UStringRef<UTF8> hash) {
  return MakeAnswer(SkeinMessageCode::DownloadFromRelay, type, hash);
}

SkeinMessagePayload MakeDownloadInProgressMessage(SkeinPayloadType type, UStringRef<UTF8> hash) {
  return MakeAnswer(SkeinMessageCode::DownloadInProgress, type, hash);
}

SkeinMessagePayload MakeSiteVersionAtRelayMessage(UStringRef<UTF8> hash) {
  return MakeAnswer(SkeinMessageCode::SiteVersionAtRelay, SkeinPayloadType::GatherSite, hash);
}

SkeinMessagePayload MakeFileAvailableMessage(SkeinPayloadType type, std::uint64_t computerID, UStringRef<UTF8> hash,
                                             std::uint32_t priority, const std::vector<SkeinClientInfo>& clients,
                                             std::int32_t siteVersion, const ManyVersion& siteManyVersion) {
  SkeinMessagePayload answer = MakeAnswer(SkeinMessageCode::FileAvailable, type, hash);
  answer.computerID = computerID;
  answer.priority = priority;
  answer.clients = clients;
  if (type == SkeinPayloadType::GatherSite) {
    answer.siteVersion = siteVersion;
    answer.siteManyVersion = siteManyVersion;
  }
  return answer;
}

void SerializeSkeinFileMessage(DataWriter& writer, const SkeinMessagePayload& payload) {
  SerializeUInt32(writer, static_cast<std::uint32_t>(payload.type));
  SerializeUInt64(writer, payload.computerID);
  SerializeUInt32(writer, payload.deploymentID);
  SerializeUString(writer, payload.hash.Ref());
  SerializeUInt32(writer, payload.priority);
  WriteClients(writer, payload.clients, false);
  WriteFileHashes(writer, payload.fileHashes);
}

void SerializeSkeinSiteMessage(DataWriter& writer, const SkeinMessagePayload& payload) {
  SerializeUInt32(writer, static_cast<std::uint32_t>(payload.type));
  SerializeUInt32(writer, static_cast<std::uint32_t>(payload.payloadType));
  SerializeUInt64(writer, payload.computerID);
  SerializeUInt32(writer, payload.deploymentID);
  SerializeUString(writer, payload.hash.Ref());
  SerializeUInt32(writer, payload.priority);
  SerializeInt32(writer, payload.siteVersion);
  ManyVersion::Serialize(payload.siteManyVersion.Components(), writer);
  WriteClients(writer, payload.clients, true);
  WriteFileHashes(writer, payload.fileHashes);
}

void DeserializeSkeinFileMessage(DataReader& reader, SkeinMessagePayload& payload) {
  std::uint32_t code = 0;
  DeserializeUInt32(reader, code);
  payload.type = static_cast<SkeinMessageCode>(code);
  DeserializeUInt64(reader, payload.computerID);
  DeserializeUInt32(reader, payload.deploymentID);
  DeserializeUString(reader, payload.hash);
  DeserializeUInt32(reader, payload.priority);
  ReadClients(reader, payload.clients, false);
  ReadFileHashes(reader, payload.fileHashes);
  payload.valid = true;
}

void DeserializeSkeinSiteMessage(DataReader& reader, SkeinMessagePayload& payload) {
  std::uint32_t code = 0;
  DeserializeUInt32(reader, code);
  payload.type = static_cast<SkeinMessageCode>(code);
  std::uint32_t kind = 0;
  DeserializeUInt32(reader, kind);
  payload.payloadType = static_cast<SkeinPayloadType>(kind);
  DeserializeUInt64(reader, payload.computerID);
  DeserializeUInt32(reader, payload.deploymentID);
  DeserializeUString(reader, payload.hash);
  DeserializeUInt32(reader, payload.priority);
  DeserializeInt32(reader, payload.siteVersion);
  ManyVersion::Deserialize(reader, payload.siteManyVersion);
  ReadClients(reader, payload.clients, true);
  ReadFileHashes(reader, payload.fileHashes);
  payload.valid = true;
}

void SerializeSkeinMessage(DataWriter& writer, const SkeinMessagePayload& payload, bool siteForm) {
  if (siteForm) {
    SerializeSkeinSiteMessage(writer, payload);
  } else {
    SerializeSkeinFileMessage(writer, payload);
  }
}

void DeserializeSkeinMessage(DataReader& reader, SkeinMessagePayload& payload, bool siteForm) {
  if (siteForm) {
    DeserializeSkeinSiteMessage(reader, payload);
  } else {
    DeserializeSkeinFileMessage(reader, payload);
  }
}

CopiedUString<UTF8> FormatSkeinMessage(const SkeinMessagePayload& payload) {
  std::string out = "SkeinMessage[type=";
  Append(out, SkeinMessageCodeName(payload.type));
  out += ", payloadType=";
  switch (payload.payloadType) {
    case SkeinPayloadType::DownloadFile: out += "DownloadFile"; break;
    case SkeinPayloadType::GatherSite: out += "GatherSite"; break;
    default: out += "Unknown"; break;
  }
  out += payload.valid ? ", valid=true" : ", valid=false";
  if (payload.computerID != 0) out += ", computerID=" + std::to_string(payload.computerID);
  if (payload.deploymentID != 0) out += ", deploymentID=" + std::to_string(payload.deploymentID);
  if (!payload.hash.Ref().IsEmpty()) {
    out += ", hash=";
    Append(out, payload.hash.Ref());
  }
  if (payload.priority != 0) out += ", priority=" + std::to_string(payload.priority);
  if (payload.payloadType == SkeinPayloadType::GatherSite) {
    if (payload.siteVersion >= 0) out += ", siteVersion=" + std::to_string(payload.siteVersion);
    if (!IsZeroVersion(payload.siteManyVersion)) {
      out += ", siteManyVersion=";
      out += AsStringView(ManyVersionText(payload.siteManyVersion.Components()).Text());
    }
  }
  if (!payload.clients.empty()) {
    out += ", clients=[";
    for (std::size_t i = 0; i < payload.clients.size(); ++i) {
      if (i != 0) out += ", ";
      out += "{id=" + std::to_string(payload.clients[i].id) + "}";
    }
    out += "]";
  }
  if (!payload.fileHashes.empty()) {
    out += ", fileHashes=[";
    for (std::size_t i = 0; i < payload.fileHashes.size(); ++i) {
      if (i != 0) out += ", ";
      Append(out, payload.fileHashes[i].Ref());
    }
    out += "]";
  }
  out += "]";
  return CopiedUString<UTF8>(MakeRef(out));
}

#pragma once
// SkeinMessagePayload: the one message of a peer-sharing exchange. A client
// POSTs one to the tracker ("file-request-tracker" or
// "site-request-tracker") and gets one back as the answer body.
//
// Two wire forms exist and nothing in the bytes tells them apart: the caller
// picks the form by the URL path (site form for "site-request-tracker", file
// form otherwise) and writes answers in the site form when their payloadType
// is GatherSite. Every integer is little-endian; a text is a u32 byte count
// and its bytes; a many-part version is a count byte and that many u32
// components; a list is a u32 count and its entries.
//
//   SkeinMessagePayload ask;                        // default state for reading
//   DeserializeSkeinFileMessage(body, ask);         // NoMoreData when cut short
//   FormatSkeinMessage(ask)  -> "SkeinMessage[type=U-ASK-1, payloadType=DownloadFile, valid=true, ...]"
//
// Caveat: a list's declared count is never trusted for allocation; entries
// are added only as their bytes arrive, so a short body with a huge count
// ends in NoMoreData after allocating no more than the body could hold.
#include <cstdint>
#include <vector>

#include "foundation/numbers/ManyVersion.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

#include "foundation/errors/Exceptions.h"

class DataReader;
class DataWriter;

// A client's list of peer-cache files names at most this many: each becomes
// a tracker row. The largest body the tracker takes holds some 15,000 files
// of 64-byte hashes.
inline constexpr std::uint32_t MaximumSkeinFileHashes = 16384;
// A message's list of file hashes declares more than MaximumSkeinFileHashes.
VLT_DECLARE_EXCEPTION(TooManySkeinFileHashes, DebuggableException);

enum class SkeinMessageCode : std::uint32_t {
  Unset = 0,
  Ask = 1,
  DownloadFromRelay = 2,
  DownloadInProgress = 3,
  FileAvailable = 4,
  FileNotAvailable = 5,
  Response = 6,
  SiteVersionAtRelay = 7,
};

// Values other than these two arrive in the site form and are carried as read.
enum class SkeinPayloadType : std::uint32_t { DownloadFile = 0, GatherSite = 1 };

// The 7-character name of a code ("U-ASK-1"); "U-UNK-0" for 0 and every value
// outside the table. Borrows from a constant.
UStringRef<UTF8> SkeinMessageCodeName(SkeinMessageCode code);

// One peer of a FileAvailable answer.
struct SkeinClientInfo {
  std::uint64_t id = 0;
  CopiedUString<UTF8> address;
  std::uint32_t priority = 0;
  std::int32_t siteVersion = 0;
  ManyVersion siteManyVersion;
};

class SkeinMessagePayload {
 public:
  // The default state for reading: every field at its default, code Unset,
  // DownloadFile, not valid.
  SkeinMessagePayload() = default;
  // A fresh answer: code Response, valid.
  explicit SkeinMessagePayload(SkeinPayloadType type);
  virtual ~SkeinMessagePayload() = default;
  SkeinMessagePayload(const SkeinMessagePayload&) = default;
  SkeinMessagePayload& operator=(const SkeinMessagePayload&) = default;

  // With an all-zero siteManyVersion the numeric versions decide (signed);
  // otherwise every component must be at least the given one's.
  [[nodiscard]] bool IsSiteVersionAtLeast(std::int32_t version, const ManyVersion& manyVersion) const;

  std::uint64_t computerID = 0;
  ManyVersion siteManyVersion;
  std::vector<SkeinClientInfo> clients;
  std::vector<CopiedUString<UTF8>> fileHashes;
  CopiedUString<UTF8> hash;
  std::uint32_t deploymentID = 0;
  std::uint32_t priority = 0;
  std::int32_t siteVersion = -1;
  SkeinMessageCode type = SkeinMessageCode::Unset;
  SkeinPayloadType payloadType = SkeinPayloadType::DownloadFile;
  bool valid = false;
};

SkeinMessagePayload MakeDownloadFromRelayMessage(SkeinPayloadType type, UStringRef<UTF8> hash);
SkeinMessagePayload MakeDownloadInProgressMessage(SkeinPayloadType type, UStringRef<UTF8> hash);
SkeinMessagePayload MakeSiteVersionAtRelayMessage(UStringRef<UTF8> hash);
// The site versions are taken only for GatherSite.
SkeinMessagePayload MakeFileAvailableMessage(SkeinPayloadType type, std::uint64_t computerID, UStringRef<UTF8> hash,
                                             std::uint32_t priority, const std::vector<SkeinClientInfo>& clients,
                                             std::int32_t siteVersion = -1,
                                             const ManyVersion& siteManyVersion = ManyVersion());

void SerializeSkeinFileMessage(DataWriter& writer, const SkeinMessagePayload& payload);
void SerializeSkeinSiteMessage(DataWriter& writer, const SkeinMessagePayload& payload);
// Read into an existing payload; valid turns true only after the last list.
// NoMoreData when the input ends early, RequiredValueWouldOverflow for a text
// count of FFFFFFFF or a many-part count above 128. Bytes after the last list
// are left unread.
void DeserializeSkeinFileMessage(DataReader& reader, SkeinMessagePayload& payload);
void DeserializeSkeinSiteMessage(DataReader& reader, SkeinMessagePayload& payload);

// The site form when `siteForm`, else the file form.
void SerializeSkeinMessage(DataWriter& writer, const SkeinMessagePayload& payload, bool siteForm);
void DeserializeSkeinMessage(DataReader& reader, SkeinMessagePayload& payload, bool siteForm);

// The one-line text form written to the log.
CopiedUString<UTF8> FormatSkeinMessage(const SkeinMessagePayload& payload);

#pragma once
// The mailbox records and the two messages that carry them on the path
// "mailbox-request": the asking side posts a MailboxRequest as JSON text and
// the answering side sends back a MailboxResponse in the system's binary
// encoding (integers least significant byte first, byte strings and lists
// as a 4-byte length or count, then the content).
//
//   MailboxRequest request;
//   request.mailboxVersions.push_back({12, ManyVersion{3, 1}});
//   std::string json = WriteMailboxRequest(request);
//   // {"version":1,"actionSiteEpoch":null,"mailboxVersions":[{"computerID":12,"version":"3,1"}],"clientVersions":[]}
//
//   MailboxResponse response = ReadMailboxResponse(ByteRange(body));
//
// Caveat: a response carries no overall length, so every count and length
// in it is checked against the bytes still unread before anything is
// allocated for it; an impossible count fails at once instead of reserving
// memory for it.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "crypto/digests/HashValue.h"
#include "formats/json/JSONValue.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/numbers/ManyVersion.h"
#include "foundation/streams/ByteStreams.h"

// A request whose "version" is not 1.
VLT_DECLARE_EXCEPTION(UnknownMailboxRequestVersion, DebuggableException);
// A request that lists more computers than any relay asks for at once.
VLT_DECLARE_EXCEPTION(MailboxRequestTooLarge, DebuggableException);
// A response whose first byte is not 1 or 2.
VLT_DECLARE_EXCEPTION(UnknownMailboxResponseVersion, DebuggableException);

using MailboxBytes = std::vector<std::uint8_t>;
// Microseconds since 1 January 1970 UTC.
using MailboxEpoch = std::optional<std::int64_t>;

struct MailboxVersionEntry {
  std::uint64_t computerID = 0;
  ManyVersion version;
};

// The most computers one request names in "mailboxVersions": a relay asks
// its parent in batches of at most this many.
inline constexpr std::size_t MailboxRequestBatchSize = 1000;
// The most entries of "clientVersions": the versions clients reported since
// the asker's last pass go with its first batch, so they are not bounded by
// the batch; this leaves room for many times a batch.
inline constexpr std::size_t MaxMailboxRequestClientVersions = 16 * MailboxRequestBatchSize;

struct MailboxRequest {
  std::int32_t version = 1;
  MailboxEpoch actionSiteEpoch;
  // The computers asked for, each with the version the asker holds.
  std::vector<MailboxVersionEntry> mailboxVersions;
  // Versions the computers' own clients reported.
  std::vector<MailboxVersionEntry> clientVersions;
};

// One attribute of a mailbox file: a header of the signed listing.
using MailboxAttribute = std::pair<std::string, std::string>;

struct MailboxFileInfo {
  std::uint64_t fileID = 0;
  OpenSSLHashValue sha1;
  std::vector<MailboxAttribute> attributes;
};

struct MailboxFileRef {
  std::uint64_t fileID = 0;
  MailboxBytes encryptedData;
};

// One computer's signed mailbox record and its files.
struct ComputerMailbox {
  std::uint64_t computerID = 0;
  ManyVersion version;
  std::int64_t timestamp = 0;  // microseconds since 1970
  MailboxBytes signature;
  std::int32_t signatureAlgorithm = 64;
  std::uint32_t certificate = 0;
  std::vector<MailboxFileRef> files;
};

struct MailboxResponse {
  // 2 carries each computer's signature algorithm; 1 means SHA-1 for all.
  std::uint8_t version = 2;
  MailboxEpoch actionSiteEpoch;
  std::map<std::uint64_t, MailboxFileInfo> files;
  std::vector<ComputerMailbox> computers;
};

// The request as JSON text. NumeralTooLarge for a computer ID of 2^63 or
// more; an ExceptionPL naming the HTTP body size limit when the text grows
// past ("VLTRelay", "HTTPServer", "BodySizeLimit") MiB (default 100).
[[nodiscard]] std::string WriteMailboxRequest(const MailboxRequest& request);
// The same with an explicit limit in bytes.
[[nodiscard]] std::string WriteMailboxRequest(const MailboxRequest& request, std::uint32_t limitBytes);
// The request from a parsed JSON document. UnknownMailboxRequestVersion,
// NoSuchJSONValue or JSONValueFieldTypeMismatch for a document that breaks
// the rules; MailboxRequestTooLarge, before any entry is read, for more than
// MailboxRequestBatchSize "mailboxVersions" or
// MaxMailboxRequestClientVersions "clientVersions"; keys not named here are
// ignored.
[[nodiscard]] MailboxRequest ReadMailboxRequest(const SharingPtr<JSONValue>& document);

// The binary response between the receiver's Begin and End.
// OpenSSLNoAlgorithm for a file digest without an algorithm.
void WriteMailboxResponse(const MailboxResponse& response, DataReceiver& receiver);
[[nodiscard]] std::string MailboxResponseBytes(const MailboxResponse& response);
// The response from its bytes. NoMoreData when the bytes end early or a
// count or length announces more than is left, RequiredValueWouldOverflow
// for a version of more than 128 components, FormatError for a digest longer
// than 64 bytes, OpenSSLBadHashValueAlgorithm for an extended digest of
// algorithm 0, UnknownMailboxResponseVersion. Bytes after the last computer
// are ignored.
[[nodiscard]] MailboxResponse ReadMailboxResponse(ByteRange bytes);

// The file IDs the records name, ascending, each once.
[[nodiscard]] std::set<std::uint64_t> CollectMailboxFileIDs(const std::vector<ComputerMailbox>& computers);
// (computer ID, version) of each record, in the records' order.
[[nodiscard]] std::vector<MailboxVersionEntry> MakeComputerVersionEntries(
    const std::vector<ComputerMailbox>& computers);

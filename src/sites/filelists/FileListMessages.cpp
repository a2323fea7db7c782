/*
 * Reads site file lists from MIME messages and merges several lists into one. ListLines passes
 * bytes through a line maker and a message maker to MultipartFileListMaker, which opens
 * multipart/mixed collections and hands other messages to FileListMaker, through the signature
 * maker when a policy was given. FileListMaker reaches the directory body, where
 * FileListEntryMaker turns parts into STDFile entries for FileListMerger. The merger combines
 * lists as they arrive and delivers when the outermost message ends. The makers are reused between
 * messages, so their Begin methods clear captured values, and Reset has to come before reading.
 */
#include "sites/filelists/FileListMessages.h"

#include <algorithm>
#include <cstring>

#include <openssl/obj_mac.h>

#include "crypto/digests/AllowedHashAlgorithms.h"
#include "encoding/ICUConverter.h"
#include "encoding/TextEncodings.h"
#include "formats/url/URLPathNormalisation.h"
#include "foundation/text/AsciiText.h"
#include "foundation/streams/Codecs.h"
#include "foundation/streams/PercentEncoding.h"
#include "platform/files/FileFeeding.h"
#include "platform/locations/FileLocation.h"
#include "sites/archives/CompressedFiles.h"
#include "sites/filelists/HeaderText.h"

namespace {

UStringRef<UTF8> Ref(std::string_view s) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(s.data());
  return UStringRef<UTF8>(b, b + s.size());
}

bool IsHex(std::uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The argument must already have passed IsHex. Setting bit 0x20 folds upper case to lower: 'F'
// becomes 'f', and 'f' - 'a' + 10 is 15.
unsigned HexValueOf(std::uint8_t c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
char LowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string Lower(const std::uint8_t* begin, const std::uint8_t* end) {
  std::string s(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
  for (char& c : s) c = LowerByte(c);
  return s;
}

// "type/subtype" of a Content-Type value, lower-cased; "text/plain" when empty.
std::string MediaType(const std::string& raw) {
  // b and e close in on the text before the first semicolon, so " Text/Plain ; charset=x" gives
  // "text/plain". Parameters are left to the content-type parser.
  std::size_t b = 0, e = raw.find(';');
  if (e == std::string::npos) e = raw.size();
  while (b < e && (raw[b] == ' ' || raw[b] == '\t')) ++b;
  while (e > b && (raw[e - 1] == ' ' || raw[e - 1] == '\t')) --e;
  if (b == e) return "text/plain";
  std::string type = raw.substr(b, e - b);
  for (char& c : type) c = LowerByte(c);
  return type;
}

ByteRange Range(UStringRef<UTF8> r) { return ByteRange(r.Begin(), r.End()); }

std::string Cut(const std::string& value, std::size_t limit) { return value.substr(0, std::min(limit, value.size())); }

// Pairs of hex digits to bytes, at most 256; a final unpaired digit is
// ignored; a non-hex character throws InvalidHexDigit.
std::string HexValue(const std::string& value) {
  std::string out;
  // The whole value is checked before conversion, so a bad character throws even in the unpaired
  // last place or beyond the 256-byte cap.
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!IsHex(static_cast<std::uint8_t>(value[i]))) throw InvalidHexDigit();
  }
  // Testing i + 1 keeps the second digit inside the value: "abc" gives the single byte 0xAB.
  for (std::size_t i = 0; i + 1 < value.size() && out.size() < 256; i += 2) {
    out += static_cast<char>(HexValueOf(static_cast<std::uint8_t>(value[i])) << 4 |
                             HexValueOf(static_cast<std::uint8_t>(value[i + 1])));
  }
  return out;
}

}  // namespace

// ---- shared value readers ----

namespace filelist_detail {

// The value goes two ways: a raw copy from which MediaType takes the type, and the parser from
// which Body later takes the boundary. Both start afresh here.
void ContentTypeCapture::Begin() {
  raw_->clear();
  parser_->Begin();
}

void ContentTypeCapture::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  // The copy stops at 512 bytes while the parser still gets the full range. With 500 bytes held, a
  // range of 20 adds 12. The inner min keeps the subtraction from wrapping.
  const std::size_t room = 512 - std::min<std::size_t>(raw_->size(), 512);
  raw_->append(reinterpret_cast<const char*>(begin), std::min<std::size_t>(room, end - begin));
  parser_->ReceiveRange(begin, end);
}

void ContentTypeCapture::End() { parser_->End(); }

void ValueCapture::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  // A value is kept up to 65536 bytes; what follows is dropped without an error.
  const std::size_t room = 65536 - std::min<std::size_t>(value_.size(), 65536);
  value_.append(reinterpret_cast<const char*>(begin), std::min<std::size_t>(room, end - begin));
}

// Blanks are skipped wherever they stand, so "1 2" reads as 12. On failure out is not written,
// which lets callers keep the field they already have. A max below 9 would let max - d wrap.
bool ReadDecimal(const std::string& value, std::uint64_t max, std::uint64_t& out) {
  std::uint64_t v = 0;
  bool digit = false;
  for (const char c : value) {
    if (c == ' ' || c == '\t') continue;
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With max 4294967295 and v 429496729, a digit 5 passes
    // because (max - 5) / 10 equals v, while a digit 6 gives 429496728 and fails.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
    digit = true;
  }
  if (!digit) return false;
  out = v;
  return true;
}

}  // namespace filelist_detail

// Converts in a named charset and reports failure as false, both for a positive ICU code, which
// means an error, and for an exception derived from DebuggableException. The output is assigned
// after a successful conversion, so a failure leaves it as it was.
bool CharsetBytesToUTF8(const std::string& charset, const std::string& bytes, std::string& out) {
  try {
    ICUConverter converter(charset);
    CopiedUString<UTF8> text;
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (converter.ToUTF8(b, b + bytes.size(), text).code > 0) return false;
    out.assign(AsStringView(text.Ref()));
    return true;
  } catch (const DebuggableException&) {
    return false;
  }
}

// ---- list header set ----

namespace {

// These numbers travel from the name table through capture_.Load to the switch in Apply.
// HKeepFileSet has no table row, because that header is recognised by its prefix.
enum HeaderField : std::int32_t {
  HActionSiteEpoch, HAppDir, HArchiveSource, HFullSiteURL, HFullSiteURLSize, HSiteDiffBaseURL, HSiteDiffList,
  HSiteDisplayName, HSourceVersions, HUniqueID, HVersion, HRelevance, HKeepFileSet
};

struct NamedField {
  const char* name;
  std::int32_t field;
};

// Sorted by name for the binary search.
constexpr NamedField ListHeaders[] = {
    {"actionsiteepoch", HActionSiteEpoch}, {"appdir", HAppDir},
    {"archive-source", HArchiveSource},    {"fullsiteurl", HFullSiteURL},
    {"fullsiteurlsize", HFullSiteURLSize}, {"sitediffbaseurl", HSiteDiffBaseURL},
    {"sitedifflist", HSiteDiffList},       {"sitedisplayname", HSiteDisplayName},
    {"source-versions", HSourceVersions},  {"unique-id", HUniqueID},
    {"version", HVersion},                 {"x-relevant-when", HRelevance},
};

template <std::size_t N>
const NamedField* Lookup(const NamedField (&table)[N], std::string_view name) {
  // The search yields the first row not less than the name, so equality must still be tested:
  // "date" lands on "fullsiteurl" and gives null. The comparison is case-sensitive, so names have
  // to arrive in lower case.
  const NamedField* it = std::lower_bound(std::begin(table), std::end(table), name,
                                          [](const NamedField& f, std::string_view n) { return std::string_view(f.name) < n; });
  return it != std::end(table) && it->name == name ? it : nullptr;
}

}  // namespace

// Picks the receiver for one header's value. Known names share the single capture_, loaded with
// the field number the value belongs to, so one value has to be finished before the next header is
// asked for.
DataReceiver& FileListHeaderSetMaker::ReceiveHeader(UStringRef<UTF8> lowerCaseName) {
  const std::string_view name = AsStringView(lowerCaseName);
  if (const NamedField* f = Lookup(ListHeaders, name)) {
    capture_.Load(*this, f->field);
    return capture_;
  }
  const std::size_t dash = name.find('-');
  // Header names of 48 bytes or more never reach here in the original line
  // layer, so a key has at most 35 bytes.
  if (dash != std::string_view::npos && name.substr(0, dash) == "keepfileset" && name.size() < 48) {
    // The key starts after the first dash and may contain more of them: "keepfileset-a-b" gives
    // "a-b". The prefix and its dash take 12 bytes, so a 47-byte name leaves 35.
    key_.assign(name.substr(dash + 1));
    // Creates the key with empty text at once and leaves an existing entry alone. Apply then
    // assigns the value, so the last of several equal keys wins.
    target_->KeptFileSets.emplace(key_, std::string());
    capture_.Load(*this, HKeepFileSet);
    return capture_;
  }
  return IgnoreDataReceiver::Instance();
}

void FileListHeaderSetMaker::Apply(std::int32_t field, const std::string& value) {
  using filelist_detail::ReadDecimal;
  FileListHeaderSet& h = *target_;
  // A number that does not parse or exceeds its maximum leaves the field as it was; the text
  // fields are replaced whatever they contain.
  std::uint64_t n = 0;
  switch (field) {
    case HVersion:
      if (ReadDecimal(value, 0xFFFFFFFFu, n)) h.Version = static_cast<std::uint32_t>(n);
      break;
    case HUniqueID:
      // The field has 64 bits, but values above 32 bits are refused, as they are for ArchiveSource
      // below.
      if (ReadDecimal(value, 0xFFFFFFFFu, n)) h.UniqueID = n;
      break;
    case HArchiveSource:
      if (ReadDecimal(value, 0xFFFFFFFFu, n)) h.ArchiveSource = n;
      break;
    case HFullSiteURLSize:
      if (ReadDecimal(value, ~std::uint64_t{0}, n)) h.FullSiteSize = n;
      break;
    case HFullSiteURL:
      h.FullSiteURL = Cut(value, 256);
      break;
    case HSiteDiffBaseURL:
      h.DiffBaseURL = Cut(value, 256);
      break;
    case HSiteDiffList:
      h.DiffList = Cut(value, 256);
      break;
    case HRelevance:
      h.RelevantWhen = DecodeHeaderText(value);
      break;
    case HActionSiteEpoch:
      h.ActionSiteEpochText = DecodeHeaderText(value);
      break;
    case HSiteDisplayName:
      h.DisplayName = DecodeHeaderText(value);
      break;
    case HAppDir:
      h.AppDir = DecodeHeaderText(value);
      break;
    case HSourceVersions:
      h.SourceVersions = ParseManyVersion(Ref(value));
      break;
    case HKeepFileSet:
      // key_ was set by ReceiveHeader, so this value must be applied before another keepfileset
      // header replaces the key.
      h.KeptFileSets[key_] = DecodeHeaderText(value);
      break;
    default:
      break;
  }
}

// ---- entries ----

namespace {

enum EntryField : std::int32_t {
  EAgentHashInfo, EAgentSha1, EAgentSize, EAgentTransform, ECreationVersions, EEncryptedData, EHash, EHashInfo,
  EHaURLName, EModificationVersions, EModified, EName, ESha1, ESize, EType, EURL, EUTF8Name, EUTF8URL
};

// Lookup searches this table as well, so it must stay in byte order, where a dash comes before
// letters and "hash" before "hashinfo". A row out of order could be missed.
constexpr NamedField EntryHeaders[] = {
    {"agent-hashinfo", EAgentHashInfo},
    {"agent-sha1", EAgentSha1},
    {"agent-size", EAgentSize},
    {"agent-transform", EAgentTransform},
    {"creation-versions", ECreationVersions},
    {"encrypted-data", EEncryptedData},
    {"hash", EHash},
    {"hashinfo", EHashInfo},
    {"haurlname", EHaURLName},
    {"modification-versions", EModificationVersions},
    {"modified", EModified},
    {"name", EName},
    {"sha1", ESha1},
    {"size", ESize},
    {"type", EType},
    {"url", EURL},
    {"utf8name", EUTF8Name},
    {"utf8url", EUTF8URL},
};

// Returns a view into the same text, so the caller's string must outlive it. Unlike MediaType it
// also strips carriage returns and line feeds.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A value without an algorithm is passed over before GetAlgorithm is asked. Callers use this test
// to keep one digest per algorithm, the one found first.
bool HasAlgorithm(const std::vector<OpenSSLHashValue>& hashes, std::int32_t nid) {
  return std::any_of(hashes.begin(), hashes.end(), [nid](const OpenSSLHashValue& h) {
    return h.HasAlgorithm() && h.GetAlgorithm() == nid;
  });
}

}  // namespace

// message_ parses the lines and reports back to this object's Begin, Header, HeaderEnd and End.
FileListEntryMaker::FileListEntryMaker() { message_.SetReceiver(*this); }
FileListEntryMaker::~FileListEntryMaker() = default;

// Must be called before entries arrive, because End delivers through receiver_. The returned line
// receiver is the place to feed a part's text.
LineReceiver& FileListEntryMaker::SetReceiver(FileListEntryReceiver& receiver) {
  receiver_ = &receiver;
  return message_;
}

// Clears what the previous entry left, so a header missing from this one cannot inherit its value.
// End also moves some of these fields away, and clearing gives them a known state again.
void FileListEntryMaker::Begin(std::uint64_t) {
  for (std::string* s : {&url_, &utf8url_, &name_, &utf8name_, &type_, &modified_, &haurlname_, &hash_, &agentSha1_,
                         &agentTransform_, &encryptedData_, &hashInfo_, &agentHashInfo_}) {
    s->clear();
  }
  size_ = agentSize_ = 0;
  creation_ = ManyVersion();
  modification_ = ManyVersion();
  hashes_.clear();
  agentHashes_.clear();
}

// Unknown headers go to a receiver that drops them. The name is looked up as it comes, without
// lower-casing.
DataReceiver& FileListEntryMaker::Header(std::uint64_t, const std::uint8_t* nameBegin, const std::uint8_t* nameEnd) {
  const NamedField* f = Lookup(EntryHeaders, std::string_view(reinterpret_cast<const char*>(nameBegin),
                                                              static_cast<std::size_t>(nameEnd - nameBegin)));
  if (f == nullptr) return IgnoreDataReceiver::Instance();
  capture_.Load(*this, f->field);
  return capture_;
}

void FileListEntryMaker::Apply(std::int32_t field, const std::string& value) {
  std::uint64_t n = 0;
  switch (field) {
    case EURL: url_ = Cut(value, 256); break;
    case EUTF8URL: utf8url_ = Cut(value, 256); break;
    case EName: name_ = Cut(value, 256); break;
    case EUTF8Name: utf8name_ = Cut(value, 256); break;
    case EType: type_ = Cut(value, 32); break;
    case EModified: modified_ = Cut(value, 256); break;
    case EHaURLName: haurlname_ = Cut(value, 256); break;
    case ESize:
      if (filelist_detail::ReadDecimal(value, ~std::uint64_t{0}, n)) size_ = n;
      break;
    case EAgentSize:
      if (filelist_detail::ReadDecimal(value, ~std::uint64_t{0}, n)) agentSize_ = n;
      break;
    // Both headers write hash_, so the later one in the entry wins. End treats the result as a
    // SHA-1 digest.
    case EHash:
    case ESha1: hash_ = HexValue(value); break;
    case EAgentSha1: agentSha1_ = HexValue(value); break;
    case ECreationVersions: creation_ = ParseManyVersion(Ref(value)); break;
    case EModificationVersions: modification_ = ParseManyVersion(Ref(value)); break;
    case EAgentTransform: {
      // The cap applies after decoding. A transform of kind 2 takes 2 + 16 + 32 = 50 bytes and so
      // fits within 256.
      const std::vector<std::uint8_t> bytes = Base64Decode(Ref(value));
      agentTransform_.assign(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 256));
      break;
    }
    case EEncryptedData: {
      const std::vector<std::uint8_t> bytes = Base64Decode(Ref(value));
      encryptedData_.assign(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 256));
      break;
    }
    // Only the text is stored here; HeaderEnd parses it, so of several hashinfo headers the last
    // one counts.
    case EHashInfo: hashInfo_ = value; break;
    case EAgentHashInfo: agentHashInfo_ = value; break;
    default: break;
  }
}

void FileListEntryMaker::HeaderEnd(std::uint64_t) {
  if (!hashInfo_.empty()) {
    ParseHashInfo(hashInfo_, hashes_);
    hashInfo_.clear();
  } else if (!agentHashInfo_.empty()) {
    ParseHashInfo(agentHashInfo_, agentHashes_);
    agentHashInfo_.clear();
  }
}

void FileListEntryMaker::ParseHashInfo(std::string_view text, std::vector<OpenSSLHashValue>& hashes) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Empty pieces are dropped, so "sha256, , ab12" counts as two. When no comma is left, comma
  // becomes the text size and start moves one past it, which ends the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = Trim(text.substr(start, comma - start));
    if (!piece.empty()) pieces.push_back(piece);
    start = comma + 1;
  }
  // Exactly an algorithm name and a hex digest are accepted.
  if (pieces.size() != 2) throw BadHashInfo();
  std::string_view name = pieces[0];
  const std::string lowered = Lower(reinterpret_cast<const std::uint8_t*>(name.data()),
                                    reinterpret_cast<const std::uint8_t*>(name.data()) + name.size());
  // The lowered copy serves the prefix test only; the name keeps its own case. Both prefixes have
  // four characters, so "PGP-SHA256" becomes "SHA256".
  if (lowered.rfind("pgp-", 0) == 0 || lowered.rfind("rsa-", 0) == 0) name.remove_prefix(4);
  const std::int32_t nid = HashAlgorithmNIDFromName(Ref(name));
  OpenSSLHashValue value(OpenSSLHashValue::CheckAlgorithm(nid));
  const std::string digest = HexDecode(Ref(pieces[1]));
  value.SetBytes(ByteRange(digest));
  // The first digest of an algorithm stays and later ones are dropped.
  if (!HasAlgorithm(hashes, value.GetAlgorithm())) hashes.push_back(value);
}

bool FileListEntryMaker::ToUTF8(const std::string& bytes, std::string& out) {
  if (!converterChecked_) {
    converterChecked_ = true;
    converter_ = std::make_unique<ICUConverter>(GetQdtEncodingName());
    converterIsUTF8_ = converter_->IsUTF8();
  }
  CopiedUString<UTF8> text;
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // A positive ICU code is an error. The output then stays untouched, and End drops an entry whose
  // URL failed this way but keeps one whose name did, with an empty name.
  if (converter_->ToUTF8(b, b + bytes.size(), text).code > 0) return false;
  out.assign(AsStringView(text.Ref()));
  return true;
}

// Assembles the entry once its headers are in. An entry lacking a required field is skipped
// silently, while malformed dates and agent transforms leave as exceptions.
void FileListEntryMaker::End(std::uint64_t) {
  // Without significant modification versions the entry counts as last modified when it was
  // created. The merger needs this, since it compares modification versions.
  if (ManyVersion::SignificantComponents(modification_.Components()).empty()) modification_ = creation_;
  std::string url;
  // utf8url is taken as it stands and wins over url. The plain form is percent-decoded, converted
  // to UTF-8, escaped again and normalised.
  if (!utf8url_.empty()) {
    url = utf8url_;
  } else if (url_.empty()) {
    return;
  } else {
    const CopiedUString<UTF8> decoded = URLDecodeToUString(Ref(url_));
    std::string converted;
    if (ToUTF8(std::string(AsStringView(decoded.Ref())), converted)) {
      // Characters a URL cannot hold as they are go back to escapes, so that
      // the decoded text parses; the normalisation then settles one form.
      std::string escaped;
      for (const char c : converted) {
        const auto b = static_cast<std::uint8_t>(c);
        // The unsigned copy matters because bytes from 0x80 up are negative in a signed char. A
        // decoded percent sign is literal text here and becomes %25, and a space, 0x20, becomes
        // %20. strchr would also match a zero byte, but the first test has caught it.
        if (b <= 0x20 || b >= 0x7F || std::strchr("%\"<>\\^`{|}", c) != nullptr) {
          static const char Hex[] = "0123456789ABCDEF";
          escaped += '%';
          escaped += Hex[b >> 4];
          escaped += Hex[b & 15];
        } else {
          escaped += c;
        }
      }
      try {
        url.assign(AsStringView(NormaliseURLPathEncoding(Ref(escaped)).Ref()));
      } catch (const DebuggableException&) {
        // An empty URL makes the check below skip the entry instead of failing the whole list.
        url.clear();
      }
    }
  }
  // The plain name header is required even when utf8name supplies the text that is used.
  if (url.empty() || type_.empty() || name_.empty() || modified_.empty()) return;
  std::string fullName;
  if (!utf8name_.empty()) {
    // utf8name is only percent-decoded, while the plain name also goes through the charset
    // conversion.
    fullName.assign(AsStringView(URLDecodeToUString(Ref(utf8name_)).Ref()));
  } else {
    const CopiedUString<UTF8> decoded = URLDecodeToUString(Ref(name_));
    if (!ToUTF8(std::string(AsStringView(decoded.Ref())), fullName)) fullName.clear();
  }
  // The entry takes over the fields it keeps: Begin clears them for the next.
  std::vector<OpenSSLHashValue> hashes = std::move(hashes_);
  // The older hash field fills in a SHA-1 digest only when hashinfo gave none, so hashinfo wins
  // when both are present.
  if (!hash_.empty() && !HasAlgorithm(hashes, NID_sha1)) {
    OpenSSLHashValue sha1(NID_sha1);
    sha1.SetBytes(ByteRange(hash_));
    hashes.push_back(sha1);
  }
  // Parsed after the checks above, so a skipped entry's date is never looked at.
  const TimePoint modified = DateTime::Parse(Ref(modified_)).ToTimePoint();
  STDFile entry(std::move(type_), std::move(url), fullName, modified, size_, std::move(hashes), creation_,
                modification_, std::move(haurlname_));
  // The transform decides which group of fields counts. Without one the agent size and hashes are
  // ignored; with one the encrypted data is not carried over.
  if (agentTransform_.empty()) {
    entry.encryptedData = std::move(encryptedData_);
  } else {
    if (!agentSha1_.empty() && !HasAlgorithm(agentHashes_, NID_sha1)) {
      OpenSSLHashValue sha1(NID_sha1);
      sha1.SetBytes(ByteRange(agentSha1_));
      agentHashes_.push_back(sha1);
    }
    // Read takes the transform from the front, and bytes after it are ignored. A malformed one
    // throws InvalidSTDFileTransform out of End.
    ByteRange cursor(agentTransform_);
    entry.agentTransform = AgentTransform::Read(cursor);
    entry.agentSize = agentSize_;
    entry.agentHashes = std::move(agentHashes_);
  }
  receiver_->ReceiveEntry(std::move(entry));
}

// ---- merging ----

bool FileListMerger::EntryNameLess(const STDFile& a, const STDFile& b) {
  // "Setup" and "setup" are neither less than the other, so they sit side by side in this order.
  // Code that needs the exact name compares with == on top of it.
  return Ascii::CompareIgnoringCase(Ref(a.name), Ref(b.name)) < 0;
}

// Needed before a new set of lists: otherwise the first header set would treat the last result as
// its base.
void FileListMerger::Reset() {
  previous_ = ManyVersion();
  current_ = ManyVersion();
  newer_ = true;
  merged_.Reset();
  base_.clear();
  accumulated_.clear();
}

void FileListMerger::ReceiveHeaderSet(FileListHeaderSet& h) {
  // The previous result becomes the base for the new list. ReceiveEntry and End search and walk it
  // by name, so End must have run and left it in name order.
  base_ = std::move(accumulated_);
  accumulated_.clear();
  // Taken before merged_ is updated below, so previous_ describes the lists so far without this
  // one.
  previous_ = merged_.SourceVersions;
  current_ = h.SourceVersions;
  newer_ = previous_ <= current_;
  // No significant source versions means that nothing has been merged yet, and this list's header
  // set is taken whole.
  if (ManyVersion::SignificantComponents(merged_.SourceVersions.Components()).empty()) {
    merged_ = h;
  } else {
    // Later lists contribute their versions only: {3, 5} and {4, 2} merge to {4, 5}. The other
    // headers stay those taken first, apart from the version number of a newer list.
    merged_.SourceVersions = ManyVersion::ComponentwiseMax(merged_.SourceVersions.Components(),
                                                           h.SourceVersions.Components());
    if (newer_) merged_.Version = h.Version;
  }
}

void FileListMerger::ReceiveEntry(STDFile&& e) {
  const auto covers = [](ManyVersionRange a, ManyVersionRange b) { return ManyVersion::AllComponentsAtLeast(a, b); };
  const auto strictlyCovers = [](ManyVersionRange a, ManyVersionRange b) {
    return ManyVersion::DominatesAfterFirstDifference(a, b);
  };
  const ManyVersionRange current = current_.Components();
  const ManyVersionRange previous = previous_.Components();
  const ManyVersionRange modification = e.modificationVersions.Components();
  // An entry modified beyond the versions its own list claims to cover is dropped, and so is one
  // modified before it was created.
  if (!covers(current, modification)) return;
  if (!covers(modification, e.creationVersions.Components())) return;
  // Needs base_ in name order; the exact comparison on the next line rejects a hit that differs in
  // case.
  const auto f = std::lower_bound(base_.begin(), base_.end(), e, EntryNameLess);
  if (f != base_.end() && f->name == e.name) {
    // u tells whether the earlier lists had already seen this entry's modification, and w whether
    // the current list has seen the base entry's.
    const bool u = covers(previous, modification);
    const bool w = covers(current, f->modificationVersions.Components());
    bool takeE;
    // A newer list loses only when u holds and w does not; an older one wins only when w holds and
    // u does not. With the base at 5, the list at 7 and the entry changed at 7, u is false and w
    // true, so the entry is taken.
    if (newer_) {
      takeE = w || !u;
    } else {
      takeE = w && !u;
    }
    if (takeE) {
      accumulated_.push_back(std::move(e));
    } else {
      accumulated_.push_back(*f);
    }
    return;
  }
  // The earlier lists had passed this version without keeping the name, so the entry counts as
  // deleted and is not brought back.
  if (strictlyCovers(previous, modification)) return;
  accumulated_.push_back(std::move(e));
}

void FileListMerger::End() {
  // One list whose names already ascend, none equal (a site's list as
  // published): the merge would give it back unchanged, entry for entry.
  const auto ascending = [this] {
    // A list of no entries or one entry passes. Names equal ignoring case fail the strict test and
    // take the full path.
    for (std::size_t i = 1; i < accumulated_.size(); ++i) {
      if (!EntryNameLess(accumulated_[i - 1], accumulated_[i])) return false;
    }
    return true;
  };
  // An empty base alone is not enough: an unsorted first list still has to be ordered, because it
  // may become the next base.
  if (base_.empty() && ascending()) return;
  // Entries are large: order them through an index and move each one once,
  // instead of moving entries around inside the sort and the merge.
  std::vector<std::uint32_t> order(accumulated_.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // The sort is not stable, so entries whose names are equal ignoring case may change places.
  std::sort(order.begin(), order.end(),
            [this](std::uint32_t a, std::uint32_t b) { return EntryNameLess(accumulated_[a], accumulated_[b]); });
  std::vector<STDFile> front;
  front.reserve(accumulated_.size());
  // accumulated_ holds moved-from entries after this loop and must not be read until it is cleared
  // and refilled below.
  for (const std::uint32_t i : order) front.push_back(std::move(accumulated_[i]));

  // Base entries the current list neither decided nor deleted; the base is
  // in name order already.
  std::vector<std::uint32_t> kept;
  // Both sequences ascend, so this position only moves forward and the base is compared in a
  // single pass.
  std::size_t cursor = 0;
  for (std::uint32_t i = 0; i < base_.size(); ++i) {
    const STDFile& b = base_[i];
    while (cursor < front.size() && EntryNameLess(front[cursor], b)) ++cursor;
    // Entries of names equal ignoring case sit together: look through them
    // for the exact name.
    bool decided = false;
    // j looks ahead through the group while cursor stays at its start, so the next base entry,
    // which may belong to the same group, searches it in full.
    for (std::size_t j = cursor; j < front.size() && !EntryNameLess(b, front[j]); ++j) {
      if (front[j].name == b.name) {
        decided = true;
        break;
      }
    }
    if (decided) continue;
    // The current list has passed this entry's version and does not name it, so it counts as
    // deleted.
    if (ManyVersion::DominatesAfterFirstDifference(current_.Components(), b.modificationVersions.Components())) continue;
    kept.push_back(i);
  }

  // Merge, the current list's entry first among equal names.
  accumulated_.clear();
  accumulated_.reserve(front.size() + kept.size());
  std::size_t f = 0, k = 0;
  while (f < front.size() || k < kept.size()) {
    // The kept side is dereferenced only after its end has been ruled out. Front "a", "c" and kept
    // "B" come out as "a", "B", "c".
    if (k == kept.size() || (f < front.size() && !EntryNameLess(base_[kept[k]], front[f]))) {
      accumulated_.push_back(std::move(front[f++]));
    } else {
      // Copied, not moved, so base_ stays intact until the next header set replaces it.
      accumulated_.push_back(base_[kept[k++]]);
    }
  }
}

// The receiver gets the header set first, then the entries in one vector, then End. The vector is
// given away, so a second call would deliver no entries.
void FileListMerger::Deliver(FileListReceiver& receiver) {
  receiver.ReceiveHeaderSet(merged_);
  receiver.ReceiveEntries(std::move(accumulated_));
  accumulated_.clear();
  receiver.End();
}

// ---- one list ----

FileListPartMaker::FileListPartMaker() : contentTypeField_(contentType_), capture_(contentTypeField_, raw_) {}

// With raw_ empty, a part that has no Content-Type header counts as text/plain and is read as an
// entry.
void FileListPartMaker::Begin(std::uint64_t) {
  raw_.clear();
  contentType_.Restart(0);
}

DataReceiver& FileListPartMaker::Header(std::uint64_t, const std::uint8_t* nameBegin, const std::uint8_t* nameEnd) {
  if (std::string_view(reinterpret_cast<const char*>(nameBegin), nameEnd - nameBegin) != "content-type") {
    return IgnoreDataReceiver::Instance();
  }
  return capture_;
}

// Parts of other types are skipped without an error. entryLines_ must be set by then, which
// FileListMaker does before it opens the directory.
LineReceiver& FileListPartMaker::Body(std::uint64_t) {
  if (MediaType(raw_) == "text/plain") return *entryLines_;
  return IgnoreLineReceiver::Instance();
}

// One opened multipart body. The splitter feeds the remover in a signed level and the message
// directly in a directory level, where remover stays null.
struct FileListMaker::Level {
  MessageMaker message;
  std::unique_ptr<SignatureRemover> remover;
  MultipartSplitter splitter;
};

FileListMaker::FileListMaker() : contentTypeField_(contentType_), capture_(contentTypeField_, raw_) {
  headerMaker_.SetTarget(headers_);
}

FileListMaker::~FileListMaker() = default;

// Has to run before a list is read: it sets the receiver that Body and End use, and drops the
// levels and headers of the previous list.
void FileListMaker::Reset(FileListReceiver& receiver) {
  state_ = State::None;
  levels_.clear();
  receiver_ = &receiver;
  headerMaker_.SetTarget(headers_);
  headers_.Reset();
}

// Runs for the list's own message and again for the one inside a signed level, whose content type
// must not be mixed with the outer one.
void FileListMaker::Begin(std::uint64_t) {
  raw_.clear();
  contentType_.Restart(0);
  headerMaker_.Begin();
}

DataReceiver& FileListMaker::Header(std::uint64_t, const std::uint8_t* nameBegin, const std::uint8_t* nameEnd) {
  const UStringRef<UTF8> name(nameBegin, nameEnd);
  if (AsStringView(name) == "content-type") return capture_;
  return headerMaker_.ReceiveHeader(name);
}

LineReceiver& FileListMaker::Body(std::uint64_t) {
  const std::string type = MediaType(raw_);
  // The level's message reports to this same object, so the signed content comes back through
  // Begin, Header and Body and is judged by its own type. The signatures are stripped here, not
  // verified.
  if (type == "multipart/signed") {
    state_ = State::Signed;
    auto level = std::make_unique<Level>();
    level->message.SetReceiver(*this);
    level->remover = std::make_unique<SignatureRemover>(level->message);
    level->splitter.Load(*level->remover, Range(contentType_.Boundary()));
    levels_.push_back(std::move(level));
    // levels_ holds pointers, so this reference stays valid when a nested Body adds another level
    // and the vector grows.
    return levels_.back()->splitter;
  }
  if (type == "multipart/x-directory2") {
    state_ = State::Directory;
    // The header set must come before the entries, because the merger prepares its base and
    // versions from it.
    receiver_->ReceiveHeaderSet(headers_);
    parts_.SetEntryLines(entries_.SetReceiver(*receiver_));
    auto level = std::make_unique<Level>();
    level->message.SetReceiver(parts_);
    level->splitter.Load(level->message, Range(contentType_.Boundary()));
    levels_.push_back(std::move(level));
    return levels_.back()->splitter;
  }
  // A message without a Content-Type also ends here, since MediaType then gives "text/plain".
  throw NotAFileList();
}

void FileListMaker::End(std::uint64_t) {
  // A signed list ends twice, inner message first. Changing the state afterwards lets the receiver
  // see End once.
  if (state_ == State::Directory) receiver_->End();
  state_ = State::Signed;
}

// ---- whole messages ----

struct MultipartFileListMaker::Collection {
  MessageMaker message;
  MultipartSplitter splitter;
};

MultipartFileListMaker::MultipartFileListMaker()
    : contentTypeField_(contentType_), capture_(contentTypeField_, raw_) {
  topHeaderMaker_.SetTarget(topHeaders_);
}

MultipartFileListMaker::~MultipartFileListMaker() = default;

void MultipartFileListMaker::ResetCommon(FileListReceiver& receiver) {
  receiver_ = &receiver;
  collections_.clear();
  openCollections_ = 0;
  merger_.Reset();
  depth_ = 0;
  currentList_ = nullptr;
}

// The policy is kept by pointer and must outlive the reading. In this mode headers outside the
// signed content are ignored, apart from the content type.
void MultipartFileListMaker::Reset(FileListReceiver& receiver, SignatureAcceptancePolicy& policy) {
  ResetCommon(receiver);
  policy_ = &policy;
  topHeadersActive_ = false;
}

// Without a policy, headers found outside a list are collected in topHeaders_, and Body copies
// them into the list it starts.
void MultipartFileListMaker::Reset(FileListReceiver& receiver) {
  ResetCommon(receiver);
  policy_ = nullptr;
  topHeadersActive_ = true;
  topHeaders_.Reset();
}

void MultipartFileListMaker::Begin(std::uint64_t) {
  raw_.clear();
  contentType_.Restart(0);
  if (topHeadersActive_) topHeaderMaker_.Begin();
  // Counts open messages, and End counts them down again to recognise the outermost one. A
  // collection with two lists goes 1, 2, 1, 2, 1, 0.
  ++depth_;
}

DataReceiver& MultipartFileListMaker::Header(std::uint64_t, const std::uint8_t* nameBegin,
                                             const std::uint8_t* nameEnd) {
  const UStringRef<UTF8> name(nameBegin, nameEnd);
  if (AsStringView(name) == "content-type") return capture_;
  if (topHeadersActive_) return topHeaderMaker_.ReceiveHeader(name);
  return IgnoreDataReceiver::Instance();
}

LineReceiver& MultipartFileListMaker::Body(std::uint64_t offset) {
  if (MediaType(raw_) == "multipart/mixed") {
    // Bounds the nesting of collections, which a message could otherwise deepen at will. The count
    // covers open collections, so lists standing side by side do not use it up.
    if (openCollections_ >= MaxCollectionDepth) throw StackFull();
    ++openCollections_;
    auto c = std::make_unique<Collection>();
    // Parts of the collection come back to this object, so a part may be a list or a further
    // collection.
    c->message.SetReceiver(*this);
    c->splitter.Load(c->message, Range(contentType_.Boundary()));
    collections_.push_back(std::move(c));
    return collections_.back()->splitter;
  }
  // merger_ is not reset along with the list maker, so successive lists add to one result.
  listMaker_.Reset(merger_);
  if (policy_ != nullptr) {
    signedContent_.SetReceiver(listMaker_);
    signedMaker_.SetTargets(signedContent_, signatures_, policy_);
    currentList_ = &signedMaker_;
  } else {
    currentList_ = &listMaker_;
  }
  // This message's headers were read here before it was known to be a list, so they are replayed
  // to the list reader in the usual order: Begin, the content type, HeaderEnd, Body.
  currentList_->Begin(offset);
  // Only the content type is replayed as a header; the other values reach the list through this
  // copy, made after Begin has started the header maker anew.
  if (policy_ == nullptr) listMaker_.HeaderSet() = topHeaders_;
  // An array without a closing zero, so sizeof is exactly the 12 bytes of the name.
  static constexpr std::uint8_t ContentType[] = {'c', 'o', 'n', 't', 'e', 'n', 't', '-', 't', 'y', 'p', 'e'};
  DataReceiver& value = currentList_->Header(offset, ContentType, ContentType + sizeof ContentType);
  const auto* raw = reinterpret_cast<const std::uint8_t*>(raw_.data());
  // raw_ holds at most 512 bytes, so a longer content type is replayed cut off.
  value.ReceiveAll(raw, raw + raw_.size());
  currentList_->HeaderEnd(offset);
  return currentList_->Body(offset);
}

void MultipartFileListMaker::End(std::uint64_t offset) {
  if (currentList_ != nullptr) {
    MessageReceiver* list = currentList_;
    // Cleared first, so the End of the enclosing collection takes the other branch.
    currentList_ = nullptr;
    // In signed mode this verifies the signatures and applies the policy.
    list->End(offset);
  } else if (openCollections_ > 0) {
    // Only the count goes down; the collection objects stay in collections_ until the next Reset.
    --openCollections_;
  }
  if (depth_ > 0) --depth_;
  // Lists were merged as they ended; the result goes out once, when the outermost message closes.
  if (depth_ == 0) merger_.Deliver(*receiver_);
}

// ---- stored lists ----

namespace {

class ListLines : public DataReceiver {
 public:
  // Bytes run from lines_ through message_ and reader_ to target_. The members are declared the
  // other way round because the later ones are constructed with references to the earlier ones.
  ListLines(STDFileList& list, SignatureAcceptancePolicy* policy, std::uint32_t heldVersion = 0,
            FileListHeaderSet* headers = nullptr)
      : target_(headers != nullptr ? STDFileListMaker(heldVersion, list, *headers) : STDFileListMaker(heldVersion, list)),
        message_(reader_),
        lines_(message_) {
    // A null policy selects reading without signature checks.
    if (policy != nullptr) {
      reader_.Reset(target_, *policy);
    } else {
      reader_.Reset(target_);
    }
  }
  void Begin() override { lines_.Begin(); }
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override { lines_.ReceiveRange(begin, end); }
  void End() override { lines_.End(); }

 private:
  STDFileListMaker target_;
  MultipartFileListMaker reader_;
  MessageMaker message_;
  LineMaker lines_;
};

}  // namespace

void ReadFileListMessage(ByteRange bytes, STDFileList& list, SignatureAcceptancePolicy* policy) {
  ListLines lines(list, policy);
  CompressionRemover plain(lines);
  try {
    plain.ReceiveAll(bytes.begin, bytes.end);
  } catch (...) {
    // The list may be partly filled when an exception arrives, so it is emptied before the same
    // exception goes on.
    list.Reset();
    throw;
  }
}

namespace {

// Does for a stored file what ReadFileListMessage does for bytes in memory: decompress, split into
// lines, parse, and empty the list on failure.
void ReadStoredList(const FileLocation& location, STDFileList& list, SignatureAcceptancePolicy* policy,
                    std::uint32_t heldVersion, FileListHeaderSet* headers) {
  ListLines lines(list, policy, heldVersion, headers);
  CompressionRemover plain(lines);
  try {
    ReadFileInto(location, plain);
  } catch (...) {
    list.Reset();
    throw;
  }
}

}  // namespace

void ReadFileListFile(const FileLocation& location, STDFileList& list, SignatureAcceptancePolicy* policy) {
  ReadStoredList(location, list, policy, 0, nullptr);
}

void ReadSignedFileListFile(const FileLocation& location, std::uint32_t heldVersion, STDFileList& list,
                            SignatureAcceptancePolicy& policy, FileListHeaderSet* headers) {
  ReadStoredList(location, list, &policy, heldVersion, headers);
}

// Returns true when the configured digests were enough and false when the defaults had to be used.
// Other failures than NoAuthorizedSignature pass straight out of the first read, without a second
// attempt.
bool ReadSignedFileListFileWithDigestFallback(const FileLocation& location, std::uint32_t heldVersion,
                                              STDFileList& list, SignatureAcceptancePolicy& policy,
                                              FileListHeaderSet* headers) {
  AllowedHashAlgorithms& allowed = AllowedHashAlgorithms::Instance();
  // Both lists are saved before anything changes, because ResetToDefaults replaces them for the
  // whole process.
  const HashAlgorithmList savedDownload = allowed.GetDownloadAlgorithms();
  const HashAlgorithmList savedSignature = allowed.GetSignatureAlgorithms();
  try {
    ReadSignedFileListFile(location, heldVersion, list, policy, headers);
    return true;
  } catch (const NoAuthorizedSignature&) {
    // Already at the defaults: a second read could not change the answer.
    if (SameHashAlgorithms(savedSignature, AllowedHashAlgorithms::DefaultSignatureAlgorithms())) throw;
  }
  // A list signed before the deployment narrowed its digests still reads
  // with the defaults; the process keeps them until the masthead is applied again.
  allowed.ResetToDefaults();
  try {
    ReadSignedFileListFile(location, heldVersion, list, policy, headers);
  } catch (...) {
    // The defaults did not help either, so the configured lists return before the exception goes
    // on.
    allowed.SetLists(savedDownload, savedSignature, false);
    throw;
  }
  return false;
}

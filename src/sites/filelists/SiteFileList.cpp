#include "sites/filelists/SiteFileList.h"

#include <openssl/obj_mac.h>

#include <algorithm>

#include "crypto/pkcs7/RSABlockEncryption.h"
#include "formats/url/FileURL.h"
#include "formats/url/URLEquivalence.h"
#include "formats/url/URLInfo.h"
#include "sites/filelists/LastURLComponent.h"
#include "foundation/text/RawByteText.h"
#include "foundation/text/AsciiText.h"
#include "platform/locations/FileLocation.h"
#include "platform/files/FileStats.h"

namespace {

UStringRef<UTF8> SiteListRef(std::string_view s) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(s.data());
  return UStringRef<UTF8>(b, b + s.size());
}

}  // namespace

// ---- STDFile ----

STDFile::STDFile(std::string kind_, std::string url_, std::string_view fullName, TimePoint modified_,
                 std::uint64_t size_, std::vector<OpenSSLHashValue> hashes_, const ManyVersion& creation,
                 const ManyVersion& modification, std::string haURLName_)
    : kind(std::move(kind_)),
      haURLName(std::move(haURLName_)),
      modified(modified_),
      url(std::move(url_)),
      size(size_),
      hashes(std::move(hashes_)),
      creationVersions(creation),
      modificationVersions(modification) {
  SetName(fullName);
}

STDFile STDFile::MakeFileEntry(const FileLocation& location, std::string_view name, TimePoint modified,
                               std::uint64_t size) {
  const CopiedUString<UTF8> url = FileURLFromLocation(location);
  return STDFile("FILE", std::string(AsStringView(url.Ref())), name, modified, size, {}, ManyVersion(), ManyVersion(),
                 std::string());
}

void STDFile::SetName(std::string_view fullName) {
  path.clear();
  const std::size_t k = fullName.find_last_of("/\\");
  if (k == std::string_view::npos) {
    name.assign(fullName);
    return;
  }
  name.assign(fullName.substr(k + 1));
  if (kind == "NONCLIENTFILEPATH") path.assign(fullName.substr(0, k + 1));
}

std::string STDFile::GetFullName() const { return kind == "NONCLIENTFILEPATH" ? path + name : name; }

bool STDFile::IsSameFile(const STDFile& other) const {
  if (modified != other.modified || size != other.size || hashes.size() != other.hashes.size()) return false;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (!(hashes[i] == other.hashes[i])) return false;
  }
  return name == other.name && path == other.path;
}

void STDFile::ClearAgentData() {
  encryptedData.clear();
  agentSize = 0;
  agentHashes.clear();
  agentTransform = AgentTransform();
}

std::string STDFile::EncodeMetadata(const AgentTransform& transform, std::uint64_t size, const OpenSSLHashValue& hash) {
  const bool sha1 = hash.GetAlgorithm() == NID_sha1;
  std::string out;
  out += static_cast<char>(sha1 ? 1 : 2);
  out += transform.Write();
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  if (!sha1) {
    out += AsStringView(hash.AlgorithmName().Ref());
    out += ':';
  }
  out.append(reinterpret_cast<const char*>(hash.Bytes()), hash.Length());
  return out;
}

void STDFile::ParseSTDFileMetadata(ByteRange bytes, AgentTransform& transform, std::uint64_t& size,
                                   std::vector<OpenSSLHashValue>& hashes) {
  if (bytes.begin >= bytes.end) throw InvalidSTDFileMetadata("Invalid file-metadata (missing version)");
  const std::uint8_t version = *bytes.begin;
  if (version != 1 && version != 2) throw InvalidSTDFileMetadata("Invalid file-metadata (incompatible version)");
  ByteRange cursor(bytes.begin + 1, bytes.end);
  transform = AgentTransform::Read(cursor);
  if (cursor.end - cursor.begin < 8) {
    throw InvalidSTDFileMetadata("Invalid file-metadata (file size is missing or invalid)");
  }
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | cursor.begin[i];
  size = value;
  cursor.begin += 8;
  hashes.clear();
  if (version == 1) {
    if (cursor.end - cursor.begin != 20) {
      throw InvalidSTDFileMetadata("Invalid file-metadata (file sha1 is missing or invalid)");
    }
    OpenSSLHashValue h;
    h.Assign(cursor, NID_sha1);
    hashes.push_back(h);
    return;
  }
  const std::uint8_t* colon = std::find(cursor.begin, cursor.end, ':');
  if (colon == cursor.end || colon == cursor.begin || colon + 1 == cursor.end) {
    throw InvalidSTDFileMetadata("Invalid file-metadata (bad hash format))");
  }
  OpenSSLHashValue h;
  h.Assign(ByteRange(colon + 1, cursor.end), UStringRef<UTF8>(cursor.begin, colon));
  hashes.push_back(h);
}

void STDFile::DecodeMetadata(EVP_PKEY* privateKey) {
  if (encryptedData.empty()) return;
  std::vector<std::uint8_t> clear;
  const auto* b = reinterpret_cast<const std::uint8_t*>(encryptedData.data());
  RSAPrivateDecrypt(b, b + encryptedData.size(), clear, privateKey);
  ParseSTDFileMetadata(ByteRange(clear.data(), clear.data() + clear.size()), agentTransform, agentSize, agentHashes);
  encryptedData.clear();
  agentDataDecoded = true;
}

// ---- STDFileList ----

STDFileList::STDFileList(bool clientFilesOnly, Listener listener)
    : acceptNonClientFiles_(!clientFilesOnly), listener_(std::move(listener)) {}

bool STDFileList::Accepts(const STDFile& entry) const {
  return entry.kind == "FILE" ||
         (acceptNonClientFiles_ && (entry.kind == "NONCLIENTFILE" || entry.kind == "NONCLIENTFILEPATH"));
}

void STDFileList::AddEntry(STDFile&& entry) {
  if (!Accepts(entry)) return;
  entries_.push_back(std::move(entry));
  if (listener_) listener_(entries_.back());
}

void STDFileList::AddEntries(std::vector<STDFile>&& entries) {
  // A listener sees the list as each entry joins it.
  if (!entries_.empty() || listener_) {
    entries_.reserve(entries_.size() + entries.size());
    for (STDFile& entry : entries) AddEntry(std::move(entry));
    return;
  }
  std::erase_if(entries, [this](const STDFile& entry) { return !Accepts(entry); });
  entries_ = std::move(entries);
}

void STDFileList::Reset() {
  entries_.clear();
  version_ = 0;
  sourceVersions_ = ManyVersion();
  fullSiteURL_.clear();
  diffSiteURL_.clear();
  relevance_.clear();
  siteDisplayName_.clear();
  appDir_.clear();
  fullSiteSize_ = 0;
  actionSiteEpoch_ = DateTime();
  hasActionSiteEpoch_ = false;
}

void STDFileList::AddFile(const FileStats& stats) {
  stats.GetKind();  // FileItemError for nothing there
  const FileName name = stats.Location().GetName();
  if (name.IsRaw()) throw UnrepresentableBinaryStringU8();
  entries_.push_back(STDFile::MakeFileEntry(stats.Location(), AsStringView(name.Text().Ref()),
                                            stats.GetModificationTime(),
                                            static_cast<std::uint64_t>(stats.Target().st_size)));
  if (listener_) listener_(entries_.back());
}

const STDFile& STDFileList::EntryAt(std::size_t position) const {
  if (position >= entries_.size()) throw IndexError();
  return entries_[position];
}

const STDFile* STDFileList::FindEntry(std::string_view name, std::string_view path) const {
  for (const STDFile& e : entries_) {
    if (e.name == name && e.path == path) return &e;
  }
  return nullptr;
}

const STDFile* STDFileList::FindEntryByURL(std::string_view url) const {
  for (const STDFile& e : entries_) {
    if (e.url == url || URLInfo::Equals(SiteListRef(e.url), SiteListRef(url))) return &e;
  }
  return nullptr;
}

const STDFile* STDFileList::FindEntryByURLName(std::string_view name) const {
  for (const STDFile& e : entries_) {
    const URLInfo url{SiteListRef(e.url)};
    if (!url.HasPath() || url.Path().IsEmpty()) throw URLHasNoLastComponent();
    if (AsStringView(LastURLPathComponent(url.Path()).Text()) == name) return &e;
  }
  return nullptr;
}

const STDFile* STDFileList::FindInSortedRange(const STDFile* begin, const STDFile* end, std::string_view name) {
  while (begin < end) {
    const STDFile* middle = begin + (end - begin) / 2;
    const int c = Ascii::CompareIgnoringCase(SiteListRef(middle->name), SiteListRef(name));
    if (c == 0) return middle;
    if (c < 0) {
      begin = middle + 1;
    } else {
      end = middle;
    }
  }
  return nullptr;
}

// ---- STDFileListMaker ----

void FillFromHeaderSet(FileListHeaderSet& headers, std::uint32_t baseVersion, STDFileList& list) {
  list.Reset();
  list.fullSiteURL_ = headers.FullSiteURL;
  list.fullSiteSize_ = headers.FullSiteSize;
  list.relevance_ = headers.RelevantWhen;
  list.version_ = headers.Version;
  list.sourceVersions_ = headers.SourceVersions;
  const std::string diff = headers.GetDiffSiteURL(baseVersion);
  list.diffSiteURL_ = diff.size() < 280 ? diff : std::string();
  list.uniqueID_ = static_cast<std::uint32_t>(headers.UniqueID);
  list.archiveSource_ = static_cast<std::uint32_t>(headers.ArchiveSource);
  list.appDir_ = headers.AppDir;
  if (auto epoch = headers.GetActionSiteEpoch()) {
    list.actionSiteEpoch_ = *epoch;
    list.hasActionSiteEpoch_ = true;
  }
  list.siteDisplayName_ = headers.DisplayName;
}

void STDFileListMaker::ReceiveHeaderSet(FileListHeaderSet& headers) {
  if (headerSetCopy_ != nullptr) *headerSetCopy_ = headers;
  FillFromHeaderSet(headers, baseVersion_, *list_);
}

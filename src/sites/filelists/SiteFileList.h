#pragma once
// The in-memory form of one version of a content site's file list: the
// list-level header values and one STDFile per file, filled from a parsed
// file-list message through STDFileListMaker.
//
//   STDFileList list(true);
//   STDFileListMaker maker(0, list);
//   reader.Reset(maker);   // MultipartFileListMaker, FileListMessages.h
//   ... feed the message ...
//   for (STDFileListIterator it(list); it.HasMore(); it.Next()) use(it.Current());
//
// Names are UTF-8 text held in std::string. A list is a plain value: built,
// filled and read by one thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sites/filelists/FileListHeaders.h"
#include <openssl/types.h>

#include "crypto/digests/HashValue.h"
#include "encoding/DateTime.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/numbers/ManyVersion.h"
#include "sites/filelists/AgentTransform.h"

class FileLocation;
class FileStats;

// The list-level header values of a file list.
using FileListHeaderSet = FileListHeaders;

VLT_DECLARE_EXCEPTION(IndexError, DebuggableException);

// Its message is one of the "Invalid file-metadata (...)" texts.
class InvalidSTDFileMetadata : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

// A version vector held by its significant components only: an entry's
// stamps are short, and a list holds hundreds of thousands of entries (a
// full ManyVersion is 512 bytes).
class VersionStamp {
 public:
  VersionStamp() = default;
  VersionStamp(const ManyVersion& version) {  // NOLINT: converts like the full form
    const ManyVersionRange significant = ManyVersion::SignificantComponents(version.Components());
    components_.assign(significant.begin(), significant.end());
  }
  // The significant components (the comparisons count missing ones as 0).
  ManyVersionRange Components() const { return ManyVersionRange(components_.data(), components_.size()); }
  ManyVersion Expand() const { return ManyVersion(Components()); }

 private:
  std::vector<std::uint32_t> components_;
};

class STDFile {
 public:
  STDFile() = default;
  STDFile(std::string kind, std::string url, std::string_view fullName, TimePoint modified, std::uint64_t size,
          std::vector<OpenSSLHashValue> hashes, const ManyVersion& creationVersions,
          const ManyVersion& modificationVersions, std::string haURLName);
  // A "FILE" entry for a local file: its "file" URL, no hashes, zero versions.
  static STDFile MakeFileEntry(const FileLocation& location, std::string_view name, TimePoint modified,
                               std::uint64_t size);

  // Splits at the last '/' or '\': the last component is the name; only a
  // "NONCLIENTFILEPATH" entry keeps the directory part (separator included).
  void SetName(std::string_view fullName);
  std::string GetFullName() const;
  // Same modified time, size, hashes (in order), name and path.
  bool IsSameFile(const STDFile& other) const;
  bool IsDifferentFile(const STDFile& other) const { return !IsSameFile(other); }
  void ClearAgentData();

  // The cleartext carried encrypted in encryptedData: version 1 for a SHA-1
  // hash (20 digest bytes), else version 2 ("<algorithm>:" and the digest).
  static std::string EncodeMetadata(const AgentTransform& transform, std::uint64_t size, const OpenSSLHashValue& hash);
  // InvalidSTDFileMetadata / InvalidSTDFileTransform / the hash name's
  // failure; fields already replaced keep their new values.
  static void ParseSTDFileMetadata(ByteRange bytes, AgentTransform& transform, std::uint64_t& size,
                                   std::vector<OpenSSLHashValue>& hashes);
  // Decrypts encryptedData with the RSA private key into the agent fields;
  // nothing for empty data. On failure (the decryption's or the parse's
  // exception) encryptedData stays and agentDataDecoded stays false.
  void DecodeMetadata(EVP_PKEY* privateKey);

  std::string kind;
  std::string path;
  std::string haURLName;
  std::string name;
  TimePoint modified = 0;
  std::string url;
  std::uint64_t size = 0;
  std::vector<OpenSSLHashValue> hashes;
  VersionStamp creationVersions;
  VersionStamp modificationVersions;
  std::string encryptedData;
  std::uint64_t agentSize = 0;
  std::vector<OpenSSLHashValue> agentHashes;
  AgentTransform agentTransform;
  bool agentDataDecoded = false;
};

class FileListEntryReceiver {
 public:
  virtual ~FileListEntryReceiver() = default;
  virtual void ReceiveEntry(const STDFile& entry) = 0;
  // An entry the sender no longer needs: a receiver that keeps entries may
  // take it over instead of copying it.
  virtual void ReceiveEntry(STDFile&& entry) { ReceiveEntry(static_cast<const STDFile&>(entry)); }
};

// One whole list: the header set first, then the entries, then End.
class FileListReceiver : public FileListEntryReceiver {
 public:
  virtual void ReceiveHeaderSet(FileListHeaderSet& headers) = 0;
  // Entries the sender no longer needs, in order, as ReceiveEntry would
  // take them one by one: a receiver that keeps entries may take the whole
  // vector over.
  virtual void ReceiveEntries(std::vector<STDFile>&& entries) {
    for (STDFile& entry : entries) ReceiveEntry(std::move(entry));
  }
  virtual void End() = 0;
};

class STDFileList : public FileListEntryReceiver {
 public:
  using Listener = std::function<void(const STDFile&)>;

  // clientFilesOnly: only "FILE" entries are accepted (every list the relay
  // builds); otherwise "NONCLIENTFILE" and "NONCLIENTFILEPATH" too.
  explicit STDFileList(bool clientFilesOnly, Listener listener = {});

  void ReceiveEntry(const STDFile& entry) override { AddEntry(entry); }
  void ReceiveEntry(STDFile&& entry) override { AddEntry(std::move(entry)); }
  // Appends a copy when its kind is accepted; others are dropped silently.
  void AddEntry(const STDFile& entry) { AddEntry(STDFile(entry)); }
  void AddEntry(STDFile&& entry);
  // AddEntry for each, in order, with room made once. Into an empty list
  // without a listener the vector itself is taken over instead of moving
  // every entry again.
  void AddEntries(std::vector<STDFile>&& entries);
  // Entries and header fields go; uniqueID and archiveSource stay.
  void Reset();
  void ClearEntries() { entries_.clear(); }
  // FileItemError when nothing exists at the location.
  void AddFile(const FileStats& stats);

  std::size_t EntryCount() const { return entries_.size(); }
  // std::out_of_range past the end.
  const STDFile& GetEntry(std::size_t position) const { return entries_.at(position); }
  // IndexError past the end.
  const STDFile& EntryAt(std::size_t position) const;
  const std::vector<STDFile>& Entries() const { return entries_; }
  // First entry with exactly this name and path (case-sensitive).
  const STDFile* FindEntry(std::string_view name, std::string_view path) const;
  const STDFile* FindEntryByURL(std::string_view url) const;
  // First entry whose URL's last path component, as written (not decoded),
  // is exactly `name`. URLHasNoLastComponent for an entry whose URL has no
  // path to take it from, met before a match.
  const STDFile* FindEntryByURLName(std::string_view name) const;
  // Binary search over entries sorted by name ignoring ASCII case.
  static const STDFile* FindInSortedRange(const STDFile* begin, const STDFile* end, std::string_view name);

  void SetFullSiteURL(std::string url) { fullSiteURL_ = std::move(url); }
  void SetDiffSiteURL(std::string url) { diffSiteURL_ = std::move(url); }

  std::uint32_t GetVersion() const { return version_; }
  const ManyVersion& SourceVersions() const { return sourceVersions_; }
  const std::string& FullSiteURL() const { return fullSiteURL_; }
  const std::string& DiffSiteURL() const { return diffSiteURL_; }
  std::uint64_t FullSiteSize() const { return fullSiteSize_; }
  const std::string& Relevance() const { return relevance_; }
  std::uint32_t UniqueID() const { return uniqueID_; }
  const DateTime& ActionSiteEpoch() const { return actionSiteEpoch_; }
  bool HasActionSiteEpoch() const { return hasActionSiteEpoch_; }
  bool AcceptsNonClientFiles() const { return acceptNonClientFiles_; }
  const std::string& SiteDisplayName() const { return siteDisplayName_; }
  std::uint32_t ArchiveSource() const { return archiveSource_; }
  const std::string& AppDir() const { return appDir_; }

 private:
  // Whether AddEntry keeps an entry of this kind.
  bool Accepts(const STDFile& entry) const;
  friend void FillFromHeaderSet(FileListHeaderSet& headers, std::uint32_t baseVersion, STDFileList& list);

  std::vector<STDFile> entries_;
  std::uint32_t version_ = 0;
  ManyVersion sourceVersions_;
  std::string fullSiteURL_;
  std::string diffSiteURL_;
  std::uint64_t fullSiteSize_ = 0;
  std::string relevance_;
  std::uint32_t uniqueID_ = 0;
  DateTime actionSiteEpoch_;
  bool hasActionSiteEpoch_ = false;
  bool acceptNonClientFiles_;
  std::string siteDisplayName_;
  std::uint32_t archiveSource_ = 0;
  std::string appDir_;
  Listener listener_;
};

class STDFileListIterator {
 public:
  explicit STDFileListIterator(const STDFileList& list) : list_(&list) {}
  bool HasMore() const { return position_ < list_->EntryCount(); }
  void Next() { ++position_; }
  const STDFile& Current() const { return list_->GetEntry(position_); }

 private:
  const STDFileList* list_;
  std::size_t position_ = 0;
};

// Resets the list and sets its header fields from the header set. The date
// parser's exception for a bad "actionsiteepoch" passes.
void FillFromHeaderSet(FileListHeaderSet& headers, std::uint32_t baseVersion, STDFileList& list);

// Fills an STDFileList from one merged file list.
class STDFileListMaker : public FileListReceiver {
 public:
  STDFileListMaker(std::uint32_t baseVersion, STDFileList& list) : list_(&list), baseVersion_(baseVersion) {}
  STDFileListMaker(std::uint32_t baseVersion, STDFileList& list, FileListHeaderSet& headerSetCopy)
      : list_(&list), headerSetCopy_(&headerSetCopy), baseVersion_(baseVersion) {}

  void ReceiveHeaderSet(FileListHeaderSet& headers) override;
  void ReceiveEntry(const STDFile& entry) override { list_->AddEntry(entry); }
  void ReceiveEntry(STDFile&& entry) override { list_->AddEntry(std::move(entry)); }
  void ReceiveEntries(std::vector<STDFile>&& entries) override { list_->AddEntries(std::move(entries)); }
  void End() override {}

 private:
  STDFileList* list_;
  FileListHeaderSet* headerSetCopy_ = nullptr;
  std::uint32_t baseVersion_;
};

#include "gather/MirrorLayout.h"

#include <string>
#include <vector>

#include "crypto/digests/AllowedHashAlgorithms.h"
#include "crypto/digests/FileDigests.h"
#include "crypto/digests/HashAlgorithms.h"
#include "crypto/digests/HashValue.h"
#include "foundation/numbers/Numerals.h"
#include "platform/files/FileLoop.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileStats.h"
#include "sites/filelists/SitePaths.h"

namespace {

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    char b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

FileLocation Named(const FileLocation& folder, const std::string& name) {
  return FileLocation::Child(folder, MakeRef(name));
}

}  // namespace

bool IsMirrorControlFile(UStringRef<UTF8> name) {
  const std::string_view text = AsStringView(name);
  if (!StartsWithIgnoringCase(text, "__")) return false;
  if (StartsWithIgnoringCase(text, "__ok")) return false;
  return text != "__metadata";
}

FileLocation GetSiteMirrorDirectory(const FileLocation& folder, std::uint32_t siteID, std::uint32_t version,
                                    const ManyVersion* manyVersion) {
  if (manyVersion == nullptr || *manyVersion == ManyVersion()) {
    return Named(folder, MirrorNames::KeystonePrefix + std::to_string(siteID) + "_" + std::to_string(version));
  }
  return Named(folder, MirrorNames::ManyPrefix + std::to_string(siteID) + "_" + std::to_string(version) + "_" +
                           std::to_string(ManyVersion::Hash(manyVersion->Components())));
}

FileLocation GetManyDirListPath(const FileLocation& folder, const ManyVersion& version) {
  return Named(folder, MirrorNames::ManyDirList + HashNumberList(version));
}
FileLocation GetManyDirListCompressedPath(const FileLocation& folder, const ManyVersion& version) {
  return Named(folder, MirrorNames::ManyDirListCompressed + HashNumberList(version));
}
FileLocation GetManyFullSitePath(const FileLocation& folder, const ManyVersion& version) {
  return Named(folder, MirrorNames::ManyFullSite + HashNumberList(version));
}
FileLocation GetManyAllDiffsPath(const FileLocation& folder, const ManyVersion& version) {
  return Named(folder, MirrorNames::ManyAllDiffs + HashNumberList(version));
}
FileLocation GetManyDiffSitePath(const FileLocation& folder, const ManyVersion& from, const ManyVersion& to) {
  return Named(folder, MirrorNames::ManyDiffSite + HashNumberList(from) + "_to_" + HashNumberList(to));
}

void DeleteOldMirrorDirectories(const FileLocation& folder, std::uint32_t siteID, std::uint32_t currentVersion,
                                std::uint32_t keep) {
  const std::string prefix = MirrorNames::KeystonePrefix + std::to_string(siteID) + "_";
  // Keeping no version would remove the one just gathered; at least the
  // current version stays.
  if (keep == 0) keep = 1;
  if (currentVersion < keep) keep = currentVersion + 1;
  const std::uint32_t oldest = currentVersion + 1 - keep;
  std::vector<FileLocation> doomed;
  for (UnixPlatform::FileLoop loop(folder, MakeRef(prefix + "*")); loop.HasEntry(); loop.Next()) {
    const FileStats& entry = loop.GetCurrent();
    if (!entry.IsDirectory()) continue;
    const std::string name(AsStringView(entry.Location().GetName().Text().Ref()));
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::uint32_t number = 0;
    try {
      number = NumeralToUInt32(MakeRef(std::string_view(name).substr(prefix.size())));
    } catch (const std::exception&) {
      continue;
    }
    if (number > currentVersion || number < oldest) doomed.push_back(entry.Location());
  }
  for (const FileLocation& directory : doomed) DeleteRecursiveIfExists(directory);
}

std::string StoreName(const CopiedUString<UTF8>& hex, UStringRef<UTF8> algorithm) {
  std::string name(AsStringView(hex.Ref()));
  for (char& c : name) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return name + "." + std::string(AsStringView(algorithm));
}

FileLocation FindGatherCacheFile(const FileLocation& store, UStringRef<UTF8> cacheName,
                                 const std::vector<OpenSSLHashValue>& hashes) {
  // The cache name comes from a file list: joined so it cannot leave the store.
  const FileLocation primary = JoinRelativePath(store, cacheName);
  if (Exists(primary)) return primary;
  const AllowedHashAlgorithms& allowed = AllowedHashAlgorithms::Instance();
  for (const OpenSSLHashValue& hash : hashes) {
    const CopiedUString<UTF8> algorithm = hash.AlgorithmName();
    if (!allowed.IsAllowedDownloadAlgorithm(algorithm.Ref())) continue;
    const FileLocation named = Named(store, StoreName(hash.ToHexString(), algorithm.Ref()));
    if (Exists(named)) return named;
  }
  return primary;
}

void StoreInGatherCache(const FileLocation& store, const FileLocation& directory) {
  const HashAlgorithmList algorithms = AllowedHashAlgorithms::Instance().GetDownloadAlgorithms();
  std::vector<FileLocation> files;
  for (UnixPlatform::FileLoop loop(directory); loop.HasEntry(); loop.Next()) {
    const FileStats& entry = loop.GetCurrent();
    if (!entry.IsRegularFile()) continue;
    if (IsMirrorControlFile(entry.Location().GetName().Text().Ref())) continue;
    files.push_back(entry.Location());
  }
  for (const FileLocation& file : files) {
    for (const CopiedUString<UTF8>& algorithm : algorithms.Names()) {
      const OpenSSLHashValue digest = ComputeFileHash(file, DigestForName(algorithm.Ref()));
      const FileLocation target = Named(store, StoreName(digest.ToHexString(), algorithm.Ref()));
      if (!Exists(target)) ForceCopyFile(file, target);
    }
  }
}

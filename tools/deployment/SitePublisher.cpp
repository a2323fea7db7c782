/*
 * Turns a folder into one published version of a site: the files are copied under the www root,
 * described by size and digests, packed into full-site and diff archives, and named in a signed
 * list. Publish and PublishMany both end in PublishVersion, which holds the whole sequence; the
 * helpers before it copy, scan, make deltas and write archives. Versions are tied together by
 * published_ and by the directories on disk: a diff is made by scanning an earlier version's
 * directory again, so its files must stay as they were published. Version numbers must rise from
 * one call to the next.
 */
#include "deployment/SitePublisher.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include "foundation/streams/ByteStreams.h"
#include "foundation/text/UStringRef.h"
#include "http/server/HTTPDateText.h"
#include "platform/files/FileReaders.h"
#include "platform/files/FileSinks.h"
#include "platform/locations/FileLocation.h"
#include "sites/archives/Archives.h"
#include "sites/archives/CompressedFiles.h"
#include "sites/filelists/SitePaths.h"

namespace fs = std::filesystem;

namespace deployment {

namespace {

// A list's "sitedifflist" is kept in a 256-byte field by its readers.
constexpr std::uint32_t MaxDiffDistance = 255;
// Delta counts must stay below 2^31; longer runs are split.
constexpr std::uint64_t MaxDeltaRun = std::uint64_t{1} << 30;
// Archive entries with 4-byte sizes: a diff site cannot carry larger files.
constexpr std::uint64_t MaxDiffEntry = 0xFFFFFFFFu;

FileLocation Location(const std::string& path) { return FileLocation(MakeRef(path)); }

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw DeploymentError("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes through a temporary file in the same folder, renamed into place.
void WriteAtomically(const std::string& path, const std::function<void(UnixPlatform::FileWritingPath&)>& write) {
  TemporaryFile file(Location(fs::path(path).parent_path().string()));
  // If this throws, Commit is not reached and the target path keeps what it held before.
  write(file.Path());
  file.Commit(Location(path));
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  WriteAtomically(path, [&](UnixPlatform::FileWritingPath& file) {
    FileDataSink sink;
    sink.SetPath(file, 0);
    sink.ReceiveAll(bytes);
  });
}

void WriteCompressed(const std::string& path, const std::string& bytes) {
  WriteAtomically(path, [&](UnixPlatform::FileWritingPath& file) {
    // The writer is local to the lambda, so it is destroyed before WriteAtomically commits the
    // file. Holding it any longer would let the rename come before the writer's end.
    CompressedFileWriter writer;
    writer.SetOutputFile(file);
    writer.ReceiveAll(bytes);
  });
}

std::string Hex(const unsigned char* bytes, unsigned int length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  // The high half of the byte comes first, and small bytes keep their zero: 0x0A gives "0a", so
  // the text is always twice as long as the input.
  for (unsigned int i = 0; i < length; ++i) text += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
  return text;
}

std::string FileDigest(const fs::path& path, const EVP_MD* md) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw DeploymentError("cannot read " + path.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), md, nullptr);
  char buffer[65536];
  // The last read usually comes up short and ends the loop, but gcount still tells how many bytes
  // arrived. A file of 70000 bytes is hashed as 65536 and then 4464; an empty file adds 0 bytes
  // and yields the digest of empty input.
  while (in) {
    in.read(buffer, sizeof buffer);
    EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return Hex(digest, length);
}

// Percent-encodes everything but unreserved characters, so a name with
// blanks, '%' or '/' stays one URL path segment.
std::string EncodeSegment(const std::string& name) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : name) {
    // Unsigned, because isalnum is undefined for negative values and the shift below must give an
    // index from 0 to 15. A blank (0x20) becomes "%20".
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += {'%', digits[b >> 4], digits[b & 15]};
    }
  }
  return out;
}

void PutCount(std::string& out, std::uint8_t operation, std::uint64_t count) {
  // Writes the operation byte, then the count with its low byte first. The codes passed in (0x10,
  // 0x20, 0x40) leave the bit of the 4 clear. Operation 0x40 with a count of 300 gives the bytes
  // 44 2C 01 00 00.
  out += static_cast<char>(operation | 4);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((count >> (8 * i)) & 0xFF);
}

void PutRuns(std::string& out, std::uint8_t operation, std::uint64_t count) {
  // A count of zero writes nothing, so an empty beginning or end leaves no operation in the delta.
  // A count of 2^30 + 5 becomes two operations, of 2^30 and of 5.
  while (count > 0) {
    const std::uint64_t run = std::min(count, MaxDeltaRun);
    PutCount(out, operation, run);
    count -= run;
  }
}

}  // namespace

bool PublishedVersion::IsManyVersion() const { return !(manyVersion == ManyVersion()); }

// Finds the longest common beginning, then the longest common end of what is left, and treats
// everything between as one replaced stretch. From "abcXdef" to "abcYYdef" the prefix and suffix
// are both 3, which gives copy 3, skip 1, insert 2 with "YY", copy 3. Two changes far apart
// therefore insert all the text between them too.
std::string MakeDelta(const std::string& before, const std::string& now) {
  std::size_t prefix = 0;
  while (prefix < before.size() && prefix < now.size() && before[prefix] == now[prefix]) ++prefix;
  std::size_t suffix = 0;
  // The end may not reach into the beginning already matched. From "aa" to "aaa" the prefix is 2,
  // nothing of the old text is left, so the suffix stays 0 and one "a" is inserted. Without these
  // bounds the suffix would be 2 and the unsigned subtraction for the skip would wrap around.
  while (suffix < before.size() - prefix && suffix < now.size() - prefix &&
         before[before.size() - 1 - suffix] == now[now.size() - 1 - suffix])
    ++suffix;
  std::string delta;
  PutRuns(delta, 0x40, prefix);
  PutRuns(delta, 0x20, before.size() - prefix - suffix);
  for (std::size_t at = prefix; at < now.size() - suffix;) {
    // PutRuns cannot serve here, since each insert count must be followed at once by its own
    // bytes.
    const std::size_t run = std::min<std::size_t>(now.size() - suffix - at, MaxDeltaRun);
    PutCount(delta, 0x10, run);
    delta.append(now, at, run);
    at += run;
  }
  PutRuns(delta, 0x40, suffix);
  return delta;
}

namespace {

struct SiteFile {
  std::string name;
  fs::path location;  // the copy in the published version's directory
  std::int64_t modified = 0;  // seconds since 1970
  std::uint64_t size = 0;
  std::string sha1, sha256;

  // Microseconds since 1970, the unit the archive entries are given: 5 seconds become 5000000.
  TimePoint Time() const { return modified * 1000000; }
};

// Names the gather keeps for its own files; "__ok…" and "__metadata" are
// site content.
bool IsBookkeepingName(const std::string& name) {
  if (name.size() < 2 || name.compare(0, 2, "__") != 0) return false;
  // The "__ok" test ignores case but "__metadata" must match exactly: "__OK1" is site content,
  // while "__Metadata" counts as bookkeeping.
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.rfind("__ok", 0) != 0 && name != "__metadata";
}

// `name`: the file's path below the version's directory, '/'-separated.
SiteFile Describe(const fs::path& location, std::string name) {
  // The size, the time and the two digests come from separate accesses to the file, so they agree
  // only if nobody writes to it meanwhile.
  struct stat st {};
  if (::stat(location.c_str(), &st) != 0) throw DeploymentError("cannot stat " + location.string());
  SiteFile f;
  f.name = std::move(name);
  f.location = location;
  f.modified = st.st_mtime;
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.sha1 = FileDigest(location, EVP_sha1());
  f.sha256 = FileDigest(location, EVP_sha256());
  return f;
}

// The site files of a published version's directory, by name: those in
// sub-folders too, named with their folders ("docs/guide.txt").
std::vector<SiteFile> ScanVersion(const fs::path& directory) {
  std::vector<SiteFile> files;
  if (!fs::is_directory(directory)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = entry.path().lexically_relative(directory);
    // Only the first path segment is tested. "__fullsite" at the top is passed over, while
    // "docs/__notes" is kept as site content.
    if (IsBookkeepingName(relative.begin()->string())) continue;
    files.push_back(Describe(entry.path(), relative.generic_string()));
  }
  // Directory iteration has no fixed order. Find's binary search needs this one, and it also makes
  // the order of archive and list entries repeatable.
  std::sort(files.begin(), files.end(), [](const SiteFile& a, const SiteFile& b) { return a.name < b.name; });
  return files;
}

// Copies the folder's regular files, sub-folders included, into the
// version's directory, keeping their modification times.
std::vector<SiteFile> CopySiteFiles(const std::string& folder, const fs::path& directory) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = entry.path().lexically_relative(folder);
    const std::string top = relative.begin()->string();
    // Such a file would be left out by ScanVersion without a word, and one named "__fullsite"
    // would be overwritten by the archive written later.
    if (IsBookkeepingName(top)) throw DeploymentError("a site file may not be named like the gather's own: " + top);
    const fs::path copy = directory / relative;
    fs::create_directories(copy.parent_path());
    fs::copy_file(entry.path(), copy, fs::copy_options::overwrite_existing);
    // The copy starts with a new modification time, so the old one is set afterwards; it ends up
    // in the list's "modified" field and in the archive entries.
    fs::last_write_time(copy, fs::last_write_time(entry.path()));
  }
  // The copies are scanned, not the source folder, so sizes and digests describe the files that
  // will be served.
  return ScanVersion(directory);
}

// A file in a sub-folder: the gather's diff sites name plain files only.
bool InSubFolder(const SiteFile& f) { return f.name.find('/') != std::string::npos; }

// Both lists are sorted by name (ScanVersion).
const SiteFile* Find(const std::vector<SiteFile>& files, const std::string& name) {
  // The comparison must be the one ScanVersion sorts by. The pointer returned leads into the given
  // vector and is valid only while that vector is unchanged.
  const auto found = std::lower_bound(files.begin(), files.end(), name,
                                      [](const SiteFile& f, const std::string& n) { return f.name < n; });
  return found != files.end() && found->name == name ? &*found : nullptr;
}

using NamedContents = std::vector<std::pair<std::string, std::string>>;

void AddEntries(ArchiveWriter& archive, const NamedContents& entries, TimePoint time) {
  for (const auto& [name, bytes] : entries) {
    // The size is announced before the bytes, so each entry's content must be complete in memory
    // first.
    DataReceiver& entry = archive.BeginFileEntry(MakeRef(name), time, bytes.size());
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    entry.ReceiveRange(data, data + bytes.size());
  }
}

// An archive of the changes from `before` to `now`: new and changed files,
// a changed file as "__dif_" and a delta against its old content; then the
// extra entries.
std::string DiffSite(const std::vector<SiteFile>& before, const std::vector<SiteFile>& now,
                     const NamedContents& extra) {
  // Built in memory because callers use the stream twice: compressed as a file of its own, and
  // unchanged as an entry of the archive of all diffs.
  std::string stream;
  StringReceiver sink(&stream);
  {
    ArchiveWriter archive(sink, true, false);
    for (const SiteFile& f : now) {
      // Those come with the full site only.
      if (InSubFolder(f)) continue;
      const SiteFile* old = Find(before, f.name);
      // Only content decides; a file with nothing but a new modification time is left out. The
      // loop runs over the new files, so one that was removed leaves no trace in the archive.
      if (old != nullptr && old->size == f.size && old->sha256 == f.sha256) continue;
      if (f.size > MaxDiffEntry) throw DeploymentError("too large for a diff site: " + f.name);
      const std::string content = ReadAll(f.location);
      // Both the old and the new content are held in memory while the delta is made. A file
      // without a predecessor goes in whole, under its plain name.
      const std::string bytes = old != nullptr ? MakeDelta(ReadAll(old->location), content) : content;
      const std::string name = old != nullptr ? "__dif_" + f.name : f.name;
      AddEntries(archive, {{name, bytes}}, f.Time());
    }
    // The extra entries have no file behind them, so they carry the current time.
    AddEntries(archive, extra, static_cast<TimePoint>(std::time(nullptr)) * 1000000);
    archive.Finish();
  }
  return stream;
}

// A compressed archive whose entries hold the given streams as they are.
void WriteArchiveOfStreams(const std::string& path, const NamedContents& streams) {
  WriteAtomically(path, [&](UnixPlatform::FileWritingPath& file) {
    ArchiveWriter archive(file, false, false);
    AddEntries(archive, streams, static_cast<TimePoint>(std::time(nullptr)) * 1000000);
    archive.Finish();
  });
}

void WriteFullSite(const std::string& path, const std::vector<SiteFile>& files, const NamedContents& extra) {
  WriteAtomically(path, [&](UnixPlatform::FileWritingPath& file) {
    ArchiveWriter archive(file, false, false);
    for (const SiteFile& f : files) archive.AddFile(Location(f.location.string()), MakeRef(f.name), f.Time());
    AddEntries(archive, extra, static_cast<TimePoint>(std::time(nullptr)) * 1000000);
    archive.Finish();
  });
}

// Each segment of a name encoded, the separators kept.
std::string EncodePath(const std::string& name) {
  std::string out;
  std::size_t start = 0;
  // Each turn encodes the segment before a slash; the last segment, or a name without any slash,
  // is left for the return. "docs/my guide.txt" becomes "docs/my%20guide.txt".
  for (std::size_t slash; (slash = name.find('/', start)) != std::string::npos; start = slash + 1) {
    out += EncodeSegment(name.substr(start, slash - start)) + "/";
  }
  return out + EncodeSegment(name.substr(start));
}

// A file in a sub-folder is listed with its path ("NONCLIENTFILEPATH").
std::vector<std::pair<std::string, std::string>> EntryFields(const SiteFile& f, const std::string& directoryURL) {
  // Name and URL use the same encoding, so the "url" field ends in exactly the text of the "name"
  // field.
  return {{"type", InSubFolder(f) ? "NONCLIENTFILEPATH" : "FILE"},
          {"name", EncodePath(f.name)},
          {"url", directoryURL + EncodePath(f.name)},
          {"modified", std::string(AsStringView(TimeText(static_cast<std::time_t>(f.modified), true).Ref()))},
          {"size", std::to_string(f.size)},
          {"sha1", f.sha1},
          {"hashinfo", "sha256," + f.sha256}};
}

}  // namespace

SitePublisher::SitePublisher(std::string wwwRoot, std::string siteURL, std::uint32_t siteID, SiteSigner signer,
                             std::string rootURL)
    : wwwRoot_(std::move(wwwRoot)),
      siteURL_(std::move(siteURL)),
      siteID_(siteID),
      signer_(std::move(signer)),
      rootURL_(std::move(rootURL)) {}

PublishedVersion SitePublisher::Publish(std::uint32_t version, const std::string& folder) {
  // The all-zero many-version is what marks the site as one with an integral version;
  // IsManyVersion tests for just that.
  return PublishVersion(version, ManyVersion(), folder);
}

PublishedVersion SitePublisher::PublishMany(std::uint32_t version, const ManyVersion& manyVersion,
                                            const std::string& folder) {
  // An all-zero value would make PublishVersion treat the site as one with an integral version and
  // give it that kind of directory.
  if (manyVersion == ManyVersion()) throw DeploymentError("a many-version site needs a many-version");
  return PublishVersion(version, manyVersion, folder);
}

PublishedVersion SitePublisher::PublishVersion(std::uint32_t version, const ManyVersion& manyVersion,
                                               const std::string& folder) {
  // Keeps published_ in strictly rising order, across both kinds of version: after Publish(5),
  // PublishMany(5) is refused as well. The distance computed below is therefore at least 1 and
  // cannot wrap.
  if (!published_.empty() && version <= published_.back().version)
    throw DeploymentError("version " + std::to_string(version) + " is not above the last one published");
  PublishedVersion p;
  p.siteURL = siteURL_;
  p.siteID = siteID_;
  p.version = version;
  p.manyVersion = manyVersion;
  const std::string sites = "vxmirror/vxsites/";
  const std::string id = std::to_string(siteID_);
  // Site 1 at version 5 gets "vxmirror/vxsites/keystonemirror_1_5".
  p.directory = sites + (p.IsManyVersion() ? "manymirror_" + id + "_" + std::to_string(version) + "_" +
                                                 std::to_string(ManyVersion::Hash(manyVersion.Components()))
                                           : "keystonemirror_" + id + "_" + std::to_string(version));
  const fs::path directory = fs::path(wwwRoot_) / p.directory;
  // Files left from an earlier run would otherwise be scanned as content of this version.
  fs::remove_all(directory);
  fs::create_directories(directory);
  const std::vector<SiteFile> files = CopySiteFiles(folder, directory);
  const std::string directoryURL = rootURL_ + "/" + p.directory + "/";

  // Comes before the list, which states the size of this archive.
  WriteFullSite((directory / "__fullsite").string(), files, extraArchiveEntries);

  // Diff sites from the earlier versions of the same kind still on disk.
  NamedContents diffs;
  std::string diffList;
  NamedContents manyDiffs;
  for (const PublishedVersion& earlier : published_) {
    if (earlier.IsManyVersion() != p.IsManyVersion()) continue;
    const fs::path earlierDirectory = fs::path(wwwRoot_) / earlier.directory;
    if (!fs::is_directory(earlierDirectory)) continue;
    if (p.IsManyVersion()) {
      // Equal digests would mean a diff from a many-version to itself. p.versionDigest is not set
      // yet at this point, so the digest is computed from manyVersion.
      if (earlier.versionDigest == HashNumberList(manyVersion)) continue;
      manyDiffs.emplace_back("__diffsite_" + earlier.versionDigest + "_to_" + HashNumberList(manyVersion),
                             DiffSite(ScanVersion(earlierDirectory), files, extraArchiveEntries));
      continue;
    }
    const std::uint32_t distance = version - earlier.version;
    if (distance > MaxDiffDistance) continue;
    const std::string name = "__diffsite" + std::to_string(earlier.version);
    diffs.emplace_back(name, DiffSite(ScanVersion(earlierDirectory), files, extraArchiveEntries));
    WriteCompressed((directory / name).string(), diffs.back().second);
    // Position distance - 1 stands for the version that many steps back. When 8 is published after
    // 5 and 7, version 5 has distance 3 and gives "001", then version 7 has distance 1 and makes
    // it "101". Versions without a diff keep their '0'.
    if (diffList.size() < distance) diffList.resize(distance, '0');
    diffList[distance - 1] = '1';
  }
  if (!diffs.empty()) WriteArchiveOfStreams((directory / "__alldiffs").string(), diffs);

  FileListOptions list;
  list.headers = extraHeaders;
  list.headers.emplace_back("version", std::to_string(version));
  list.headers.emplace_back("fullsiteurl", directoryURL + "__fullsite");
  list.headers.emplace_back("fullsiteurlsize", std::to_string(fs::file_size(directory / "__fullsite")));
  // Ends in the common start of the diff names, so adding an earlier version number, such as 5,
  // gives that version's file "__diffsite5".
  list.headers.emplace_back("sitediffbaseurl", directoryURL + "__diffsite");
  if (!diffList.empty()) list.headers.emplace_back("sitedifflist", diffList);
  if (p.IsManyVersion()) list.headers.emplace_back("source-versions", FormatNumberList(manyVersion));
  for (const SiteFile& f : files) list.entries.push_back(EntryFields(f, directoryURL));
  list.entries.insert(list.entries.end(), extraListEntries.begin(), extraListEntries.end());
  list.pkiDirectory = signer_.pkiDirectory;
  list.signerName = signer_.signerName;
  list.chainNames = signer_.chainNames;
  list.digest = signer_.digest;
  // Made once and written several times, so the plain and compressed lists carry the same
  // signature.
  const std::string signedList = MakeFileList(list);
  WriteBytes((directory / "__sdirlist").string(), signedList);
  WriteCompressed((directory / "__sdirlistc").string(), signedList);

  if (p.IsManyVersion()) {
    // Recorded for the versions to come, which compare against it and put it into the names of
    // their diffs.
    p.versionDigest = HashNumberList(manyVersion);
    p.manyDirLists = sites + "manydirlists_" + id;
    const fs::path lists = fs::path(wwwRoot_) / p.manyDirLists;
    fs::create_directories(lists);
    const std::string& d = p.versionDigest;
    WriteBytes((lists / ("__mdirlist_" + d)).string(), signedList);
    WriteCompressed((lists / ("__mdirlistc_" + d)).string(), signedList);
    fs::copy_file(directory / "__fullsite", lists / ("__fullsite_" + d), fs::copy_options::overwrite_existing);
    // Each name holds both digests, so diffs of different versions can lie together in this
    // folder, which is not cleared between versions.
    for (const auto& [name, stream] : manyDiffs) WriteCompressed((lists / name).string(), stream);
    // Written even when there are no diffs, as for the first many-version; "__alldiffs" above is
    // left out in that case.
    WriteArchiveOfStreams((lists / ("__alldiffs_" + d)).string(), manyDiffs);
    // The store shared by many-version sites: each file under its digests.
    const fs::path store = fs::path(wwwRoot_) / sites / "gathercache";
    fs::create_directories(store);
    for (const SiteFile& f : files) {
      for (const auto& [digest, algorithm] : {std::pair{f.sha1, "sha1"}, std::pair{f.sha256, "sha256"}}) {
        const fs::path target = store / (digest + "." + algorithm);
        // The name is the digest of the content, so a file already there needs no second copy.
        // Content that stays the same over several versions is stored once per algorithm.
        if (!fs::exists(target)) fs::copy_file(f.location, target);
      }
    }
  }
  // Recorded last: if anything above throws, published_ is unchanged and the same version number
  // can be published again.
  published_.push_back(p);
  return p;
}

}  // namespace deployment

/*
 * Gathers the directories, file numbering, limits, keys and certificate that report handling works
 * with. Construction settles the directories first, then numbers files from what is on disk, and
 * last loads the keys and the certificate. Later calls reload the keys when their directory has
 * changed and the certificate when it has aged, both under keyLock_. The carbon copy cache and the
 * certificate source are shared by the whole process and have mutexes of their own.
 */
#include "forwarding/reports/PostResultsConfiguration.h"

#include <openssl/evp.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "crypto/x509/Certificates.h"
#include "forwarding/reports/ReportStorage.h"
#include "foundation/errors/LogSeam.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileLoop.h"
#include "platform/files/FileOperations.h"
#include "settings/TypedSettings.h"
#include "settings/WellKnownLocations.h"

namespace {

constexpr char kServer[] = "Keystone Server";
constexpr char kPostResults[] = "PostResults";
constexpr char kRelay[] = "VLTRelay";
// The masthead's certificate is looked up again after this long.
constexpr TimeInterval kCertificateRefresh = 60 * OneSecond;

// A static inside a function is built on first use, so other static initializers can call this
// whatever their order.
std::mutex& SourceMutex() {
  static std::mutex mutex;
  return mutex;
}
EncryptionCertificateSource& Source() {
  static EncryptionCertificateSource source;
  return source;
}

std::atomic<std::uint64_t>& TemporaryCounter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// The last outcome for one carbon copy setting, keyed by the setting's name; an empty location
// marks an entry that must be tried again.
struct CarbonCopyEntry {
  std::string location;
  bool enabled = false;
};
std::mutex& CarbonCopyMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, CarbonCopyEntry>& CarbonCopyCache() {
  static std::map<std::string, CarbonCopyEntry> cache;
  return cache;
}

// Strips repeated slashes too, but leaves a lone one: "/a//" becomes "/a" and "/" stays the root.
FileLocation WithoutTrailingSlash(UStringRef<UTF8> text) {
  std::string_view path = AsStringView(text);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return FileLocation(MakeRef(path));
}

// ("Keystone Server", "Ingestor") BufferDir or FastBufferDir, else the
// storage path's IngestorData folder; made when missing.
FileLocation IngestorDirectory(const char* setting) {
  CopiedUString<UTF8> text;
  ReadSettingString(1, MakeRef(kServer), MakeRef("Ingestor"), MakeRef(setting), text);
  FileLocation location;
  if (!text.Ref().IsEmpty()) {
    location = WithoutTrailingSlash(text.Ref());
  } else {
    location = FileLocation::Child(FileLocation::Child(GetServerStoragePath(), MakeRef("IngestorData")),
                                   MakeRef(setting));
  }
  MakeDirectories(location, PostResultsConfiguration::DirectoryMode);
  return location;
}

std::uint32_t RawNumber(const char* name, std::uint32_t fallback) {
  std::uint32_t value = fallback;
  ReadSettingNumber(1, MakeRef(kServer), MakeRef(kPostResults), MakeRef(name), value);
  return value;
}

// Reads the relay's own section at each call, unlike RawNumber, which reads the server's section.
std::uint32_t RelayNumber(const char* name, std::uint32_t fallback) {
  return ConfigurationNumber(2, kRelay, kPostResults, name, fallback).Value();
}

void LogCritical(const std::string& prefix, UStringRef<UTF8> message) {
  if (IsLogCategoryEnabled("critical")) LogMessage("critical") << prefix << message;
}

}  // namespace

// --- NumberedFileDirectory ---------------------------------------------------

NumberedFileDirectory::NumberedFileDirectory(const FileLocation& directory, const std::optional<FileLocation>& second)
    : directory_(directory) {
  Scan(directory);
  if (second) Scan(*second);
}

// Raises the counter to one past the highest hexadecimal file name found, so new files do not take
// a number already in use. A file "1f.tmp" counts as 31 and moves the counter to at least 32.
void NumberedFileDirectory::Scan(const FileLocation& directory) {
  for (UnixPlatform::FileLoop loop(directory); loop.HasEntry(); loop.Next()) {
    const FileName name = loop.GetCurrent().Location().GetName();
    std::string_view text = AsStringView(name.Text().Ref());
    text = text.substr(0, text.find('.'));
    // Sixteen hexadecimal digits are the most that fit 64 bits; longer names are no numbers of
    // this scheme.
    if (text.empty() || text.size() > 16) continue;
    std::uint64_t number = 0;
    bool hex = true;
    for (char c : text) {
      int digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else { hex = false; break; }
      number = number * 16 + static_cast<std::uint64_t>(digit);
    }
    // The largest number is passed over because adding one would wrap to zero.
    if (!hex || number == UINT64_MAX) continue;
    std::uint64_t current = counter_.load();
    // A failed exchange loads the present value into current, so the loop ends once the counter is
    // high enough, whoever raised it. It never lowers the counter, which lets two directories be
    // scanned in turn.
    while (current < number + 1 && !counter_.compare_exchange_weak(current, number + 1)) {
    }
  }
}

CopiedUString<UTF8> NumberedFileDirectory::NameOf(std::uint64_t number) {
  static const char digits[] = "0123456789abcdef";
  char name[16];
  // Fills from the last digit backwards and pads with zeros, so names sort in numeric order: 31
  // becomes "000000000000001f".
  for (int i = 15; i >= 0; --i, number >>= 4) name[i] = digits[number & 15];
  return CopiedUString<UTF8>(MakeRef(std::string_view(name, 16)));
}

FileLocation NumberedFileDirectory::NextFile() {
  // The atomic increment gives concurrent callers different numbers. Only the location is formed
  // here; no file is created.
  return FileLocation::Child(directory_, NameOf(counter_.fetch_add(1)).Ref());
}

// --- carbon copies ------------------------------------------------------------

bool EnableCarbonCopy(const FileLocation& location, UStringRef<UTF8> name) {
  const std::string key(AsStringView(name));
  const std::string text(AsStringView(location.Text().Ref()));
  std::lock_guard<std::mutex> hold(CarbonCopyMutex());
  auto& cache = CarbonCopyCache();
  auto found = cache.find(key);
  // An unchanged location is answered from the cache, including an earlier refusal, without
  // touching the disk or logging again.
  if (found != cache.end() && found->second.location == text) return found->second.enabled;
  bool enabled = true;
  try {
    MakeDirectories(location, PostResultsConfiguration::DirectoryMode);
  } catch (...) {
    LogCritical("A problem occurred enabling carbon copy: ", CurrentExceptionMessage().Ref());
    enabled = false;
    // A copy that worked before the cache was reset keeps its entry when the directory cannot be
    // made now. Its location is still empty, so the next call tries again instead of finding a
    // stored refusal.
    if (found != cache.end() && found->second.location.empty() && found->second.enabled) return false;
  }
  cache[key] = CarbonCopyEntry{text, enabled};
  return enabled;
}

void ResetCarbonCopyCache() {
  std::lock_guard<std::mutex> hold(CarbonCopyMutex());
  // Clears the locations but keeps the enabled flags, which EnableCarbonCopy consults when the
  // next attempt fails.
  for (auto& [name, entry] : CarbonCopyCache()) entry.location.clear();
}

namespace {

std::optional<FileLocation> CarbonCopyFromText(const CopiedUString<UTF8>& text, UStringRef<UTF8> name) {
  if (text.Ref().IsEmpty()) return std::nullopt;
  FileLocation location = WithoutTrailingSlash(text.Ref());
  // A directory that cannot be made gives the same result as an empty setting: no carbon copy.
  if (!EnableCarbonCopy(location, name)) return std::nullopt;
  return location;
}

}  // namespace

std::optional<FileLocation> ReadCarbonCopyLocation(UStringRef<UTF8> name) {
  CopiedUString<UTF8> text;
  ReadSettingString(1, MakeRef(kServer), MakeRef(kPostResults), name, text);
  return CarbonCopyFromText(text, name);
}

std::optional<FileLocation> ReadRelayCarbonCopyLocation(UStringRef<UTF8> name) {
  const ConfigurationString setting(2, MakeRef(kRelay), MakeRef(kPostResults), name, MakeRef(""));
  return CarbonCopyFromText(setting.Value(), name);
}

void SetEncryptionCertificateSource(EncryptionCertificateSource source) {
  std::lock_guard<std::mutex> hold(SourceMutex());
  Source() = std::move(source);
}

// --- PostResultsConfiguration -------------------------------------------------

PostResultsConfiguration::PostResultsConfiguration()
    : dataDirectory_(IngestorDirectory("BufferDir")), fastDataDirectory_(IngestorDirectory("FastBufferDir")) {
  // The carbon copy paths must be known before the numbering below, which scans them as second
  // directories so that a number used by an old copy is not handed out again.
  carbonCopyPath_ = ReadCarbonCopyLocation(MakeRef("CarbonCopyPath"));
  queryCarbonCopyPath_ = ReadCarbonCopyLocation(MakeRef("QueryCarbonCopyPath"));
  rawCarbonCopyPath_ = ReadRelayCarbonCopyLocation(MakeRef("RawCarbonCopyPath"));
  queryRawCarbonCopyPath_ = ReadRelayCarbonCopyLocation(MakeRef("QueryRawCarbonCopyPath"));
  data_ = std::make_unique<NumberedFileDirectory>(dataDirectory_, carbonCopyPath_);
  fastData_ = std::make_unique<NumberedFileDirectory>(fastDataDirectory_, queryCarbonCopyPath_);
  forwardingBuffer_ = std::make_unique<NumberedFileDirectory>(GetForwardingBufferDirectory());
  // Widened before the multiplication, so the product is not computed in 32 bits.
  bodyReadTimeout_ = static_cast<TimeInterval>(RawNumber("TimeoutSeconds", DefaultTimeoutSeconds)) * OneSecond;
  bufferDirectoryMaxSize_ = RawNumber("BufferDirectoryMaxSize", DefaultBufferDirectoryMaxSize);
  bufferDirectoryMaxCount_ = RawNumber("BufferDirectoryMaxCount", DefaultBufferDirectoryMaxCount);
  fastBufferDirectoryMaxSize_ = RawNumber("FastBufferDirectoryMaxSize", DefaultBufferDirectoryMaxSize);
  fastBufferDirectoryMaxCount_ = RawNumber("FastBufferDirectoryMaxCount", DefaultBufferDirectoryMaxCount);
  // The two functions below expect keyLock_ to be held, as their names say.
  RecursiveLockGuard hold(keyLock_);
  ReloadDecryptionKeysLocked();
  LoadEncryptionCertificateLocked();
}

PostResultsConfiguration::~PostResultsConfiguration() = default;

FileLocation PostResultsConfiguration::GetTemporaryDirectory() const {
  return FileLocation::Child(dataDirectory_, MakeRef("TemporaryDir"));
}

FileLocation PostResultsConfiguration::NextTemporaryDirectory() const {
  static const char digits[] = "0123456789abcdef";
  // Only the low eight bits count, so the names run from "00" to "ff" and start over: counter
  // value 31 gives "1f", 256 gives "00". The counter is shared by the whole process.
  const std::uint64_t n = TemporaryCounter().fetch_add(1) & 0xff;
  const char name[2] = {digits[n >> 4], digits[n & 15]};
  return FileLocation::Child(GetTemporaryDirectory(), MakeRef(std::string_view(name, 2)));
}

FileLocation PostResultsConfiguration::GetForwardingBufferDirectory() const {
  return FileLocation::Child(dataDirectory_, MakeRef("ForwardingBufferDir"));
}

FileLocation PostResultsConfiguration::GetDebugDirectory() const {
  return FileLocation::Child(dataDirectory_, MakeRef("Debug"));
}

std::optional<FileLocation> PostResultsConfiguration::NextRawFile(const std::optional<FileLocation>& directory,
                                                                  std::unique_ptr<NumberedFileDirectory>& numbered) {
  // Two first reports at once must not both scan and hand out the same
  // number, so the directory is built under a lock.
  RecursiveLockGuard hold(rawLock_);
  if (!directory) {
    // Without a directory the old numbering is dropped, so a directory set later is scanned
    // afresh.
    numbered.reset();
    return std::nullopt;
  }
  if (!numbered) numbered = std::make_unique<NumberedFileDirectory>(*directory);
  return numbered->NextFile();
}

std::optional<FileLocation> PostResultsConfiguration::NextRawCarbonCopyFile() {
  return NextRawFile(rawCarbonCopyPath_, rawCarbonCopy_);
}

std::optional<FileLocation> PostResultsConfiguration::NextQueryRawCarbonCopyFile() {
  return NextRawFile(queryRawCarbonCopyPath_, queryRawCarbonCopy_);
}

void PostResultsConfiguration::PrepareTemporaryDirectory() {
  const FileLocation temporary = GetTemporaryDirectory();
  MakeDirectories(temporary, DirectoryMode);
  // Everything left in the directory is deleted, so this must run before temporary files are in
  // use.
  DeleteContentsIfExists(temporary);
  static const char digits[] = "0123456789abcdef";
  // Makes all 256 folders that NextTemporaryDirectory can name, so its callers find them in place.
  for (int n = 0; n < 256; ++n) {
    const char name[2] = {digits[n >> 4], digits[n & 15]};
    ForceDirectoryExistence(FileLocation::Child(temporary, MakeRef(std::string_view(name, 2))), DirectoryMode);
  }
}

TimeInterval PostResultsConfiguration::GetResultTimeLimit() {
  return static_cast<TimeInterval>(RelayNumber("ResultTimeLimit", 3)) * OneSecond;
}
std::uint32_t PostResultsConfiguration::GetResultSizeLimit() { return RelayNumber("ResultSizeLimit", 1048576); }
std::uint32_t PostResultsConfiguration::GetQueryResultSizeLimit() {
  return RelayNumber("QueryResultSizeLimit", 1048576);
}
CopiedUString<UTF8> PostResultsConfiguration::GetParentRelayURL() {
  return ConfigurationString(2, kRelay, kPostResults, "ParentRelayURL", "").Value();
}
TimeInterval PostResultsConfiguration::GetPostTimeout() {
  return static_cast<TimeInterval>(RelayNumber("PostTimeoutSeconds", 600)) * OneSecond;
}
// OpenSSL owns the cipher object; callers must not free it.
const evp_cipher_st* PostResultsConfiguration::GetReportCipher() { return EVP_aes_256_cbc(); }

void PostResultsConfiguration::ReloadDecryptionKeysLocked() {
  const FileLocation directory = GetEncryptionKeysDirectory();
  MakeDirectories(directory, DirectoryMode);
  // The watcher is made before the keys are read, so that a key file arriving during the load can
  // still show up as a change.
  watcher_ = std::make_unique<KeyDirectoryWatcher>(directory);
  keys_.clear();
  LoadDecryptionKeys(keys_, directory);
}

void PostResultsConfiguration::ReloadDecryptionKeysIfChangedLocked() {
  // Starts as true so that a failed check leads to a reload.
  bool changed = true;
  try {
    changed = !watcher_ || watcher_->HasChanged();
  } catch (const FileIOError&) {
    // The directory (or a key file during the walk) went away: loading
    // again makes the directory and takes what is there now.
  }
  if (changed) ReloadDecryptionKeysLocked();
}

void PostResultsConfiguration::LoadEncryptionCertificateLocked() {
  EncryptionCertificateSource source;
  {
    std::lock_guard<std::mutex> hold(SourceMutex());
    // Copied under the mutex and called after its release, so a slow lookup does not block those
    // who set or query the source.
    source = Source();
  }
  try {
    // When the source throws, the assignment does not happen and the former certificate stays in
    // use. Without a source the certificate becomes empty.
    certificate_ = source ? source() : X509Ptr();
  } catch (...) {
    LogCritical("Unable to load encryption certificate from action masthead: ", CurrentExceptionMessage().Ref());
  }
  // Restarted after a failure as well, so a failing lookup is repeated only after the refresh
  // interval and not at every request.
  sinceCertificateLoad_.Reset();
  sinceCertificateLoad_.Start();
}

DecryptionKeyList PostResultsConfiguration::GetDecryptionKeys() {
  // Every report asks, so the walk of the keys directory runs outside the
  // lock: hundreds of reports arriving together would otherwise queue behind
  // each other's walks. It starts after this call, so a key added before the
  // call is still seen. A walk overtaken by a newer one only costs a reload.
  std::optional<FileLocation> directory;
  {
    RecursiveLockGuard hold(keyLock_);
    if (watcher_) directory = watcher_->Directory();
  }
  std::optional<TimePoint> latest;
  if (directory) {
    try {
      latest = LatestModificationTime(*directory);
    } catch (const FileIOError&) {
      // Gone during the walk: loading again makes the directory.
    }
  }
  RecursiveLockGuard hold(keyLock_);
  // The watcher is tested again because the lock was free during the walk. An absent time, from a
  // missing watcher or a failed walk, forces a reload.
  if (!watcher_ || !latest || watcher_->HasChangedTo(*latest)) ReloadDecryptionKeysLocked();
  // The caller gets a list of its own, which a later reload does not alter.
  return CopyDecryptionKeys(keys_);
}

X509Ptr PostResultsConfiguration::GetEncryptionCertificate() {
  RecursiveLockGuard hold(keyLock_);
  ReloadDecryptionKeysIfChangedLocked();
  // With no decryption key on hand no certificate is given, even when one is loaded;
  // PostFastResultsForwarder then writes its document unencrypted.
  if (keys_.empty()) return X509Ptr();
  if (sinceCertificateLoad_.Elapsed() > kCertificateRefresh) LoadEncryptionCertificateLocked();
  // The caller owns what it gets, so a refresh may replace certificate_ while the duplicate is in
  // use.
  return certificate_ ? DuplicateX509(certificate_.get()) : X509Ptr();
}

bool PostResultsConfiguration::CanReencrypt() const {
  std::lock_guard<std::mutex> hold(SourceMutex());
  // Tells only that a source is set; the source may still fail or return no certificate.
  return static_cast<bool>(Source());
}

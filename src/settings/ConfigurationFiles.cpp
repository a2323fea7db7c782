#include "settings/ConfigurationFiles.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/AsciiText.h"
#include "foundation/text/CharacterClass.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/streams/PercentEncoding.h"
#include "platform/files/FileErrors.h"
#include "platform/threads/Locks.h"
#include "platform/locations/RootedPath.h"
#include "settings/IniDictionary.h"

namespace {

enum Component { Client, Relay, PlugInPortal, Server, WebReports, WebUI, Quillon, ComponentCount };

struct ComponentFile {
  const char* absolutePath;
  // Priority of the file under the record rule for "value" and "effective
  // date"; a lower rank wins.
  int rank;
};

constexpr std::array<ComponentFile, ComponentCount> ComponentFiles = {{
    {"/var/opt/VLTClient/vltclient.config", 0},
    {"/var/opt/VLTRelay/vltrelay.config", 1},
    {"/var/opt/VLTGantry/vltgantry.config", 4},
    {"/var/opt/VLTServer/vltserver.config", 2},
    {"/var/opt/VLTTallylineServer/vlttallyline.config", 3},
    {"/var/opt/VLTMarquee/vltmarqueeservice.config", 3},
    {"/var/opt/VLTQuillon/vltquillon.config", 5},
}};

// The propagation server's files: a change to them starts a load pass, but
// they are never read.
constexpr std::array<const char*, 2> WatchedFiles = {
    "/var/opt/UnixSpindleworks/spindler.config",
    "/var/opt/UnixSpindleworks/spindlertest.config",
};

constexpr int NotFoundRank = 99;

// What identifies one version of a file on disk. Whole-second modification
// times would miss an edit made in the same second as the last read, so the
// nanoseconds, the size and the inode (a replaced file) count too. 0 means
// "nothing there".
std::uint64_t FileStamp(const std::string& path, struct stat* out = nullptr) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (out) *out = st;
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t part : {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                             static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                             static_cast<std::uint64_t>(st.st_mtim.tv_nsec)}) {
    h ^= part + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h *= 0xBF58476D1CE4E5B9ull;
  }
  return h == 0 ? 1 : h;
}

struct Slot {
  std::string path;
  std::unique_ptr<IniDictionary> dict;
  // Stamp of the version the dictionary was read from. Written under the
  // lock, read without it by the change check.
  std::atomic<std::uint64_t> stamp{0};
};

// The cheap change check. Settings are read on every request of several
// plug-ins, and asking for the status of each of the nine files every time
// cost a quarter of a registration storm. Instead the folders holding the
// files are watched (inotify): a check asks how many bytes of reports wait in
// the watch's queue, one system call and no lock, and only when something
// happened in a watched folder are the files' stamps compared as before. A
// folder that does not exist yet is covered by its nearest existing ancestor,
// where it would appear. Where a watch cannot tell every change (no inotify, a
// folder that cannot be watched, a file that is a symbolic link to elsewhere)
// every check compares the stamps; and once a second they are compared
// anyway, for changes no watch reports (a file system shared over the
// network).
//
// The common check takes no lock: hundreds of plug-in threads read settings
// at once, and a lock held across a system call made them queue behind each
// other. A thread that finds reports waiting counts a change before it drains
// the queue, so a check that finds the queue already empty also finds the
// count raised.
class ChangeWatch {
 public:
  static constexpr std::int64_t FullLookNanoseconds = 1'000'000'000;

  ~ChangeWatch() { Close(); }

  // Watches the folders of the paths (again); the watch is complete when
  // every change will be reported.
  void Arm(const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> hold(mutex_);
    int fd = fd_.load(std::memory_order_relaxed);
    if (fd < 0) {
      fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      fd_.store(fd, std::memory_order_release);
    }
    bool complete = fd >= 0;
    for (const std::string& path : paths) {
      if (!complete) break;
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) complete = false;
      std::string folder = path;
      for (;;) {
        const std::size_t slash = folder.rfind('/');
        if (slash == std::string::npos) {
          complete = false;
          break;
        }
        folder.resize(slash == 0 ? 1 : slash);
        if (::inotify_add_watch(fd, folder.c_str(), WatchedEvents) >= 0) break;
        if ((errno != ENOENT && errno != ENOTDIR) || folder == "/") {
          complete = false;
          break;
        }
      }
    }
    armed_.store(complete, std::memory_order_release);
  }

  // Forgets every watch (the paths changed).
  void Reset() {
    std::lock_guard<std::mutex> hold(mutex_);
    Close();
    armed_.store(false, std::memory_order_release);
    seen_.fetch_add(1);
  }

  // The point a look at the files starts from, or none when nothing can
  // have changed since the last look that finished.
  std::optional<std::uint64_t> LookNeeded() {
    const int fd = fd_.load(std::memory_order_acquire);
    if (fd >= 0) {
      int waiting = 0;
      if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting > 0) Drain();
    }
    const std::int64_t now = Now();
    std::int64_t last = lastFullLook_.load(std::memory_order_relaxed);
    if (now - last >= FullLookNanoseconds && lastFullLook_.compare_exchange_strong(last, now)) seen_.fetch_add(1);
    const std::uint64_t seen = seen_.load();
    if (armed_.load(std::memory_order_acquire) && seen == looked_.load()) return std::nullopt;
    return seen;
  }

  // A look that started from `point` has finished: the files are as read.
  void Looked(std::uint64_t point) {
    std::uint64_t looked = looked_.load();
    while (point > looked && !looked_.compare_exchange_weak(looked, point)) {
    }
  }

 private:
  static constexpr std::uint32_t WatchedEvents = IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                                 IN_DELETE_SELF | IN_MODIFY | IN_MOVE_SELF | IN_MOVED_FROM |
                                                 IN_MOVED_TO;

  // Empties the queue of reports; the change is counted first (see above).
  void Drain() {
    std::lock_guard<std::mutex> hold(mutex_);
    seen_.fetch_add(1);
    const int fd = fd_.load(std::memory_order_relaxed);
    if (fd < 0) return;
    alignas(struct inotify_event) char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  }

  static std::int64_t Now() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  }
  void Close() {
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

  std::mutex mutex_;  // opening, arming, draining and closing the watch
  std::atomic<int> fd_{-1};
  std::atomic<bool> armed_{false};
  // Changes seen (each drain of reports, each forced look) and the last of
  // them that a finished look covered.
  std::atomic<std::uint64_t> seen_{1};
  std::atomic<std::uint64_t> looked_{0};
  std::atomic<std::int64_t> lastFullLook_{0};
};

// A lock on the dictionaries that lets readers in side by side: the
// settings are read on every request by hundreds of threads at once, and
// changed rarely. A waiting writer goes first, so a steady stream of readers
// cannot keep a reload out.
class ReadersWriterLock {
 public:
  ReadersWriterLock() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
  }
  ~ReadersWriterLock() { pthread_rwlock_destroy(&lock_); }
  ReadersWriterLock(const ReadersWriterLock&) = delete;
  ReadersWriterLock& operator=(const ReadersWriterLock&) = delete;
  void LockShared() { pthread_rwlock_rdlock(&lock_); }
  void Lock() { pthread_rwlock_wrlock(&lock_); }
  void Unlock() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

struct ConfigurationFiles {
  // ConfigFilesMutex: held by whoever changes the dictionaries, stamps or
  // flag (recursive, for batches); `dictionaries` is then held exclusively
  // too, and readers hold that one alone, shared.
  RecursiveMutex mutex;
  ReadersWriterLock dictionaries;
  std::array<Slot, ComponentCount> files;
  std::array<Slot, WatchedFiles.size()> watched;
  std::atomic<bool> loaded{false};
  // Counts the readings of the relay's file, so that a batch can tell whether
  // the dictionary it started from is still the one in memory.
  std::uint64_t relayGeneration = 0;
  // Raised at the end of every exclusive hold of the dictionaries, the only
  // way anything in them changes (ConfigFilesChangeCount).
  std::atomic<std::uint64_t> changes{1};
  ChangeWatch watch;

  std::vector<std::string> AllPaths() const {
    std::vector<std::string> paths;
    for (const Slot& f : files) paths.push_back(f.path);
    for (const Slot& w : watched) paths.push_back(w.path);
    return paths;
  }

  ConfigurationFiles() { ResolvePaths(); }
  void ResolvePaths() {
    for (std::size_t i = 0; i < files.size(); ++i) files[i].path = UnixPlatform::RootedPath(ComponentFiles[i].absolutePath);
    for (std::size_t i = 0; i < watched.size(); ++i) watched[i].path = UnixPlatform::RootedPath(WatchedFiles[i]);
  }
};

ConfigurationFiles& Store() {
  // Never destroyed: settings may be read by other static destructors.
  static ConfigurationFiles* store = new ConfigurationFiles;
  return *store;
}

// Critical lines about the files, held until this thread lets go of the
// store. Logging may read settings (the log writers' own), and another
// thread may hold the logging side's locks while it waits for the store, so
// nothing is logged while the store is held.
struct PendingWarnings {
  std::mutex mutex;
  std::vector<std::string> lines;  // guarded by mutex
  // Whether lines may be waiting: every release of the store looks at it,
  // and takes the mutex only when it is set.
  std::atomic<bool> waiting{false};
};

PendingWarnings& Warnings() {
  static PendingWarnings* warnings = new PendingWarnings;
  return *warnings;
}

// How many holds of the store this thread has (the mutex is recursive), and
// how many shared holds of its dictionaries.
thread_local int storeHolds = 0;
thread_local int readHolds = 0;

void LogPendingWarnings() {
  PendingWarnings& warnings = Warnings();
  if (!warnings.waiting.load(std::memory_order_acquire)) return;
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> hold(warnings.mutex);
    lines.swap(warnings.lines);
    warnings.waiting.store(false, std::memory_order_relaxed);
  }
  for (const std::string& line : lines) {
    if (IsLogCategoryEnabled(MakeRef("critical"))) LogMessage(MakeRef("critical")) << MakeRef(line);
  }
}

void HoldStore(ConfigurationFiles& s) {
  s.mutex.Lock();
  if (storeHolds++ == 0) s.dictionaries.Lock();
}

void ReleaseStore(ConfigurationFiles& s) {
  if (--storeHolds == 0) {
    // Raised before readers get in again: whoever reads the new count reads
    // the new settings too; a reader of the old count may already see them,
    // which costs it no more than one needless rebuild.
    s.changes.fetch_add(1, std::memory_order_release);
    s.dictionaries.Unlock();
  }
  s.mutex.Unlock();
  if (storeHolds != 0) return;
  LogPendingWarnings();
}

class StoreLock {
 public:
  explicit StoreLock(ConfigurationFiles& s) : s_(s) { HoldStore(s_); }
  ~StoreLock() { ReleaseStore(s_); }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  ConfigurationFiles& s_;
};

// Reads the dictionaries: shared with other readers, or nothing more when
// this thread holds the store already.
class ReadLock {
 public:
  explicit ReadLock(ConfigurationFiles& s) : s_(s) {
    if (storeHolds == 0 && readHolds++ == 0) s_.dictionaries.LockShared();
  }
  ~ReadLock() {
    if (storeHolds != 0 || --readHolds != 0) return;
    s_.dictionaries.Unlock();
    LogPendingWarnings();
  }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  ConfigurationFiles& s_;
};

void Warn(std::string line) {
  std::lock_guard<std::mutex> hold(Warnings().mutex);
  Warnings().lines.push_back(std::move(line));
  Warnings().waiting.store(true, std::memory_order_release);
}

bool AnyConfigFileChanged(ConfigurationFiles& s) {
  // Visit order: client, relay, plug-in portal, server, web reports, web UI,
  // the two watched files, quillon.
  static constexpr Component order[] = {Client, Relay, PlugInPortal, Server, WebReports, WebUI};
  for (Component c : order) {
    if (FileStamp(s.files[c].path) != s.files[c].stamp.load(std::memory_order_acquire)) return true;
  }
  for (Slot& w : s.watched) {
    if (FileStamp(w.path) != w.stamp.load(std::memory_order_acquire)) return true;
  }
  return FileStamp(s.files[Quillon].path) != s.files[Quillon].stamp.load(std::memory_order_acquire);
}

// Copies the default file to the relay's path without ever leaving a partial
// file there: the bytes go to a private temporary file first, which is then
// linked into place (refused when something appeared at the path meanwhile).
bool CreateFromDefault(const std::string& defaultPath, const std::string& path) {
  const int in = ::open(defaultPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::string temp = path + ".XXXXXX";
  const int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = ::fchmod(out, 0644) == 0;
  char buffer[16384];
  while (ok) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += w;
    }
  }
  ok = ok && ::fsync(out) == 0;
  ok = (::close(out) == 0) && ok;
  ::close(in);
  ok = ok && ::link(temp.c_str(), path.c_str()) == 0;
  ::unlink(temp.c_str());
  return ok;
}

// Reads one component's file into its slot when it changed. False only when
// the relay's file is missing.
bool LoadConfigFile(ConfigurationFiles& s, Component c) {
  Slot& slot = s.files[c];
  const bool isRelay = c == Relay;
  struct stat st;
  std::uint64_t stamp = FileStamp(slot.path, &st);

  if (isRelay && stamp == 0) {
    const std::string defaultPath = slot.path + ".default";
    if (FileStamp(defaultPath) == 0) {
      std::fprintf(stderr, "No default config file found: %s\n", defaultPath.c_str());
    } else if (!CreateFromDefault(defaultPath, slot.path)) {
      std::fprintf(stderr, "Error copying default config file\n");
    }
    stamp = FileStamp(slot.path, &st);
  }

  if (stamp == 0) {
    const int error = errno;
    slot.dict.reset();
    slot.stamp.store(0, std::memory_order_release);
    if (isRelay) {
      ++s.relayGeneration;
      std::fprintf(stderr, "Could not find config file '%s': %s\n", slot.path.c_str(), std::strerror(error));
      return false;
    }
    return true;
  }

  if (stamp != slot.stamp.load(std::memory_order_relaxed)) {
    const std::string distrust = isRelay ? std::string() : ComponentFileDistrust(st);
    if (!distrust.empty()) {
      // Logged once per version of the file: the stamp below keeps this
      // branch from running again until the file changes.
      Warn("Ignoring config file '" + slot.path + "': " + distrust);
      slot.dict.reset();
    } else {
      // Absent when the file cannot be opened; it is not tried again until
      // it changes.
      slot.dict = LoadIniFile(slot.path);
    }
    slot.stamp.store(stamp, std::memory_order_release);
    if (isRelay) ++s.relayGeneration;
  }

  // The other components read the relay's file too, so it is kept readable
  // by all. A failure here does not stop the read that triggered it.
  if (isRelay && (st.st_mode & 0444) != 0444 && ::chmod(slot.path.c_str(), (st.st_mode & 07777) | 0444) != 0) {
    std::fprintf(stderr, "Could not make config file '%s' readable: %s\n", slot.path.c_str(), std::strerror(errno));
  }
  return true;
}

void LoadPass(ConfigurationFiles& s) {
  LoadConfigFile(s, Client);
  if (LoadConfigFile(s, Relay)) {
    LoadConfigFile(s, PlugInPortal);
    if (!s.files[Relay].dict) LoadConfigFile(s, Server);
    LoadConfigFile(s, WebReports);
    LoadConfigFile(s, WebUI);
    LoadConfigFile(s, Quillon);
  }
  for (Slot& w : s.watched) w.stamp.store(FileStamp(w.path), std::memory_order_release);
}

// The bytes a key path keeps in its section name; every other byte is
// written as '%' and two lower-case hexadecimal digits.
constexpr Ascii::CharacterClass SectionNameCharacters =
    Ascii::Union(Ascii::Union(Ascii::CharacterClass::Range('a', 'z'), Ascii::CharacterClass::Range('A', 'Z')),
                 Ascii::Union(Ascii::CharacterClass::Range('0', '9'), Ascii::CharacterClass::Of("_ -[\\]")));

std::string SectionOf(UStringRef<UTF8> keyPath) {
  return std::string(AsStringView(URLEncodeToUString(keyPath, SectionNameCharacters).Ref()));
}

std::string EntryKey(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry) {
  std::string key = SectionOf(keyPath);
  key.push_back(':');
  key.append(AsStringView(entry));
  return key;
}


// The visiting order of lookups.
constexpr Component SearchOrder[] = {Client, Relay, PlugInPortal, Server, WebReports, WebUI, Quillon};

// Looks a key up in search order: the rank of the file that holds it with a
// value, NotFoundRank when none does.
int FindRecordEntry(ConfigurationFiles& s, const std::string& key, const std::string** value) {
  for (Component c : SearchOrder) {
    const IniDictionary* d = s.files[c].dict.get();
    if (d == nullptr) continue;
    if (const std::string* v = d->Get(key)) {
      *value = v;
      return ComponentFiles[c].rank;
    }
  }
  *value = nullptr;
  return NotFoundRank;
}

// A rewrite that did not happen: the caller only sees false, and a full
// disk would otherwise go unnoticed until someone wonders why a setting does
// not stick. One line per failed rewrite.
// Rewrites run with the store held, so the line is logged when this thread
// lets go of it (see Warn).
void LogRewriteFailure(const std::string& path, int errorNumber) noexcept {
  try {
    Warn("Unable to write the configuration file " + path + ": " +
         std::string(AsStringView(SystemErrorText(errorNumber).Ref())));
  } catch (...) {
  }
}

bool WriteAllBytes(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Replaces the relay's file with the dictionary's text: written to the
// sibling ".tmp" file, flushed to disk and renamed over the file, so readers
// see either the old file or the whole new one. A failure leaves the old
// file as it was and is logged.
bool WriteFileAtomically(const IniDictionary* dict, const std::string& path) {
  if (dict == nullptr || path.empty()) return false;
  std::string text;
  try {
    text = FormatIniFile(*dict);
  } catch (const IniEntryNotWritable& refused) {
    // The file keeps what it has rather than losing the entry.
    Warn("Unable to write the configuration file " + path + ": " + std::string(AsStringView(refused.Description())));
    return false;
  }
  const std::string temp = path + ".tmp";
  // A stale temporary file (or anything planted under its name) goes first;
  // O_EXCL then refuses to follow a link that appears in between.
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    LogRewriteFailure(path, errno);
    return false;
  }
  // The first failing step's error number is the reason.
  int failure = 0;
  const auto step = [&failure](bool done) {
    if (!done && failure == 0) failure = errno != 0 ? errno : EIO;
    return done;
  };
  // Not group- or world-writable whatever the process's umask.
  bool ok = step(::fchmod(fd, 0644) == 0);
  ok = ok && step(WriteAllBytes(fd, text));
  ok = ok && step(::fsync(fd) == 0);
  ok = step(::close(fd) == 0) && ok;
  ok = ok && step(::rename(temp.c_str(), path.c_str()) == 0);
  if (!ok) {
    ::unlink(temp.c_str());
    LogRewriteFailure(path, failure);
    return false;
  }
  // Make the rename itself durable.
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

// Sets (or, with no value, clears) an entry in a copy of the relay's
// dictionary and puts the copy in place only when the file took it.
bool ChangeRelayEntry(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry, std::optional<std::string_view> value) {
  if (!IsWritableIniEntryName(AsStringView(entry))) return false;
  ReloadConfigFiles();
  ConfigurationFiles& s = Store();
  StoreLock lock(s);
  Slot& relay = s.files[Relay];
  if (!relay.dict) return false;
  auto changed = std::make_unique<IniDictionary>(*relay.dict);
  changed->Set(SectionOf(keyPath), std::nullopt);
  changed->Set(EntryKey(keyPath, entry), value);
  if (!WriteFileAtomically(changed.get(), relay.path)) return false;
  relay.dict = std::move(changed);
  return true;
}

}  // namespace

// Other components' files are trusted only when nobody but their owner (root
// or this process's user) can change them: the client's file outranks the
// relay's own for every setting. The reason is for the administrator who
// wonders why a setting in the file has no effect.
std::string ComponentFileDistrust(const struct stat& status) {
  if ((status.st_mode & S_IWOTH) != 0) return "it is writable by every user";
  if (status.st_uid == 0 || status.st_uid == ::geteuid()) return std::string();
  return "it is owned by user " + std::to_string(status.st_uid) + ", neither root nor the relay's user";
}

void ReloadConfigFiles() {
  ConfigurationFiles& s = Store();
  const std::optional<std::uint64_t> look = s.watch.LookNeeded();
  if (!look) return;
  // Watched (again: a folder may have come or gone) before the stamps are
  // compared, so a change from now on is reported.
  s.watch.Arm(s.AllPaths());
  const bool changed = AnyConfigFileChanged(s);
  if (changed || !s.loaded.load(std::memory_order_acquire)) {
    StoreLock lock(s);
    s.loaded.store(true, std::memory_order_release);
    LoadPass(s);
  }
  // Until here every other reader looks too (and waits for the load pass),
  // so nobody reads a dictionary older than a change that was reported.
  s.watch.Looked(*look);
}

std::uint64_t ConfigFilesChangeCount() {
  ReloadConfigFiles();
  return Store().changes.load(std::memory_order_acquire);
}

bool ReadSettingRecord(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry, CopiedUString<UTF8>& text,
                       bool* fromClient) {
  ReloadConfigFiles();
  ConfigurationFiles& s = Store();
  ReadLock lock(s);
  text.Clear();
  const bool isValue = Ascii::EqualIgnoringCase(entry, MakeRef("value"));
  const bool isDate = Ascii::EqualIgnoringCase(entry, MakeRef("effective date"));

  if (!isValue && !isDate) {
    const std::string key = EntryKey(keyPath, entry);
    for (Component c : SearchOrder) {
      const IniDictionary* d = s.files[c].dict.get();
      if (d == nullptr) continue;
      if (const std::string* v = d->Get(key)) {
        text.Assign(MakeRef(*v));
        if (fromClient) *fromClient = c == Client;
        return true;
      }
    }
    return false;
  }

  const std::string section = SectionOf(keyPath);
  const std::string* value = nullptr;
  const std::string* date = nullptr;
  const int valueRank = FindRecordEntry(s, section + ":value", &value);
  const int dateRank = FindRecordEntry(s, section + ":effective date", &date);
  const std::string* asked = isValue ? value : date;
  const int askedRank = isValue ? valueRank : dateRank;
  const int otherRank = isValue ? dateRank : valueRank;
  if (askedRank > otherRank) return false;
  if (fromClient) *fromClient = askedRank == 0;
  if (asked == nullptr) return false;
  text.Assign(MakeRef(*asked));
  return true;
}

bool ReadConfigValue(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry, CopiedUString<UTF8>& text, bool* fromClient) {
  return ReadSettingRecord(keyPath, entry, text, fromClient);
}

bool ReadConfigUInt32(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry, std::uint32_t& value) {
  CopiedUString<UTF8> text;
  if (!ReadSettingRecord(keyPath, entry, text)) return false;
  return ParseUnsignedNumeral32(text.Ref(), value) == NumeralValid;
}

bool ReadConfigInt64(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry, std::int64_t& value) {
  CopiedUString<UTF8> text;
  if (!ReadSettingRecord(keyPath, entry, text)) return false;
  return ParseSignedNumeral64(text.Ref(), value) == NumeralValid;
}

bool ReadConfigUInt64(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry, std::uint64_t& value) {
  CopiedUString<UTF8> text;
  if (!ReadSettingRecord(keyPath, entry, text)) return false;
  return ParseUnsignedNumeral64(text.Ref(), value) == NumeralValid;
}

bool WriteConfigValue(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry, UStringRef<UTF8> text) {
  return ChangeRelayEntry(keyPath, entry, AsStringView(text));
}

bool WriteConfigUInt32(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry, std::uint32_t value) {
  const ConstData<10> digits = UnsignedNumeral32(value, 1);
  return WriteConfigValue(keyPath, entry, digits.Text());
}

bool WriteConfigInt64(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry, std::int64_t value) {
  const ConstData<21> digits = SignedNumeral64(value, 1);
  return WriteConfigValue(keyPath, entry, digits.Text());
}

bool WriteConfigUInt64(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry, std::uint64_t value) {
  const ConstData<20> digits = UnsignedNumeral64(value, 1);
  return WriteConfigValue(keyPath, entry, digits.Text());
}

bool RemoveConfigValue(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry) {
  return ChangeRelayEntry(keyPath, entry, std::nullopt);
}

ConfigFilesGuard::ConfigFilesGuard() = default;

ConfigFilesGuard::~ConfigFilesGuard() {
  if (!locked_) return;
  // Abandoned batch: what it changed in memory never reached the file.
  ConfigurationFiles& s = Store();
  if (s.relayGeneration == generation_) s.files[Relay].dict = std::move(before_);
  ReleaseStore(s);
}

void LockConfigFiles(ConfigFilesGuard& guard) {
  ConfigurationFiles& s = Store();
  if (guard.locked_) return;  // one hold per guard
  HoldStore(s);
  guard.locked_ = true;
  guard.generation_ = ~std::uint64_t{0};  // matches no reading until the batch starts
  ReloadConfigFiles();
  const IniDictionary* relay = s.files[Relay].dict.get();
  guard.before_ = relay ? std::make_unique<IniDictionary>(*relay) : nullptr;
  guard.generation_ = s.relayGeneration;
}

bool RemoveConfigValueLocked(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry) {
  ConfigurationFiles& s = Store();
  StoreLock lock(s);  // already held by the caller; recursive
  IniDictionary* relay = s.files[Relay].dict.get();
  if (relay == nullptr) return false;
  relay->Set(SectionOf(keyPath), std::nullopt);
  relay->Set(EntryKey(keyPath, entry), std::nullopt);
  return true;
}

bool WriteRelayConfigAndUnlock(ConfigFilesGuard& guard) {
  ConfigurationFiles& s = Store();
  bool ok = false;
  if (guard.locked_) {
    Slot& relay = s.files[Relay];
    ok = WriteFileAtomically(relay.dict.get(), relay.path);
    if (!ok && s.relayGeneration == guard.generation_) relay.dict = std::move(guard.before_);
    guard.before_.reset();
    guard.locked_ = false;
    ReleaseStore(s);
  }
  return ok;
}

bool NextConfigSection(std::int32_t& position, CopiedUString<UTF8>& name) {
  ReloadConfigFiles();
  ConfigurationFiles& s = Store();
  ReadLock lock(s);
  const Component relayOrServer = s.files[Relay].dict ? Relay : Server;
  const Component visit[] = {Client, relayOrServer, WebReports, PlugInPortal};
  // The position is the running index, over the concatenated entry lists,
  // of the next entry to look at; 0 starts with each file's first section.
  std::int32_t base = 0;
  for (Component c : visit) {
    const IniDictionary* d = s.files[c].dict.get();
    if (d == nullptr) continue;
    if (position < base) position = base;
    const std::int32_t found = d->NextSectionIndex(position - base - 1);
    if (found >= 0) {
      name = URLDecodeToUString(MakeRef(d->KeyAt(found)));
      position = base + found + 1;
      return true;
    }
    base += d->Count();
  }
  if (position < base) position = base;
  return false;
}

bool IsInClientConfigFile(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry) {
  ConfigurationFiles& s = Store();
  ReadLock lock(s);
  const IniDictionary* client = s.files[Client].dict.get();
  return client != nullptr && client->Get(EntryKey(keyPath, entry)) != nullptr;
}

bool ReadRelayConfigValue(UStringRef<UTF8> keyPath, UStringRef<UTF8> entry, CopiedUString<UTF8>& text) {
  ConfigurationFiles& s = Store();
  ReadLock lock(s);
  text.Clear();
  const IniDictionary* relay = s.files[Relay].dict.get();
  if (relay == nullptr) return false;
  const std::string* v = relay->Get(EntryKey(keyPath, entry));
  if (v == nullptr) return false;
  text.Assign(MakeRef(*v));
  return true;
}

CopiedUString<UTF8> ConfigSectionName(UStringRef<UTF8> keyPath) { return CopiedUString<UTF8>(MakeRef(SectionOf(keyPath))); }

void ResetConfigFilesForTesting() {
  ConfigurationFiles& s = Store();
  StoreLock lock(s);
  for (Slot& f : s.files) {
    f.dict.reset();
    f.stamp.store(0);
  }
  for (Slot& w : s.watched) w.stamp.store(0);
  ++s.relayGeneration;
  s.loaded.store(false);
  s.ResolvePaths();
  s.watch.Reset();
}

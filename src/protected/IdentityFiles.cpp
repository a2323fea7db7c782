#include "protected/IdentityFiles.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "crypto/setup/CurrentTime.h"
#include "crypto/setup/RandomNumbers.h"
#include "encoding/TextFiles.h"
#include "formats/xml/XMLTextWriter.h"
#include "formats/xml/XMLTreeParser.h"
#include "foundation/text/Format.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/text/TextReceivers.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileRetry.h"
#include "platform/files/FileSinks.h"
#include "platform/files/FileStats.h"
#include "platform/files/FileWriteLock.h"
#include "platform/threads/Locks.h"
#include "platform/locations/RootedPath.h"
#include "platform/files/WholeFiles.h"
#include "protected/HostIdentitySources.h"

namespace {

constexpr std::int64_t LockTimeoutMicroseconds = 10 * 1000000LL;

FileLocation InFolder(const char* name) { return FileLocation::Child(IdentityFolder(), MakeRef(name)); }

// One lock file and one in-process lock per kind of file: record locks
// belong to the process, so they cannot keep two threads of it apart.
class IdentityLock {
 public:
  IdentityLock(RecursiveLock& threads, const char* lockName) : threads_(threads), file_() {
    const FileLocation lock = InFolder(lockName);
    if (!file_.LockPath(lock, LockTimeoutMicroseconds)) throw IdentityFileLockTimeout(lock);
    file_.SetFileModes();
  }

 private:
  RecursiveLockGuard threads_;
  FileWriteLock file_;
};

RecursiveLock& HostFileThreads() {
  static RecursiveLock* lock = new RecursiveLock;  // used by static destructors' callers too
  return *lock;
}
RecursiveLock& IdentityFileThreads() {
  static RecursiveLock* lock = new RecursiveLock;
  return *lock;
}

void EnsureFolder() {
  // The identity files' times are key material: once they exist the folder
  // becomes 0500; until then nobody but the owner needs to look inside.
  const FileLocation folder = IdentityFolder();
  try {
    ForceDirectoryExistence(folder, 0700);
  } catch (const FileIOError&) {
    // Another thread or component may have made it between the look and the
    // mkdir; only a folder that is still missing is a failure.
    FileStats stats;
    if (FileStats::Query(stats, folder) != 0 || !stats.IsDirectory()) throw;
  }
}

void ModeQuietly(const FileLocation& location, std::uint32_t mode) {
  try {
    if (Exists(location)) SetFileMode(location, mode);
  } catch (...) {
  }
}

// Lines 3 and 5 of an identity file, each at most 65 characters.
constexpr const char* NoticeLines[] = {
    "Identity file of this installation of the Veltro components.",
    "Do not edit, move or delete it: protected settings depend on it.",
};

std::string CommentLine(char fill, const char* text) {
  std::string body(65, fill);
  if (text != nullptr) body.replace(0, std::char_traits<char>::length(text), text);
  return "/* " + body + " */\n";
}

}  // namespace

IdentityFileLockTimeout::IdentityFileLockTimeout(const FileLocation& lock)
    : ExceptionPL(RenderFormatText(MakeRef("Timed out waiting for the lock {path}"), lock.ToText().Ref()).Ref()) {}

HostIdentityFileUnreadable::HostIdentityFileUnreadable(const FileLocation& file, UStringRef<UTF8> reason)
    : ExceptionPL(RenderFormatText(MakeRef("The host identity file {path} cannot be read: {reason}"),
                                   file.ToText().Ref(), reason)
                      .Ref()) {}

FileLocation IdentityFolder() {
  const std::string path = UnixPlatform::RootedPath("/var/opt/VLTCommon");
  return FileLocation(MakeRef(path));
}

FileLocation HostIdentityFileLocation() { return InFolder("VLTHostname.id"); }

std::vector<FileLocation> IdentityFileLocations() {
  return {InFolder("VLTShared.id"), InFolder("VLTLib.id"), InFolder("VLTDeploy.id"), InFolder("VLTComm.id")};
}

void LoadHostIdentity(const FileLocation& location, HostRecordList& list) {
  list.clear();
  if (!Exists(location)) return;
  XMLTreeElementPtr root;
  try {
    const CopiedUString<UTF8> text = ReadTextFile(location, IANANamedTextEncoding("UTF-8"));
    root = ParseXMLTree(ByteRange(text.Begin(), text.End()), nullptr);
  } catch (const DebuggableException& e) {
    throw HostIdentityFileUnreadable(location, e.Description());
  }
  if (root == nullptr || root->Name() != MakeRef("Hostnames")) return;
  for (const XMLTreeElement& host : root->Children()) {
    if (host.Name() != MakeRef("Host")) continue;
    CopiedUString<UTF8> name;
    for (const XMLTreeElement& item : host.Children()) {
      if (item.Name() == MakeRef("Name")) {
        name = item.TextCopy();
      } else if (item.Name() == MakeRef("Component")) {
        AddHostComponent(name.Ref(), item.Text(), list);
      }
    }
  }
}

void SaveHostIdentity(const FileLocation& location, const HostRecordList& list) {
  UStringBuilder<UTF8> document;
  XMLTextWriter writer(document, XMLTextWriter::Indented);
  WriteXMLDeclaration(writer, false);
  writer.StartElement("Hostnames");
  for (const HostRecord& record : list) {
    writer.StartElement("Host");
    writer.StartElement("Name");
    writer.WriteText(record.host.Ref());
    writer.EndElement();
    for (const CopiedUString<UTF8>& component : record.components) {
      writer.StartElement("Component");
      writer.WriteText(component.Ref());
      writer.EndElement();
    }
    writer.EndElement();
  }
  writer.Finish(true);

  // A new file renamed over the old one: a crash or a full disk leaves the
  // old list whole, never a truncated document that no key derivation could
  // read again.
  FileReplacingDataSink sink;
  sink.SetLocations(location, location.Parent());
  sink.Begin();
  SetFileMode(sink.TemporaryLocation(), 0600);
  const CopiedUString<UTF8>& text = document.Text();
  sink.ReceiveRange(text.Begin(), text.End());
  sink.End();
}

void SaveHostIdentityFile(const FileLocation& location, const HostRecordList& list) {
  SaveHostIdentity(location, list);
  ModeQuietly(location, 0600);
}

bool AddHostComponent(UStringRef<UTF8> host, UStringRef<UTF8> component, HostRecordList& list) {
  for (HostRecord& record : list) {
    if (record.host.Ref() != host) continue;
    for (const CopiedUString<UTF8>& c : record.components) {
      if (c.Ref() == component) return false;
    }
    record.components.emplace_back(component);
    return true;
  }
  list.push_back(HostRecord{CopiedUString<UTF8>(host), {CopiedUString<UTF8>(component)}});
  return true;
}

bool RemoveComponentFromOtherHosts(UStringRef<UTF8> host, UStringRef<UTF8> component, HostRecordList& list) {
  bool removed = false;
  for (auto it = list.begin(); it != list.end();) {
    if (it->host.Ref() == host) {
      ++it;
      continue;
    }
    auto& components = it->components;
    const auto before = components.size();
    components.erase(std::remove_if(components.begin(), components.end(),
                                    [&](const CopiedUString<UTF8>& c) { return c.Ref() == component; }),
                     components.end());
    removed = removed || components.size() != before;
    it = components.empty() ? list.erase(it) : it + 1;
  }
  return removed;
}

void RecordHostComponent(UStringRef<UTF8> host, UStringRef<UTF8> component) {
  EnsureFolder();
  IdentityLock lock(HostFileThreads(), ".HostIDAccess");
  const FileLocation file = HostIdentityFileLocation();
  HostRecordList list;
  LoadHostIdentity(file, list);
  if (AddHostComponent(host, component, list)) SaveHostIdentityFile(file, list);
}

void PruneRelayHostNames() {
  if (!Exists(IdentityFolder())) return;
  IdentityLock lock(HostFileThreads(), ".HostIDAccess");
  const FileLocation file = HostIdentityFileLocation();
  HostRecordList list;
  LoadHostIdentity(file, list);
  const CopiedUString<UTF8> host = GetHostIdentitySource().HostName();
  if (RemoveComponentFromOtherHosts(host.Ref(), RelayComponentName().Ref(), list)) SaveHostIdentityFile(file, list);
}

HostRecordList ListKnownHosts() {
  HostRecordList list;
  if (!Exists(IdentityFolder())) return list;
  IdentityLock lock(HostFileThreads(), ".HostIDAccess");
  LoadHostIdentity(HostIdentityFileLocation(), list);
  return list;
}

CopiedUString<UTF8> IdentityFilesValue() {
  EnsureFolder();
  const std::vector<FileLocation> files = IdentityFileLocations();
  {
    IdentityLock lock(IdentityFileThreads(), ".IDAccess");
    if (!Exists(files.back())) {
      for (const FileLocation& file : files) WriteIdentityFile(file);
      ModeQuietly(IdentityFolder(), 0500);
    }
  }
  std::uint32_t value = 0;
  for (const FileLocation& file : files) value = (value << 8) | ModificationTimeByte(file);
  return CopiedUString<UTF8>(UnsignedNumeral32(value, 1).Text());
}

void WriteIdentityFile(const FileLocation& location) {
  const std::int64_t seconds = CurrentLocalTimePoint() / 1000000;
  const std::uint8_t randomByte = static_cast<std::uint8_t>(RandomUInt32() & 0xFF);
  // An existing file is never replaced: its time is part of every key made on
  // this machine. Creating over it could only fail, so fail at once.
  if (Exists(location)) throw FileFoundError(location, EEXIST);
  CreateFileWithRetry(location, 0600);

  std::string text = CommentLine('*', nullptr);
  text += CommentLine(' ', nullptr);
  text += CommentLine(' ', NoticeLines[0]);
  text += CommentLine(' ', nullptr);
  text += CommentLine(' ', NoticeLines[1]);
  text += CommentLine(' ', nullptr);
  text += CommentLine('*', nullptr);
  text += "ID = ";
  text += std::to_string(RandomUInt32());
  text += "\n";
  WriteWholeFile(ByteRange(std::string_view(text)), location);

  FileStats stats(location);
  const std::int64_t stamped = (seconds & ~static_cast<std::int64_t>(0xFF)) | randomByte;
  FileStats::SetModificationTime(stats, stamped * 1000000);
  RestrictToOwnerRead(location);
}

void RestrictHostIdentityFile() {
  if (!Exists(IdentityFolder())) return;
  IdentityLock lock(HostFileThreads(), ".HostIDAccess");
  ModeQuietly(HostIdentityFileLocation(), 0600);
}

void RestrictIdentityFiles() {
  if (!Exists(IdentityFolder())) return;
  {
    IdentityLock lock(IdentityFileThreads(), ".IDAccess");
    for (const FileLocation& file : IdentityFileLocations()) ModeQuietly(file, 0400);
  }
  ModeQuietly(IdentityFolder(), 0500);
}

void RestrictAllIdentityFiles() {
  RestrictIdentityFiles();
  RestrictHostIdentityFile();
}

#include "forwarding/reports/ReportDecryptionKeys.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>

#include "crypto/setup/BIO.h"
#include "crypto/x509/Certificates.h"
#include "crypto/x509/Keys.h"
#include "foundation/errors/LogSeam.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileLoop.h"
#include "platform/files/FileStats.h"
#include "settings/TypedSettings.h"
#include "settings/WellKnownLocations.h"

DecryptionKeyList CopyDecryptionKeys(const DecryptionKeyList& keys) {
  DecryptionKeyList copies;
  copies.reserve(keys.size());
  for (const DecryptionKey& pair : keys)
    copies.push_back({DuplicateX509(pair.certificate.get()), DuplicatePrivateKey(pair.key.get())});
  return copies;
}

FileLocation GetEncryptionKeysDirectory() {
  const FileLocation fallback = FileLocation::Child(GetServerStoragePath(), MakeRef("Encryption Keys"));
  CopiedUString<UTF8> text;
  ReadSettingString(1, MakeRef("Keystone Server"), MakeRef("PostResults"), MakeRef("Encryption Keys Directory"), text);
  std::string_view path = AsStringView(text.Ref());
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return fallback;
  return FileLocation(MakeRef(path));
}

void LoadDecryptionKeys(DecryptionKeyList& keys, const FileLocation& directory) {
  for (UnixPlatform::FileLoop loop(directory, MakeRef("*.pvk")); loop.HasEntry(); loop.Next()) {
    FileLocation file;
    try {
      const FileStats& entry = loop.GetCurrent();
      file = entry.Location();
      // The file holds a private key without a pass phrase: anyone who can
      // read it can read every report encrypted to it.
      if ((entry.Target().st_mode & 0077) != 0 && IsLogCategoryEnabled("critical")) {
        LogMessage("critical") << "Encryption key file " << file.ToText().Ref()
                               << " can be read by other users than its owner";
      }
      BIOPtr stream = OpenFileBIOForReading(file);
      EVPKeyPtr key = ReadPrivateKey(stream.get(), ByteRange());
      X509Ptr certificate = PEMReadX509(stream.get());
      keys.push_back({std::move(certificate), std::move(key)});
    } catch (...) {
      if (IsLogCategoryEnabled("critical")) {
        LogMessage("critical") << "Could not load encryption key from " << file.ToText().Ref() << ": "
                               << CurrentExceptionMessage().Ref();
      }
    }
  }
}

namespace {

// Microseconds rather than the whole seconds of FileStats, so that a key file
// rewritten within the second of the last load is still seen.
TimePoint ModificationMicroseconds(const FileStats& stats) {
  const struct stat& s = stats.Target();
  return static_cast<TimePoint>(s.st_mtim.tv_sec) * 1000000 + s.st_mtim.tv_nsec / 1000;
}

}  // namespace

TimePoint LatestModificationTime(const FileLocation& directory) {
  FileStats self;
  if (FileStats::Query(self, directory) != 0 || !self.Exists()) throw FileItemError(directory, ENOENT);
  TimePoint latest = ModificationMicroseconds(self);
  for (UnixPlatform::FileLoop loop(directory); loop.HasEntry(); loop.Next()) {
    FileStats entry;
    const FileLocation location = loop.GetCurrent().Location();
    if (FileStats::Query(entry, location) != 0 || !entry.Exists()) throw FileItemError(location, ENOENT);
    latest = std::max(latest, ModificationMicroseconds(entry));
  }
  return latest;
}

KeyDirectoryWatcher::KeyDirectoryWatcher(const FileLocation& directory)
    : directory_(directory), latest_(LatestModificationTime(directory)) {}

bool KeyDirectoryWatcher::HasChanged() { return HasChangedTo(LatestModificationTime(directory_)); }

bool KeyDirectoryWatcher::HasChangedTo(TimePoint latest) {
  if (latest == latest_) return false;
  latest_ = latest;
  return true;
}

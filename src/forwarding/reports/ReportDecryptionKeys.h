#pragma once
// The private keys with which this relay opens encrypted reports. They are
// "*.pvk" files in the encryption keys directory, each a PEM private key
// (no pass phrase) followed by its PEM certificate. The directory is watched
// through its modification times, so keys added, removed or replaced take
// effect at the next report without a restart.
//
//   DecryptionKeyList keys;
//   LoadDecryptionKeys(keys, GetEncryptionKeysDirectory());
//   KeyDirectoryWatcher watcher(GetEncryptionKeysDirectory());
//   if (watcher.HasChanged()) { keys.clear(); LoadDecryptionKeys(keys, ...); }
//
// Caveat: a change that leaves the largest modification time of the
// directory and its entries as it was is not seen.
#include <utility>
#include <vector>

#include "crypto/setup/CryptoOwners.h"
#include "encoding/DateTime.h"
#include "platform/locations/FileLocation.h"

// One key file's certificate and private key, both owned.
struct DecryptionKey {
  X509Ptr certificate;
  EVPKeyPtr key;
};
using DecryptionKeyList = std::vector<DecryptionKey>;

// Owned copies of every pair (the crypto library's duplicates).
DecryptionKeyList CopyDecryptionKeys(const DecryptionKeyList& keys);

// The "Encryption Keys Directory" setting of ("Keystone Server",
// "PostResults"), scope 1, without a trailing '/'; by default the server
// storage path joined with "Encryption Keys". The default is computed
// first, so an empty StoragePath raises MissingRegistrySetting even when the
// setting is given.
FileLocation GetEncryptionKeysDirectory();

// Appends the pair of every loadable "*.pvk" file of the directory, in name
// order. A file that cannot be read is skipped with the critical line
// "Could not load encryption key from <file>: <message>".
void LoadDecryptionKeys(DecryptionKeyList& keys, const FileLocation& directory);

// The largest modification time among the directory and its direct entries.
// FileItemError when the directory, or an entry during the walk, is gone.
TimePoint LatestModificationTime(const FileLocation& directory);

class KeyDirectoryWatcher {
 public:
  explicit KeyDirectoryWatcher(const FileLocation& directory);

  // True, keeping the new time, when the latest modification time moved.
  bool HasChanged();
  // The same with a time the caller took itself (LatestModificationTime of
  // Directory), so that the walk can run outside the caller's lock.
  bool HasChangedTo(TimePoint latest);
  const FileLocation& Directory() const { return directory_; }

 private:
  FileLocation directory_;
  TimePoint latest_;
};

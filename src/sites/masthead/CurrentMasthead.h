#pragma once
// The deployment's action-site masthead as the running relay sees it: loaded
// from the file the environment names, reloaded when that file's
// modification time moves, and the source of the TLS cipher list and the
// allowed digest lists.
//
//   CurrentMasthead::Instance().Refresh();          // one stat when unchanged
//   auto url = CurrentMasthead::Instance().GetSiteURL();
//
// The getters never reload; a reader that needs the latest file refreshes
// first. Lock order: parameters lock, then masthead lock.
//
// A new file is read once, verified aside and put in force only when it is
// accepted: until then, and after a refusal, every getter answers from the
// last masthead that was accepted. A refused file is remembered by device,
// inode, size and time, so it is neither read nor verified again until the
// file changes.
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>

#include <string>
#include <string_view>

#include "crypto/digests/AllowedHashAlgorithms.h"
#include "foundation/text/UString.h"
#include "platform/threads/Locks.h"
#include "sites/masthead/Masthead.h"
#include "sites/masthead/MastheadParameters.h"

class CurrentMasthead {
 public:
  static CurrentMasthead& Instance();

  // Reloads, verifies and re-registers the masthead when its file's
  // modification time differs from the last successful load. FileItemError
  // when nothing is at the masthead location; UnknownMastheadLocation when
  // the environment names none; file errors of the read (the next call then
  // tries again); the load's exceptions when the file is refused, again on
  // every call while that same file stays, without reading it again. The
  // masthead in force stays as it was on every failure.
  void Refresh();
  // A deep copy, made under the masthead lock.
  Masthead GetMasthead();
  // Refreshes, then the parameters derived from the masthead, rebuilt only
  // when the masthead was reloaded since. A missing file, or a refused one
  // while an accepted masthead is in force, leaves the last parameters.
  MastheadParameters GetParameters();
  CopiedUString<UTF8> GetSiteURL();
  std::uint32_t GetSerialNumber();
  bool RequiresTLS13();
  bool UsesCustomCA();
  // The masthead's "x-vlt-tls-ciphers" text (empty when absent).
  std::string GetTLSCipherText();
  // The masthead's download and signature digest lists, usable names only.
  void GetHashAlgorithms(HashAlgorithmList& download, HashAlgorithmList& signature);

  CurrentMasthead(const CurrentMasthead&) = delete;
  CurrentMasthead& operator=(const CurrentMasthead&) = delete;

 private:
  CurrentMasthead();

  static constexpr std::int64_t kNeverLoaded = std::numeric_limits<std::int64_t>::min();

  // What tells one masthead file from another at the same path.
  struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    bool operator==(const FileIdentity&) const = default;
  };

  // Refresh; `refused` tells whether what leaves is a refusal of the file.
  void Refresh(bool& refused);
  // A masthead loaded from the bytes, with verified chains; a refusal is
  // remembered against the file, and `refused` set, before it leaves.
  std::unique_ptr<Masthead> Verify(const MastheadFileContent& file, const FileIdentity& identity, bool& refused);

  RecursiveLock parametersLock_;
  MastheadParameters parameters_;  // parametersLock_; defaults until first derived
  std::int64_t parametersTime_ = kNeverLoaded;   // parametersLock_
  // Written under masthead lock, read without one by the unchanged-file test.
  std::atomic<std::int64_t> mastheadTime_{kNeverLoaded};
  RecursiveLock mastheadLock_;
  std::unique_ptr<Masthead> masthead_;           // mastheadLock_; never null, empty until the first load
  std::optional<FileIdentity> refusedFile_;      // mastheadLock_
  std::exception_ptr refusal_;                   // mastheadLock_; what refusedFile_ was refused with
};

// Bring the process-wide TLS cipher list in line with the masthead's; an
// absent cipher header (or an unreadable masthead) means the default list.
// Logs "TLS Cipher List: ..." when the list changes.
void UpdateTLSCipherListFromMasthead(CurrentMasthead& current);
// Bring the allowed digest lists in line with the masthead's; an unreadable
// masthead means the default lists. Logs both lists when they change.
void UpdateAllowedHashAlgorithmsFromMasthead(CurrentMasthead& current);
// Critical line "TLS Cipher List: " and the list in force.
void LogTLSCipherList();
// Two byte ranges with the same length and bytes; both empty are equal.
bool ConstDataEquals(std::string_view a, std::string_view b);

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
#include <atomic>
#include <cstdint>
#include <limits>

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
  // the environment names none; the load's exceptions when it is refused
  // (the next call then tries again).
  void Refresh();
  // A deep copy, made under the masthead lock.
  Masthead GetMasthead();
  // Refreshes (a missing file is ignored), then the parameters derived from
  // the masthead, rebuilt only when the masthead was reloaded since.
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

  RecursiveLock parametersLock_;
  MastheadParameters parameters_;  // parametersLock_; defaults until first derived
  std::int64_t parametersTime_ = kNeverLoaded;   // parametersLock_
  // Written under masthead lock, read without one by the unchanged-file test.
  std::atomic<std::int64_t> mastheadTime_{kNeverLoaded};
  RecursiveLock mastheadLock_;
  Masthead masthead_;                            // mastheadLock_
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

#include "sites/masthead/CurrentMasthead.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "crypto/setup/CryptoConstants.h"
#include "crypto/setup/CryptoSetup.h"
#include "crypto/setup/FIPSConfiguration.h"
#include "crypto/setup/FIPSModeChoice.h"
#include "sites/masthead/MastheadLocation.h"
#include "foundation/errors/LogSeam.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileStats.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/locations/WellKnownLocations.h"
#include "sites/masthead/MastheadRegistry.h"

namespace {

void LogCritical(std::string_view text) {
  if (IsLogCategoryEnabled("critical")) LogMessage("critical") << MakeRef(text);
}

void LogCriticalWithMessage(std::string_view prefix) {
  if (!IsLogCategoryEnabled("critical")) return;
  LogMessage("critical") << MakeRef(prefix) << CurrentExceptionMessage().Ref();
}

MastheadParameters DefaultParameters() {
  MastheadHeaders headers;
  return MastheadParameters(headers);
}

// Only names that give a digest can be compared or stored; the others are
// skipped here as the allowed lists would skip them.
HashAlgorithmList UsableList(const std::vector<std::string>& names) {
  HashAlgorithmList list;
  for (const std::string& name : names) {
    if (IsUsableHashAlgorithmName(MakeRef(name))) list.Append(MakeRef(name));
  }
  return list;
}

// The modification time of the masthead file to the microsecond, by the path
// the location variable names; false when the variable is unset or the file
// cannot be stat'ed (the caller then takes the full path, which reports it).
// The path text is converted once per thread and kept while the variable
// keeps its value: every request asks, and the conversion allocates.
bool QuickMastheadTime(std::int64_t& modified) {
  const char* variable = std::getenv("VLTClientActionMastheadPath");
  if (variable == nullptr || *variable == '\0') return false;
  thread_local std::string seen;
  thread_local std::string path;
  if (seen != variable) {
    try {
      const auto converted = GetActionMastheadPath().ToPathString();
      path.assign(converted.CStr(), converted.Length());
      seen = variable;
    } catch (...) {
      seen.clear();
      return false;
    }
  }
  // Follows a link as the full query's target does.
  struct stat target;
  if (::stat(path.c_str(), &target) != 0) return false;
  modified = static_cast<std::int64_t>(target.st_mtim.tv_sec) * 1000000 + target.st_mtim.tv_nsec / 1000;
  return true;
}

// One restart line per process, however often the demand flips.
std::atomic<bool> restartRequestLogged{false};

}  // namespace

CurrentMasthead::CurrentMasthead() : parameters_(DefaultParameters()), masthead_(std::make_unique<Masthead>()) {}

CurrentMasthead& CurrentMasthead::Instance() {
  static CurrentMasthead instance;
  return instance;
}

void CurrentMasthead::Refresh() {
  bool refused = false;
  Refresh(refused);
}

std::unique_ptr<Masthead> CurrentMasthead::Verify(const MastheadFileContent& file, const FileIdentity& identity,
                                                  bool& refused) {
  auto candidate = std::make_unique<Masthead>();
  try {
    candidate->LoadFromData(file.bytes, ActionSiteMastheads);
  } catch (const std::bad_alloc&) {
    // Says nothing of the file: the next call tries it again.
    throw;
  } catch (...) {
    refused = true;
    refusedFile_ = identity;
    refusal_ = std::current_exception();
    throw;
  }
  return candidate;
}

void CurrentMasthead::Refresh(bool& refused) {
  refused = false;
  // The usual path: one stat and one comparison, no lock, no allocation.
  if (std::int64_t quick = 0;
      QuickMastheadTime(quick) && quick == mastheadTime_.load(std::memory_order_acquire)) {
    return;
  }
  const FileLocation location = GetActionMastheadPath();
  FileStats stats;
  FileStats::Query(stats, location);
  if (!stats.Exists()) throw FileItemError(location, 0);
  // To the microsecond: a file replaced within the second of the last load
  // (a gather right after a reload) must still be seen as changed.
  const std::int64_t modified = static_cast<std::int64_t>(stats.Target().st_mtim.tv_sec) * 1000000 +
                                stats.Target().st_mtim.tv_nsec / 1000;
  if (modified == mastheadTime_.load(std::memory_order_acquire)) return;

  RecursiveLockGuard guard(mastheadLock_);
  // The file refused last time, still in place: verifying it again would
  // refuse it again, at the cost of a signature check on every request.
  const FileIdentity seen{static_cast<std::uint64_t>(stats.Target().st_dev),
                          static_cast<std::uint64_t>(stats.Target().st_ino),
                          static_cast<std::uint64_t>(stats.Target().st_size), modified};
  if (refusal_ && refusedFile_ == seen) {
    refused = true;
    std::rethrow_exception(refusal_);
  }

  // One read: what is verified is what is put in force. A read that fails is
  // not remembered; the next call tries again.
  const MastheadFileContent file = ReadMastheadFile(location);
  const FileIdentity read{file.device, file.inode, file.bytes.size(), file.modified};
  std::unique_ptr<Masthead> candidate = Verify(file, read, refused);

  const MastheadFIPSHeaders fips = GetMastheadFIPSHeaders(candidate->Headers);
  const std::int32_t source = FipsModeDecision(MastheadRequiresFIPS(fips));
  const bool wanted = source == 0 || source == 2;
  if (wanted != IsFIPSModeEnabled()) {
    const int mode = wanted ? MastheadFIPSLevel(fips) : 0;
    if (IsOpenSSLInitialized()) {
      // The crypto state of a running process is never switched: the new
      // demand takes effect at the next start. The masthead was verified
      // under the state that stays in force, so its chains stand.
      if (mode != GetFIPSMode() && !restartRequestLogged.exchange(true)) {
        LogCritical("FIPS mode and/or configuration changed, restart required.");
      }
    } else {
      MastheadRegistry::Instance().Remove(candidate->Headers.GatherURL.View());
      try {
        LogCritical(mode != 0 ? "FIPS mode enabled by masthead." : "FIPS mode disabled by masthead.");
        const std::optional<FileLocation> install = InstallLocation();
        SetFIPSMode(mode, install ? &*install : nullptr, true);
        LogCritical(IsFIPSModeEnabled() ? "Entered FIPS Mode" : "Left FIPS Mode");
        LogCritical(std::string("Using OpenSSL crypto library ") + GetCryptoLibraryVersion());
      } catch (const VLT_FIPS_mode_set_Failed&) {
        LogCriticalWithMessage(mode != 0 ? "Cryptographic module failed to initialize required FIPS mode:"
                                         : "Cryptographic module failed to initialize:");
        throw;
      } catch (const VLT_FIPS_fipsconfig_exception&) {
        LogCriticalWithMessage("Failed to alter FIPS configuration file: ");
        throw;
      }
      // Verified again under the crypto state now in force: the same bytes,
      // not the file again, which may have changed meanwhile.
      candidate = Verify(file, read, refused);
    }
  }

  masthead_ = std::move(candidate);
  refusedFile_.reset();
  refusal_ = nullptr;
  UpdateAllowedHashAlgorithmsFromMasthead(*this);
  UpdateTLSCipherListFromMasthead(*this);
  MastheadRegistry::Instance().Add(*masthead_);
  // The time of the file that was read, which a stat from now on sees.
  mastheadTime_.store(read.modified, std::memory_order_release);
}

Masthead CurrentMasthead::GetMasthead() {
  RecursiveLockGuard guard(mastheadLock_);
  return Masthead(*masthead_);
}

MastheadParameters CurrentMasthead::GetParameters() {
  RecursiveLockGuard guard(parametersLock_);
  bool refreshed = true;
  bool refused = false;
  try {
    Refresh(refused);
  } catch (const FileItemError&) {
    refreshed = false;
  } catch (...) {
    // A refused file leaves the accepted masthead in force, and with it the
    // parameters derived from it; with none accepted yet there are none.
    if (!refused || mastheadTime_.load(std::memory_order_acquire) == kNeverLoaded) throw;
    refreshed = false;
  }
  const std::int64_t loaded = mastheadTime_.load(std::memory_order_acquire);
  if (refreshed && loaded != parametersTime_) {
    Masthead copy = GetMasthead();
    parameters_ = MastheadParameters(copy.Headers);
    parametersTime_ = loaded;
  }
  return parameters_;
}

CopiedUString<UTF8> CurrentMasthead::GetSiteURL() {
  RecursiveLockGuard guard(mastheadLock_);
  return CopiedUString<UTF8>(MakeRef(masthead_->Headers.GatherURL.View()));
}

std::uint32_t CurrentMasthead::GetSerialNumber() {
  RecursiveLockGuard guard(mastheadLock_);
  return masthead_->Headers.SerialNumber;
}

bool CurrentMasthead::RequiresTLS13() {
  RecursiveLockGuard guard(mastheadLock_);
  return masthead_->Headers.RequireTLS13 != 0;
}

bool CurrentMasthead::UsesCustomCA() {
  RecursiveLockGuard guard(mastheadLock_);
  return masthead_->Headers.UseCustomCA != 0;
}

std::string CurrentMasthead::GetTLSCipherText() {
  RecursiveLockGuard guard(mastheadLock_);
  return masthead_->Headers.TLSCiphers;
}

void CurrentMasthead::GetHashAlgorithms(HashAlgorithmList& download, HashAlgorithmList& signature) {
  RecursiveLockGuard guard(mastheadLock_);
  download = UsableList(masthead_->Headers.GetDownloadHashAlgorithms());
  signature = UsableList(masthead_->Headers.GetSignatureHashAlgorithms());
}

bool ConstDataEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || a == b);
}

void LogTLSCipherList() {
  if (!IsLogCategoryEnabled("critical")) return;
  LogMessage("critical") << MakeRef("TLS Cipher List: ") << GetCipherListText().Ref();
}

void UpdateTLSCipherListFromMasthead(CurrentMasthead& current) {
  std::string wanted;
  try {
    wanted = current.GetTLSCipherText();
  } catch (...) {
    LogCriticalWithMessage("Failed to acquire masthead: ");
    LogCritical("Initializing TLS ciphers to default.");
    wanted.clear();
  }
  const CopiedUString<UTF8> now = GetCipherListText();
  const std::string_view nowText = AsStringView(now);
  if (wanted.empty() && ConstDataEquals(nowText, DefaultTLSCipherList)) return;
  if (ConstDataEquals(nowText, wanted)) return;
  SetCipherListText(MakeRef(wanted.empty() ? std::string_view(DefaultTLSCipherList) : std::string_view(wanted)));
  LogTLSCipherList();
}

void UpdateAllowedHashAlgorithmsFromMasthead(CurrentMasthead& current) {
  HashAlgorithmList download;
  HashAlgorithmList signature;
  try {
    current.GetHashAlgorithms(download, signature);
  } catch (...) {
    LogCriticalWithMessage("Failed to acquire masthead: ");
    LogCritical("Initializing allowable hash algorithms to default.");
    download = AllowedHashAlgorithms::DefaultDownloadAlgorithms();
    signature = AllowedHashAlgorithms::DefaultSignatureAlgorithms();
  }
  ApplyAllowedHashAlgorithms(download, signature);
}

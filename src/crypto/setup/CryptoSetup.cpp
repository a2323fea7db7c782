#include "crypto/setup/CryptoSetup.h"


#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <atomic>
#include <cstring>

#include "crypto/trust/BuiltInCertificates.h"
#include "crypto/setup/FIPSConfiguration.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileStats.h"
#include "platform/threads/Locks.h"

extern char** environ;

namespace {

// The process's crypto set-up. `completed` is also kept in an atomic so that
// the check every crypto call makes needs no lock once the set-up is done;
// while it is not, the check waits for a set-up in progress like any query.
struct CryptoSetupState {
  RecursiveLock lock;
  std::atomic<bool> completed{false};
  int appliedMode = FIPSMode::Off;
  OSSL_PROVIDER* defaultProvider = nullptr;
  OSSL_PROVIDER* baseProvider = nullptr;
  OSSL_PROVIDER* fipsProvider = nullptr;
};

CryptoSetupState& State() {
  static CryptoSetupState state;
  return state;
}

// Made before main, so the lock exists before any start-up step.
[[maybe_unused]] CryptoSetupState& earlyState = State();

// How many EarlyCryptoScope objects the thread holds.
thread_local int earlyScopes = 0;

// Under the state's lock.
void LoadDefaultProvider(CryptoSetupState& state) {
  if (state.defaultProvider != nullptr) return;
  state.defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
  if (state.defaultProvider == nullptr) throw OSSL_PROVIDER_load_Failed();
}

std::string LocationText(const FileLocation& location) {
  const UStringRef<Binary8Bit> bytes = location.PathBytes();
  return std::string(reinterpret_cast<const char*>(bytes.Begin()), reinterpret_cast<const char*>(bytes.End()));
}

}  // namespace

void CheckOpenSSLInitialized() {
  CryptoSetupState& state = State();
  if (state.completed.load(std::memory_order_acquire)) return;
  if (earlyScopes > 0) return;
  RecursiveLockGuard hold(state.lock);
  if (!state.completed.load(std::memory_order_relaxed)) throw OpenSSLNotInitialized();
}

EarlyCryptoScope::EarlyCryptoScope() {
  CryptoSetupState& state = State();
  RecursiveLockGuard hold(state.lock);
  LoadDefaultProvider(state);
  ++earlyScopes;
}

EarlyCryptoScope::~EarlyCryptoScope() { --earlyScopes; }

bool IsOpenSSLInitialized() {
  CryptoSetupState& state = State();
  RecursiveLockGuard hold(state.lock);
  return state.completed.load(std::memory_order_relaxed);
}

bool IsFIPSModeEnabled() {
  RecursiveLockGuard hold(State().lock);
  return EVP_default_properties_is_fips_enabled(nullptr) != 0;
}

int GetFIPSMode() {
  CryptoSetupState& state = State();
  RecursiveLockGuard hold(state.lock);
  return state.appliedMode;
}

const char* GetCryptoLibraryVersion() {
  CheckOpenSSLInitialized();
  return OpenSSL_version(OPENSSL_VERSION);
}

std::string GetModuleDirectory(const char* fallback) {
  static constexpr char Name[] = "VLT_LIBPATH=";
  constexpr std::size_t NameLength = sizeof Name - 1;
  std::string directory = fallback != nullptr ? fallback : "";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, Name, NameLength) == 0) {
      directory = *entry + NameLength;
      break;
    }
  }
  if (directory.empty()) directory = "/opt/VLTClient/bin";
  directory += '/';
  return directory;
}

std::string ModuleDirectoryFor(const FileLocation* location) {
  if (location == nullptr) return GetModuleDirectory("");
  FileStats stats;
  FileStats::Query(stats, *location);
  if (!stats.Exists()) throw InvalidStats(*location, ENOENT);
  const std::string fallback = stats.IsRegularFile() ? LocationText(location->Parent()) : LocationText(*location);
  return GetModuleDirectory(fallback.c_str());
}

OSSL_PROVIDER* LoadFIPSProvider(OSSL_LIB_CTX* context, const FileLocation* location) {
  const std::string directory = ModuleDirectoryFor(location);
  if (OSSL_PROVIDER_set_default_search_path(context, directory.c_str()) != 1) throw VLT_FIPS_mode_set_Failed();
  const std::string configuration = directory + "fipsmodule.cnf";
  if (OSSL_LIB_CTX_load_config(context, configuration.c_str()) != 1) throw Load_Fips_Configuration_Failed();
  OSSL_PROVIDER* provider = OSSL_PROVIDER_load(context, "fips");
  if (provider == nullptr) throw OSSL_PROVIDER_load_Failed();
  return provider;
}

void SetFIPSMode(int mode, const FileLocation* location, bool writeConfiguration) {
  CryptoSetupState& state = State();
  RecursiveLockGuard hold(state.lock);

  const std::string path = ModuleDirectoryFor(location) + "fipsmodule.cnf";
  try {
    UpdateFIPSConfiguration(path, mode, writeConfiguration);
  } catch (const VLT_FIPS_fipsconfig_exception&) {
    // Without FIPS the provider's file does not matter.
    if (mode != FIPSMode::Off) throw;
  }

  // A mode is applied once per process; later calls only keep the file in line.
  if (state.completed.load(std::memory_order_relaxed)) return;

  LoadDefaultProvider(state);
  const bool fips = mode != FIPSMode::Off;
  if (fips) {
    if (state.fipsProvider == nullptr) state.fipsProvider = LoadFIPSProvider(nullptr, location);
    if (state.baseProvider == nullptr) {
      state.baseProvider = OSSL_PROVIDER_load(nullptr, "base");
      if (state.baseProvider == nullptr) {
        OSSL_PROVIDER_unload(state.fipsProvider);
        state.fipsProvider = nullptr;
        throw OSSL_PROVIDER_load_Failed();
      }
    }
  }
  if (EVP_default_properties_enable_fips(nullptr, fips ? 1 : 0) != 1) throw VLT_FIPS_mode_set_Failed();

  ASN1_STRING_set_default_mask_asc("default");
  state.appliedMode = mode;
  // Published last: the check without a lock sees a finished set-up only.
  state.completed.store(true, std::memory_order_release);
  // Parsed now, under the providers just chosen. A certificate that does not
  // parse leaves the set-up done; the next name comparison tries again.
  BuildBuiltInCertificates();
}

void SetFIPSMode(int mode, bool writeConfiguration) { SetFIPSMode(mode, nullptr, writeConfiguration); }

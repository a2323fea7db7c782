#pragma once
// The crypto library's set-up: once per process, before any crypto work, in
// one of four FIPS modes. Every entry point of crypto work calls
// CheckOpenSSLInitialized first, so nothing can run before the set-up.
//
//   SetFIPSMode(FIPSMode::Off, /*writeConfiguration=*/true);   // start-up
//   CheckOpenSSLInitialized();                                  // everywhere else
//
// The mode is applied once; later SetFIPSMode calls only bring the FIPS
// provider's "fipsmodule.cnf" in line with the mode asked for (see
// FIPSConfiguration.h). Providers stay loaded until the process exits.
#include <openssl/types.h>

#include <cstdint>
#include <string>

#include "crypto/setup/OpenSSLError.h"
#include "foundation/errors/Exceptions.h"
#include "platform/locations/FileLocation.h"

namespace FIPSMode {
inline constexpr int Off = 0;
inline constexpr int Compliant1402 = 1;  // "140-2 Compliant Mode"
inline constexpr int Compliant1403 = 2;  // "140-3 Compliant Mode"
inline constexpr int Strict = 3;         // "Strict Mode"
}  // namespace FIPSMode

// Crypto work asked for before the set-up completed.
VLT_DECLARE_EXCEPTION(OpenSSLNotInitialized, DebuggableException);
// The provider search path could not be set, or the library refused to switch
// its default properties.
VLT_DECLARE_EXCEPTION(VLT_FIPS_mode_set_Failed, OpenSSLError);
// "fipsmodule.cnf" could not be loaded into the library context.
VLT_DECLARE_EXCEPTION(Load_Fips_Configuration_Failed, OpenSSLError);
// The "fips", "default" or "base" provider could not be loaded.
VLT_DECLARE_EXCEPTION(OSSL_PROVIDER_load_Failed, OpenSSLError);

// OpenSSLNotInitialized until a set-up has completed. No lock and no
// allocation once it has.
void CheckOpenSSLInitialized();
bool IsOpenSSLInitialized();
// Whether the library's default context fetches with the FIPS property.
bool IsFIPSModeEnabled();
// The mode the completed set-up applied; 0 before.
int GetFIPSMode();
// The library's version text ("OpenSSL 3.0.x ..."); OpenSSLNotInitialized
// before the set-up.
const char* GetCryptoLibraryVersion();

// The directory of the provider modules and of "fipsmodule.cnf", ending in
// "/": the value of the first "VLT_LIBPATH=" entry of the environment, else
// the fallback; an empty one gives "/opt/VLTClient/bin". One "/" is always
// appended, also to a text that ends in one.
std::string GetModuleDirectory(const char* fallback);
// GetModuleDirectory of the directory a location stands for: none gives the
// empty fallback; a regular file (also through a link) its parent directory;
// anything else the location itself. InvalidStats when nothing is there.
std::string ModuleDirectoryFor(const FileLocation* location);

// Points the context's provider search at the module directory, loads its
// "fipsmodule.cnf" and the "fips" provider into it. Null context is the
// library's default one. Takes no lock: SetFIPSMode calls it under its own.
OSSL_PROVIDER* LoadFIPSProvider(OSSL_LIB_CTX* context, const FileLocation* location);

// Brings "fipsmodule.cnf" in line with the mode (written only when
// writeConfiguration is set; a missing file is ignored in mode 0 and throws
// VLT_FIPS_fipsconfig_exception otherwise), then, on the first successful
// call of the process only, loads the providers and switches the library's
// default properties for the mode. A failed first call may be repeated.
void SetFIPSMode(int mode, const FileLocation* location, bool writeConfiguration);
void SetFIPSMode(int mode, bool writeConfiguration);

// Start-up must check one signature before the set-up: the action
// masthead's, whose headers choose the FIPS mode the set-up then applies, so
// a forged file cannot choose it. While a scope lives, the thread that made
// it may do crypto work with the library's default provider (loaded here and
// kept: the set-up loads it first in every mode anyway); every other thread
// is still refused until the set-up completes. The set-up may follow in any
// mode: what is fetched after it follows the mode it applies. After the
// set-up a scope changes nothing.
//
//   {
//     const EarlyCryptoScope early;       // OSSL_PROVIDER_load_Failed
//     masthead.LoadFromFile(location, ActionSiteMastheads);
//   }
//   SetFIPSMode(mode, true);
class EarlyCryptoScope {
 public:
  EarlyCryptoScope();
  ~EarlyCryptoScope();
  EarlyCryptoScope(const EarlyCryptoScope&) = delete;
  EarlyCryptoScope& operator=(const EarlyCryptoScope&) = delete;
};

#include "relay/StartupSteps.h"

#include <curl/curl.h>
#include <langinfo.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/utsname.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "crypto/MastheadLocation.h"
#include "encoding/TextEncodings.h"
#include "foundation/Format.h"
#include "foundation/LogSeam.h"
#include "http/server/HTTPHeaderMap.h"
#include "http/tls/HTTPServerSettingsReader.h"
#include "logging/LogFile.h"
#include "platform/FileErrors.h"
#include "platform/FileOperations.h"
#include "platform/TemporaryLocations.h"
#include "platform/WellKnownLocations.h"
#include "relay/ServiceLock.h"
#include "settings/TypedSettings.h"
#include "settings/WellKnownLocations.h"

#ifndef VLT_BUILD_PLATFORM
#define VLT_BUILD_PLATFORM "Linux"
#endif

const char* const RelayVersion = "11.0.7.61";
const char* const RelayBuildPlatform = VLT_BUILD_PLATFORM;

namespace {

void LogCritical(UStringRef<UTF8> text) {
  if (IsLogCategoryEnabled("critical")) LogMessage("critical") << text;
}
void LogCritical(const char* text) { LogCritical(MakeRef(text)); }

CopiedUString<UTF8> Concatenate(std::initializer_list<UStringRef<UTF8>> parts) {
  CopiedUString<UTF8> text;
  for (const UStringRef<UTF8>& part : parts) text.AppendText(part);
  return text;
}

}  // namespace

StartupStepNotBuilt::StartupStepNotBuilt(const char* step)
    : ExceptionPL(Concatenate({MakeRef("Start-up step not built yet: "), MakeRef(step)}).Ref()) {}

void LogStepSkipped(const char* step) {
  LogCritical(Concatenate({MakeRef("Start-up step not built yet, skipped: "), MakeRef(step)}).Ref());
}

CopiedUString<UTF8> RunningPlatformText() {
  struct utsname names{};
  if (::uname(&names) != 0) return CopiedUString<UTF8>(MakeRef("Unknown"));
  try {
    return RenderFormatText(MakeRef("sysname:{name} release:{rel} arch:{mach}"), MakeRef(names.sysname),
                            MakeRef(names.release), MakeRef(names.machine));
  } catch (...) {
    return CopiedUString<UTF8>(MakeRef("Unknown"));
  }
}

CopiedUString<UTF8> BannerLine(UStringRef<UTF8> runningPlatform) {
  return Concatenate({MakeRef("Veltro Relay version "), MakeRef(RelayVersion), MakeRef(" built for "),
                      MakeRef(RelayBuildPlatform), MakeRef(" running on "), runningPlatform});
}

std::string LimitText(std::uint64_t limit) { return std::to_string(static_cast<std::uint32_t>(limit)); }

void ReadHTTPServerConfiguration(HTTPServerConfiguration& configuration) {
  SetHTTPServerConfigurationDefaults(configuration);
  HTTPServerSettingsReader(MakeRef("VLTRelay")).Load(configuration);
}

void ApplyHeaderSizeLimit() {
  // Computed in 32 bits, as the limit is held: the setting is in KiB.
  const std::uint32_t kilobytes = ConfigurationNumber(2, "VLTRelay", "HTTPServer", "HeadersSizeLimit", 800).Value();
  SetHTTPHeaderSizeLimit(kilobytes * 1024U);
}

void ConfigureLogFile(LogFileStatusUpdater& logFile, const HTTPServerConfiguration& configuration) {
  // A name that is not text goes on as the bytes the system gave.
  const UStringRef<Binary8Bit> bytes = configuration.LogFilePath.PathBytes();
  logFile.SetPath(UStringRef<UTF8>(reinterpret_cast<const CodeUnit<UTF8>*>(bytes.Begin()),
                                   reinterpret_cast<const CodeUnit<UTF8>*>(bytes.End())));
  logFile.SetSizeLimit(configuration.LogFileSizeLimit);
  logFile.SetRotationLimit(static_cast<std::int32_t>(configuration.LogFileRotationLimit));
}

void LogStartupBanner() {
  const CopiedUString<UTF8> platform = RunningPlatformText();
  LogCritical(BannerLine(platform.Ref()).Ref());
}

void InitializeLocaleAndTextEncodings() {
  std::setlocale(LC_ALL, "");
  // A daemon often starts without LANG or LC_CTYPE, which leaves the "C"
  // locale and its 7-bit character set: every file name or message byte
  // above 0x7F would then fail to convert. Without a choice in the
  // environment, the character types follow UTF-8.
  const auto unset = [](const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || *value == '\0';
  };
  if (unset("LC_ALL") && unset("LC_CTYPE") && unset("LANG")) std::setlocale(LC_CTYPE, "C.UTF-8");

  // The deployment's character set: the masthead may name it; else the
  // client settings; else UTF-8.
  LogStepSkipped("reading the character set named by the action masthead (mastheads and site files)");
  CopiedUString<UTF8> name;
  ReadSettingString(2, MakeRef("VLTClient"), MakeRef("DeploymentEncoding"), MakeRef("IANAName"), name);
  ReadSettingString(2, MakeRef("VLTClient"), MakeRef("QdtEncoding"), MakeRef("IANAName"), name);
  if (name.IsEmpty()) name = CopiedUString<UTF8>(MakeRef("UTF-8"));
  InitializeTextEncodings(std::string(AsStringView(name.Ref())), false);
  if (IsLogCategoryEnabled("debug")) LogMessage("debug") << "QDT character set is " << GetQdtEncodingName();
}

bool TakeStorageLocationAndServiceLock() {
  SetStorageLocation(GetServerStoragePath());
  try {
    // Held until the process exits.
    static const ServiceRunningLockHandle held = AcquireServiceRunningLock();
    (void)held;
  } catch (const ServiceAlreadyRunning&) {
    LogCritical("Another instance of VLTRelay is already running! Exiting.");
    return false;
  }
  return true;
}

void RemoveTemporaryLeftovers() { RemoveLeftoverTemporaryFiles(GetTemporaryDirectory()); }

void CreateTrustedCertificatesFolder(const FileLocation& folder) {
  try {
    // Trust anchors are read from here: only the service account may add any.
    ForceDirectoryExistence(folder, 0755);
  } catch (...) {
    LogCritical(Concatenate({MakeRef("Error in creating appCaCert path: "), folder.ToText().Ref()}).Ref());
  }
}

void LogResourceLimits() {
  struct rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && IsLogCategoryEnabled("critical")) {
    LogMessage("critical") << "Soft Limit for Max Open Files: " << LimitText(limit.rlim_cur) << ".";
  }
  if (::getrlimit(RLIMIT_STACK, &limit) == 0 && IsLogCategoryEnabled("debug")) {
    LogMessage("debug") << "Stack Limit: " << LimitText(limit.rlim_cur) << ".";
  }
}

void LogTransferLibraryVersion() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (IsLogCategoryEnabled("critical")) {
    LogMessage("critical") << "Using cURL library - " << (info != nullptr ? info->version : "unknown");
  }
}

bool SetUpCryptoLibrary() {
  try {
    const FileLocation masthead = GetActionMastheadPath();
    const int mode = SelectAndApplyFIPSMode(masthead);
    LogCritical(EVP_default_properties_is_fips_enabled(nullptr) ? "OpenSSL Initialized (FIPS Mode)"
                                                                : "OpenSSL Initialized (Non-FIPS Mode)");
    switch (mode) {
      case 1:
        LogCritical("FIPS mode: 140-2 Compliant Mode selected.");
        break;
      case 2:
        LogCritical("FIPS mode: 140-3 Compliant Mode selected.");
        break;
      case 3:
        LogCritical("FIPS mode: Strict Mode selected.");
        break;
      default:
        break;
    }
    if (IsLogCategoryEnabled("critical")) {
      LogMessage("critical") << "Using OpenSSL crypto library " << OpenSSL_version(OPENSSL_VERSION);
    }
    return true;
  } catch (const UnknownMastheadLocation&) {
    LogCritical("Unable to determine location of action masthead. Exiting.");
  } catch (const FileNotFoundError& e) {
    LogCritical(
        Concatenate({MakeRef("Unable to initialize OpenSSL. "), e.Description(), MakeRef(". Exiting.")}).Ref());
  } catch (...) {
    LogCritical(CurrentExceptionMessage().Ref());
    LogCritical("Failed OpenSSL initialization! Exiting.");
  }
  return false;
}

bool CheckSQLiteThreadSafety() {
  if (sqlite3_threadsafe() != 0) return true;
  LogCritical("SQLite threadsafe is disabled. Exiting.");
  return false;
}

void CreateConnectivityTestFile(const FileLocation& documentRoot) {
  ForceDirectoryExistenceUnchecked(documentRoot);
  const FileLocation file = FileLocation::Child(documentRoot, MakeRef("ConnectivityTest"));
  try {
    // Served to anyone; written by no one but the relay.
    CreateFile(file, 0644);
  } catch (const FileFoundError&) {
    // Already there.
  }
}

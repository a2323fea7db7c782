#include "relay/startup/StartupSteps.h"

#include <curl/curl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "crypto/setup/CryptoSetup.h"
#include "crypto/setup/FIPSConfiguration.h"
#include "crypto/setup/FIPSModeChoice.h"
#include "crypto/trust/SignatureErrors.h"
#include "sites/masthead/MastheadLocation.h"
#include "encoding/TextEncodings.h"
#include "foundation/text/Format.h"
#include "foundation/errors/LogSeam.h"
#include "http/server/HTTPHeaderMap.h"
#include "http/tunnel/Tube.h"
#include "http/tls/HTTPServerSettingsReader.h"
#include "logging/LogFile.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileStats.h"
#include "platform/locations/TemporaryLocations.h"
#include "platform/locations/WellKnownLocations.h"
#include "platform/net/OpenFileLimit.h"
#include "relay/ServiceLock.h"
#include "settings/DeploymentEncoding.h"
#include "settings/TypedSettings.h"
#include "settings/WellKnownLocations.h"
#include "protected/ProtectedSettings.h"
#include "sites/masthead/Masthead.h"

#ifndef VLT_BUILD_PLATFORM
#define VLT_BUILD_PLATFORM "Linux"
#endif

const char* const RelayVersion = "11.0.7.61";
const char* const RelayBuildPlatform = VLT_BUILD_PLATFORM;

namespace {

void StartupLogCritical(UStringRef<UTF8> text) {
  if (IsLogCategoryEnabled("critical")) LogMessage("critical") << text;
}
void StartupLogCritical(const char* text) { StartupLogCritical(MakeRef(text)); }

CopiedUString<UTF8> Concatenate(std::initializer_list<UStringRef<UTF8>> parts) {
  CopiedUString<UTF8> text;
  for (const UStringRef<UTF8>& part : parts) text.AppendText(part);
  return text;
}

}  // namespace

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

void FitConnectionsToOpenFileLimit(HTTPServerConfiguration& configuration) {
  const std::optional<OpenFileLimit> before = ReadOpenFileLimit();
  // Nothing to size to: the server's own parting still holds.
  if (!before) return;
  const ConnectionBounds configured{configuration.MaxConnections, configuration.MaxConnectionsPerClient,
                                    TubeMaxStreams};
  ConnectionSizing sizing = SizeConnections(configured, *before);
  const std::optional<OpenFileLimit> after = RaiseOpenFileSoftLimit(sizing.softLimit);
  if (after && after->soft < sizing.softLimit) {
    // The system refused: sized to the limit that holds.
    sizing = SizeConnections(configured, OpenFileLimit{after->soft, after->soft});
  }
  configuration.MaxConnections = static_cast<std::uint32_t>(sizing.bounds.connections);
  configuration.MaxConnectionsPerClient = static_cast<std::uint32_t>(sizing.bounds.perClient);
  PublishConnectionSizing(sizing);
  if (!IsLogCategoryEnabled("critical")) return;
  // Every bound that runs below what was asked of it is told once, with
  // why: those the open file limit lowered in one line, one client's
  // quarter of the connections in another.
  const std::vector<LoweredBound> lowered = LoweredBounds(sizing);
  const auto change = [](const LoweredBound& bound) {
    return std::string(bound.name) + " lowered from " + LimitText(bound.from) + " to " + LimitText(bound.to);
  };
  std::string forTheLimit;
  for (const LoweredBound& bound : lowered)
    if (bound.reason == LoweredBound::Reason::OpenFileLimit) forTheLimit += (forTheLimit.empty() ? "" : ", ") + change(bound);
  if (!forTheLimit.empty()) {
    const ConnectionSizing wanted = SizeConnections(configured, OpenFileLimit{0, UnlimitedOpenFiles});
    LogMessage("critical") << "The open file limit " << LimitText(sizing.softLimit) << " (hard limit "
                           << LimitText(before->hard) << ") is too low for the configured connections: "
                           << forTheLimit << ". A hard limit of at least " << LimitText(wanted.softLimit)
                           << " allows them all.";
  }
  for (const LoweredBound& bound : lowered)
    if (bound.reason == LoweredBound::Reason::QuarterOfConnections)
      LogMessage("critical") << change(bound) << ": one client address holds at most a quarter of the "
                             << sizing.bounds.connections << " connections in force (MaxConnections)";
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
  StartupLogCritical(BannerLine(platform.Ref()).Ref());
}

std::optional<MastheadHeaders> ReadVerifiedStartupMasthead(const FileLocation& masthead, const char* choice) {
  if (!Exists(masthead)) return std::nullopt;
  try {
    // The crypto library is not set up yet; this one check may run before.
    const EarlyCryptoScope early;
    Masthead loaded;
    loaded.LoadFromFile(masthead, ActionSiteMastheads);
    return loaded.Headers;
  } catch (const NoAuthorizedSignature& refusal) {
    StartupLogCritical(RenderFormatText(MakeRef("The action masthead {path} was refused ({reason}): {choice} is not "
                                                "taken from it."),
                                        masthead.ToText().Ref(), refusal.Description(), MakeRef(choice))
                           .Ref());
    return std::nullopt;
  }
}

std::string StartupDeploymentEncodingName() {
  // The masthead may name it; else the client settings; else UTF-8. A
  // masthead that is missing or unreadable names none here: the crypto
  // set-up, which reads it next, reports it.
  std::string mastheadCharset;
  const char* location = std::getenv("VLTClientActionMastheadPath");
  if (location != nullptr && *location != '\0') {
    try {
      const std::optional<MastheadHeaders> headers =
          ReadVerifiedStartupMasthead(FileLocation::FromLocalPath(location), "the character set");
      if (headers) mastheadCharset = std::string(headers->QDTCharset.View());
    } catch (const std::exception&) {
      mastheadCharset.clear();
    }
  }
  return DeploymentEncodingName(mastheadCharset);
}

void InitializeLocaleAndTextEncodings() {
  (void)InitializeProcessLocale();
  InitializeTextEncodings(StartupDeploymentEncodingName(), false);
  if (IsLogCategoryEnabled("debug")) LogMessage("debug") << "QDT character set is " << GetQdtEncodingName();
}

bool TakeStorageLocationAndServiceLock() {
  SetStorageLocation(GetServerStoragePath());
  try {
    // Held until the process exits.
    static const ServiceRunningLockHandle held = AcquireServiceRunningLock();
    (void)held;
  } catch (const ServiceAlreadyRunning&) {
    StartupLogCritical("Another instance of VLTRelay is already running! Exiting.");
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
    StartupLogCritical(Concatenate({MakeRef("Error in creating appCaCert path: "), folder.ToText().Ref()}).Ref());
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

int SelectStartupFIPSMode(const FileLocation& masthead) {
  // A masthead that cannot be read stops the set-up; one whose signature is
  // refused counts as absent.
  const std::optional<MastheadHeaders> headers = ReadVerifiedStartupMasthead(masthead, "the FIPS mode");
  if (!headers) return StartupFipsMode(nullptr);
  const MastheadFIPSHeaders fips = GetMastheadFIPSHeaders(*headers);
  return StartupFipsMode(&fips);
}

int SelectAndApplyFIPSMode(const FileLocation& masthead) {
  const int mode = SelectStartupFIPSMode(masthead);
  SetFIPSMode(mode, true);
  return mode;
}

bool SetUpCryptoLibrary() {
  // Each failure ends start-up with the failure's own text and a line saying
  // which part of the set-up failed.
  const auto failed = [](UStringRef<UTF8> what, const char* line) {
    StartupLogCritical(what);
    StartupLogCritical(line);
  };
  try {
    const FileLocation masthead = GetActionMastheadPath();
    const int mode = SelectAndApplyFIPSMode(masthead);
    StartupLogCritical(IsFIPSModeEnabled() ? "OpenSSL Initialized (FIPS Mode)" : "OpenSSL Initialized (Non-FIPS Mode)");
    switch (mode) {
      case FIPSMode::Compliant1402:
        StartupLogCritical("FIPS mode: 140-2 Compliant Mode selected.");
        break;
      case FIPSMode::Compliant1403:
        StartupLogCritical("FIPS mode: 140-3 Compliant Mode selected.");
        break;
      case FIPSMode::Strict:
        StartupLogCritical("FIPS mode: Strict Mode selected.");
        break;
      default:
        break;
    }
    if (IsLogCategoryEnabled("critical")) {
      LogMessage("critical") << "Using OpenSSL crypto library " << GetCryptoLibraryVersion();
    }
    return true;
  } catch (const VLT_FIPS_mode_set_Failed& e) {
    failed(e.Description(), "Failed FIPS setup! Exiting.");
  } catch (const VLT_FIPS_fipsconfig_exception& e) {
    failed(e.Description(), "Failed FIPS config file setup! Exiting.");
  } catch (const FileNotFoundError& e) {
    StartupLogCritical(
        Concatenate({MakeRef("Unable to initialize OpenSSL. "), e.Description(), MakeRef(". Exiting.")}).Ref());
  } catch (const UnknownMastheadLocation&) {
    StartupLogCritical("Unable to determine location of action masthead. Exiting.");
  } catch (const Load_Fips_Configuration_Failed& e) {
    failed(e.Description(), "Failed Loading FIPS Configuration! Exiting.");
  } catch (const OSSL_PROVIDER_load_Failed& e) {
    failed(e.Description(), "Failed FIPS module initialization! Exiting.");
  } catch (...) {
    failed(CurrentExceptionMessage().Ref(), "Failed OpenSSL initialization! Exiting.");
  }
  return false;
}

void ProtectSettings() {
  // From here on the settings store keeps password settings protected.
  InstallProtectedSettingWriter();
  ProtectStoredValues();
}

bool CheckSQLiteThreadSafety() {
  if (sqlite3_threadsafe() != 0) return true;
  StartupLogCritical("SQLite threadsafe is disabled. Exiting.");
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

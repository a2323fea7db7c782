#pragma once
// HTTPServerConfiguration: the record of the HTTP server's settings. The run
// sequence fills one record at start-up and hands it by reference to the
// server and its listeners, which keep the reference for their lifetime.
//
// A new record holds the relay's built-in defaults below; the settings
// reader (http/tls/HTTPServerSettingsReader.h) then replaces each field bound
// to a setting of module "HTTPServer" with the setting's value, the field's
// default serving as the setting's default. Fields without a setting keep
// their default unless the run sequence changes them (the cipher list, the
// TLS 1.3 requirement and mixed mode).
//
//   HTTPServerConfiguration configuration;                       // defaults
//   HTTPServerSettingsReader(MakeRef("VLTRelay")).Load(configuration);
//
// The fixed default paths go under $VLT_ROOT when it is set.
#include <atomic>
#include <cstdint>
#include <optional>

#include "foundation/text/UString.h"
#include "platform/locations/FileLocation.h"

// The cipher list the TLS contexts use unless the masthead names another.
inline constexpr const char* DefaultTLSCipherList = "HIGH:!ADH:!AECDH:!kDH:!kECDH:!kRSA:!PSK:!SRP:!SHA1";

struct HTTPServerConfiguration {
  // The defaults of every field.
  HTTPServerConfiguration();

  bool IsEnabled;
  // The listening port of every binding address.
  std::uint16_t PortNumber;
  // While the server holds this many connections it accepts no new one.
  // Start-up lowers it (and the next one) where the process's open-file
  // limit cannot hold that many (SizeConnections, OpenFileLimit.h).
  std::uint32_t MaxConnections;
  // The most connections one client address may hold at once (never more
  // than a quarter of MaxConnections), so that one client cannot keep every
  // other one out; a connection beyond it is closed at once.
  std::uint32_t MaxConnectionsPerClient;
  CopiedUString<UTF8> HostName;
  // Binding addresses separated by ';'; empty means the wildcard address.
  CopiedUString<UTF8> BindAddressList;
  FileLocation LogFilePath;
  std::uint32_t LogFileSizeLimit;      // bytes
  std::uint32_t LogFileRotationLimit;  // numbered old files kept
  std::uint32_t MaxRequestLineLength;  // bytes
  std::int64_t NewRequestTimeOut;      // microseconds
  std::int64_t ReadTimeOut;            // microseconds
  // A request head must be complete this long after its first byte,
  // however steadily its bytes arrive. Microseconds.
  std::int64_t RequestHeadTimeOut;
  // A body read by a plug-in must keep a minimum rate (bytes a second)
  // while the server waits for it: it starts with the grace time in hand,
  // each byte that arrives adds its time at the minimum rate, up to the
  // window, and only waiting for the sender's bytes uses it up.
  std::int64_t BodyGraceTime;          // microseconds
  std::uint64_t BodyMinimumRate;
  std::int64_t BodyRateWindow;         // microseconds
  // How long a body left unread is drained after its answer before the
  // connection closes instead; after a 503 that made room, the time in
  // hand of a client that goes on sending at the minimum rate.
  std::int64_t LeftoverBodyDrainTime;  // microseconds
  std::int64_t WriteTimeOut;           // microseconds
  // Served as static files for paths without a plug-in.
  FileLocation ServerRootPath;
  std::uint32_t ThrottleKBPS;  // 0: no cap
  bool UseSSLFlag;
  // Changed while the server runs (the diagnostics page takes the action
  // masthead's demand over): once threads run, read and write it only
  // through LoadRequireTLS13 and StoreRequireTLS13.
  bool RequireTLS13;
  // When true, a connection on the TLS port whose first byte begins an HTTP
  // method is served in plain text. A downgrade: off unless configured.
  bool AllowSSLMixedMode;
  CopiedUString<UTF8> CipherList;  // no setting: the run sequence sets it
  FileLocation SSLCertificateFilePath;
  FileLocation SSLPrivateKeyFilePath;
  bool DynamicThrottleEnabled;
  std::uint32_t DynamicThrottleMaxKBPS;
  std::uint32_t DynamicThrottleMinKBPS;
  double DynamicThrottlePercentage;  // a fraction of 1; the setting is a whole percentage
  std::optional<FileLocation> HttpLogDirectoryPath;  // no access log when absent
  std::uint32_t HttpLogExpirationDays;               // 0: access logs are kept
  bool UseKeepAlive;
  bool ServeStaticFiles;  // no setting
  // Fields without a setting whose meaning belongs to the server core and
  // the TLS set-up.
  std::uint64_t ServerCounter;
  bool UseSecureHeaders;
  bool SecondarySecureHeaders;
  CopiedUString<UTF8> CrossOriginEmbedderPolicy;
  CopiedUString<UTF8> CrossOriginOpenerPolicy;
  CopiedUString<UTF8> CrossOriginResourcePolicy;
  bool RequestClientCertificates;  // no setting
  std::optional<CopiedUString<UTF8>> TLSEllipticCurves;
  bool DisableMetrics;
  bool SpareSwitch;
  std::uint64_t WorkersThreadCount;
  // TLS session secrets are logged here when set; empty: no key log.
  FileLocation SSLPreMasterSecretPath;
  std::uint64_t SSLPreMasterSecretOutputFileMaxlen;  // bytes
  std::uint64_t IoBufferPoolPerWorkerMb;
};

// Puts every field back to its built-in default (an optional field is
// emptied).
void SetHTTPServerConfigurationDefaults(HTTPServerConfiguration& configuration);

// The TLS 1.3 demand as one atomic byte: the server's context worker reads it
// while request threads may store a new value.
inline bool LoadRequireTLS13(const HTTPServerConfiguration& configuration) {
  // The record itself is never const; only this view of it is.
  return std::atomic_ref<bool>(const_cast<bool&>(configuration.RequireTLS13)).load(std::memory_order_relaxed);
}
inline void StoreRequireTLS13(HTTPServerConfiguration& configuration, bool value) {
  std::atomic_ref<bool>(configuration.RequireTLS13).store(value, std::memory_order_relaxed);
}

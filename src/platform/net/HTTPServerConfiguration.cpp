#include "platform/net/HTTPServerConfiguration.h"

#include "platform/locations/RootedPath.h"

namespace {

FileLocation FixedLocation(const char* absolute) {
  return FileLocation(MakeRef(UnixPlatform::RootedPath(absolute)));
}

CopiedUString<UTF8> Text(const char* text) { return CopiedUString<UTF8>(MakeRef(text)); }

constexpr std::int64_t Second = 1000000;

}  // namespace

HTTPServerConfiguration::HTTPServerConfiguration()
    : IsEnabled(true),
      PortNumber(52311),
      MaxConnections(2048),
      MaxConnectionsPerClient(1024),
      LogFilePath(FixedLocation("/var/log/VLTRelay.log")),
      LogFileSizeLimit(52428800),
      LogFileRotationLimit(10),
      MaxRequestLineLength(32768),
      NewRequestTimeOut(900 * Second),
      ReadTimeOut(60 * Second),
      RequestHeadTimeOut(30 * Second),
      // A web server's usual minimum rate for request bodies: far below any
      // real client's, far above a sender that trickles to hold a thread.
      BodyGraceTime(20 * Second),
      BodyMinimumRate(500),
      // Bytes sent early pay for at most this much waiting later: a burst
      // does not buy hours of trickling, and an honest sender may still
      // stall for a while.
      BodyRateWindow(60 * Second),
      LeftoverBodyDrainTime(2 * Second),
      WriteTimeOut(300 * Second),
      ServerRootPath(FixedLocation("/var/opt/VLTRelay/wwwrootvlt")),
      ThrottleKBPS(0),
      UseSSLFlag(false),
      RequireTLS13(false),
      AllowSSLMixedMode(false),
      CipherList(Text(DefaultTLSCipherList)),
      SSLCertificateFilePath(FixedLocation("/var/opt/VLTRelay/certfile.pem")),
      SSLPrivateKeyFilePath(FixedLocation("/var/opt/VLTRelay/private.key")),
      DynamicThrottleEnabled(false),
      DynamicThrottleMaxKBPS(0),
      DynamicThrottleMinKBPS(0),
      DynamicThrottlePercentage(0),
      HttpLogExpirationDays(0),
      UseKeepAlive(true),
      ServeStaticFiles(true),
      ServerCounter(0),
      UseSecureHeaders(false),
      SecondarySecureHeaders(false),
      CrossOriginEmbedderPolicy(Text("require-corp")),
      CrossOriginOpenerPolicy(Text("same-origin")),
      CrossOriginResourcePolicy(Text("same-origin")),
      RequestClientCertificates(true),
      DisableMetrics(false),
      SpareSwitch(false),
      WorkersThreadCount(0),
      SSLPreMasterSecretOutputFileMaxlen(52428800),
      IoBufferPoolPerWorkerMb(1) {}

void SetHTTPServerConfigurationDefaults(HTTPServerConfiguration& configuration) {
  configuration = HTTPServerConfiguration();
}

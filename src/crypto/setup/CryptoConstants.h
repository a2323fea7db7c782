#pragma once
// Process-wide values of the crypto layer that exist before the relay's run
// sequence starts and live until the process ends.
#include <string>

#include "foundation/text/UString.h"
#include "platform/net/HTTPServerConfiguration.h"

class RecursiveLock;

// TLS 1.3 suites the TLS contexts offer, split at ':'.
inline constexpr const char* TLS13CipherSuites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_CCM_SHA256:"
    "TLS_AES_128_CCM_8_SHA256";

// Settings of the extended CA bundle: a directory and a file of extra CA
// certificates (none by default), and whether the default bundle is left out
// (0 or 1, default 0).
inline constexpr const char* CaCertDirectorySetting = "_VLTRelay_Download_CaCertDirectory";
inline constexpr const char* CaCertPathSetting = "_VLTRelay_Download_CaCertPath";
inline constexpr const char* IgnoreDefaultCaCertsSetting = "_VLTRelay_Download_IgnoreDefaultCaCerts";
// The names under which the bundle manager tracks its two watched directories.
inline constexpr const char* TrustedDownloadCertsDirLabel = "trustedDownloadCertsDir";
inline constexpr const char* CustomCaCertDirLabel = "customCaCertDir";
// The product's support content site and its test variant, whose gathered
// folders deliver the default "ca-bundle.crt".
inline constexpr const char* SupportSiteURL = "http://sync.veltro.com/cgi-bin/vxgather/vltsupport";
inline constexpr const char* TestSupportSiteURL = "http://synctest.veltro.com/cgi-bin/vxgather/vltsupportest";

// Held while the extended CA bundle is rebuilt and while its location is
// handed out, so a download never sees half a bundle.
RecursiveLock& ExtendedCaBundleLock();

// The TLS cipher list in force, DefaultTLSCipherList until the masthead sets
// another; read and replaced under a read-write lock.
CopiedUString<UTF8> GetCipherListText();
void SetCipherListText(UStringRef<UTF8> text);

#pragma once
// The gather thread's connectivity test: can this relay reach its parent's
// download mirror, and the maker's public support endpoint on the internet?
// The answer is kept in the settings as a bit code, where the diagnostics
// page reads it, and decides how soon the thread asks again.
//
//   const std::uint32_t code = RunConnectivityTest(options, requester);   // stored too
//   if (ConnectivityIsGood(code)) ...
//
// Bits of the code: 1 parent check on; 2 a parent download mirror URL was
// tested; 4 it answered 200; 8 internet check on and tested; 16 the internet
// endpoint answered 200. So the parent part is 0, 1, 3 or 7 and the
// internet part 0, 8 or 24.
#include <cstdint>
#include <string_view>

#include "foundation/text/UString.h"

class GatherOptionsManager;
class HTTPRequester;

// The maker's public support endpoint. Plain HTTP on purpose: the test asks
// whether the internet is reachable at all, not whether a TLS stack trusts
// the maker's certificate.
inline constexpr std::string_view SupportEndpointURL = "http://support.veltro.com/cgi-bin/vxgather/vltsupport";

inline constexpr std::uint32_t ConnectivityParentChecked = 1;
inline constexpr std::uint32_t ConnectivityParentTested = 2;
inline constexpr std::uint32_t ConnectivityParentAnswered = 4;
inline constexpr std::uint32_t ConnectivityInternetTested = 8;
inline constexpr std::uint32_t ConnectivityInternetAnswered = 16;

[[nodiscard]] inline bool ConnectivityIsGood(std::uint32_t code) {
  return (code & (ConnectivityParentAnswered | ConnectivityInternetAnswered)) != 0;
}

// One GET of the URL; true when it answered 200. Never throws: a failure is
// a debug line and false. `httpsMode` as the gather options give it.
bool TestConnectivity(UStringRef<UTF8> url, HTTPRequester& requester, std::uint32_t httpsMode);

// The parent's test URL: the download mirror URL with "/" (unless it already
// ends in "/" or "\") and "ConnectivityTest" appended.
CopiedUString<UTF8> ParentConnectivityTestURL(UStringRef<UTF8> downloadMirrorURL);

// Runs both checks as the options allow, stores the code in the settings
// (a failed write is swallowed there) and returns it. URLPathNonAscii when
// the download mirror URL holds a byte of 0x80 or above.
std::uint32_t RunConnectivityTest(const GatherOptionsManager& options, HTTPRequester& requester,
                                  std::string_view internetURL = SupportEndpointURL);

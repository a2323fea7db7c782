#pragma once
// RegistrationRequest: one client's registration as a ClientRegister request
// carries it (query parameters and "x-veltro-zorezazo-..." headers), and the
// conversions around it: the parse of a received request, the query of the
// registration the relay sends on to its parent, and one entry of a bulk
// registration.
//
//   RegistrationRequest r = ParseRegistrationRequest(url, headers);
//   r.ParentID = ownID;
//   BuildRegistrationQuery(r);   // "RequestType=RegisterMe60&ClientVersion=...&Body=42&..."
//
// The parse never fails on a bad value: numbers that are not plain decimal
// digits (or too wide) read as 0, versions that are not versions as 0.0.0.0,
// and an adapter text that does not parse is skipped with a debug line.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"
#include "foundation/net/WakeOnLANAdapterInfo.h"
#include "registration/VersionNumber.h"

class HTTPHeaderMap;
class URLInfo;

// The relay's own version.
inline constexpr const char* RelayVersionText = "11.0.7.61";
inline const VersionNumber RelayVersionNumber{11, 0, 7, 61};

struct RegistrationRequest {
  std::uint64_t ComputerID = 0;
  std::uint32_t SequenceNumber = 0;
  VersionNumber ClientVersion;
  bool RequiresProxy = false;
  bool HardwareTypeFlag = false;
  bool InvalidateAndReRegister = false;
  std::uint32_t DeploymentSerialNumber = 0;
  CopiedUString<UTF8> RegisterSignature;
  CopiedUString<UTF8> MacListText;
  CopiedUString<UTF8> HardwareInfoText;
  bool WantsPersistentConnection = false;
  CopiedUString<UTF8> PersistentAddressText;
  CopiedUString<UTF8> PersistentSubnetText;
  bool HasRelayChain = false;
  std::uint64_t ParentID = 0;
  bool IsRelay = false;
  VersionNumber RelayVersion;
  std::vector<WakeOnLANAdapterInfo> Adapters;
  std::vector<WakeOnLANAdapterInfo> PersistentAdapters;
  VersionNumber MinRelayVersion;
  std::uint32_t MinHops = 0;
  std::uint32_t MaxHops = 0;
  CopiedUString<UTF8> RootText;
  std::uint32_t MaxChildren = 0;
  std::uint32_t MaxRelayChildren = 0;
  bool FromLoopbackClient = false;
  // Set by the plug-in, never from the request's text: the far end of the
  // DMZ tunnel whose stream carried the registration; none for one that
  // came directly.
  std::optional<IPAddress> DMZTunnel;
  bool UseCustomCA = false;
  CopiedUString<UTF8> ADIDText;

  void SetAdapters(const std::optional<WakeOnLANAdapterInfo>& adapter);
  void SetPersistentAdapters(const std::optional<WakeOnLANAdapterInfo>& adapter);
  std::optional<WakeOnLANAdapterInfo> FirstAdapter() const;
  std::optional<WakeOnLANAdapterInfo> FirstPersistentAdapter() const;
};

struct BulkRegistrationEntry {
  std::map<std::string, std::string> Headers;
  std::map<std::string, std::string> Query;
};

// The URL must have a query (NoQueryError otherwise).
RegistrationRequest ParseRegistrationRequest(const URLInfo& url, const HTTPHeaderMap& headers);
// The same from the query text alone (without '?').
RegistrationRequest ParseRegistrationRequest(UStringRef<UTF8> query, const HTTPHeaderMap& headers);
// The query of the registration forwarded to the parent, without '?'.
CopiedUString<UTF8> BuildRegistrationQuery(const RegistrationRequest& request);
// One entry of a bulk registration: every "x-veltro-zorezazo..." header
// with its last value, and the parameters of the forwarded query (the last
// adapter only, no ad-id parameter).
void BuildBulkRegistrationEntry(const RegistrationRequest& request, BulkRegistrationEntry& entry,
                                const HTTPHeaderMap& headers);

// Plain decimal digits that fit the width; anything else (empty text, signs,
// letters, too many digits) is 0.
std::uint64_t ReadDecimalOrZero64(UStringRef<UTF8> text) noexcept;
std::uint32_t ReadDecimalOrZero32(UStringRef<UTF8> text) noexcept;

#include "registration/RegistrationRequest.h"

#include <string>

#include "formats/url/URLComponents.h"
#include "formats/url/URLEncoding.h"
#include "formats/url/URLInfo.h"
#include "foundation/errors/LogSeam.h"
#include "http/server/HTTPHeaderMap.h"
#include "http/server/QueryParameters.h"

namespace {

constexpr const char* HeaderPrefix = "x-veltro-zorezazo";

UStringRef<UTF8> HeaderValue(const HTTPHeaderMap& headers, const char* name) {
  const auto value = headers.FirstValue(MakeRef(name));
  return value ? *value : UStringRef<UTF8>();
}

bool NameIs(UStringRef<UTF8> name, const char* expected) { return EqualsIgnoringASCIICase(name, MakeRef(expected)); }

void AddAdapter(RegistrationRequest& request, UStringRef<UTF8> value) {
  try {
    request.Adapters.emplace_back(value);
  } catch (const std::exception&) {
    if (IsLogCategoryEnabled("debug")) LogMessage("debug") << "Invalid wake-on-LAN adapter info: " << value;
  }
}

void Append(URLQueryBuilder& query, const char* name, UStringRef<UTF8> value) {
  query.AddParameter(query.EncodeText(MakeRef(name)).Ref(), query.EncodeText(value).Ref());
}

// The parameters the forwarded query and a bulk entry share, in order.
template <typename Sink>
void ForEachForwardedParameter(const RegistrationRequest& r, Sink&& sink) {
  sink("RequestType", MakeRef(r.InvalidateAndReRegister ? "InvalidateAndReRegisterMe" : "RegisterMe60"));
  sink("ClientVersion", r.ClientVersion.ToText().Ref());
  sink("Body", MakeRef(std::to_string(r.ComputerID)));
  sink("SequenceNumber", MakeRef(std::to_string(r.SequenceNumber)));
  if (r.RequiresProxy) sink("RequiresProxy", MakeRef("1"));
  if (r.ParentID != 0) sink("ParentID", MakeRef(std::to_string(r.ParentID)));
  if (r.MaxChildren != 0) sink("MaxChildren", MakeRef(std::to_string(r.MaxChildren)));
  if (r.MaxRelayChildren != 0) sink("MaxRelayChildren", MakeRef(std::to_string(r.MaxRelayChildren)));
  if (r.IsRelay) sink("IsRelay", MakeRef("1"));
  if (!r.RelayVersion.IsZero()) sink("RelayVersion", r.RelayVersion.ToText().Ref());
  for (const WakeOnLANAdapterInfo& adapter : r.Adapters) {
    const auto text = adapter.ToText();
    sink("AdapterInfo", MakeRef(std::string_view(text.View())));
  }
}

}  // namespace

std::uint64_t ReadDecimalOrZero64(UStringRef<UTF8> text) noexcept {
  if (text.IsEmpty()) return 0;
  std::uint64_t value = 0;
  for (const std::uint8_t* p = text.Begin(); p != text.End(); ++p) {
    if (*p < '0' || *p > '9') return 0;
    const std::uint64_t digit = *p - '0';
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::uint32_t ReadDecimalOrZero32(UStringRef<UTF8> text) noexcept {
  const std::uint64_t value = ReadDecimalOrZero64(text);
  return value > UINT32_MAX ? 0 : static_cast<std::uint32_t>(value);
}

void RegistrationRequest::SetAdapters(const std::optional<WakeOnLANAdapterInfo>& adapter) {
  Adapters.clear();
  if (adapter) Adapters.push_back(*adapter);
}

void RegistrationRequest::SetPersistentAdapters(const std::optional<WakeOnLANAdapterInfo>& adapter) {
  PersistentAdapters.clear();
  if (adapter) PersistentAdapters.push_back(*adapter);
}

std::optional<WakeOnLANAdapterInfo> RegistrationRequest::FirstAdapter() const {
  if (Adapters.empty()) return std::nullopt;
  return Adapters.front();
}

std::optional<WakeOnLANAdapterInfo> RegistrationRequest::FirstPersistentAdapter() const {
  if (PersistentAdapters.empty()) return std::nullopt;
  return PersistentAdapters.front();
}

RegistrationRequest ParseRegistrationRequest(const URLInfo& url, const HTTPHeaderMap& headers) {
  return ParseRegistrationRequest(url.Query(), headers);
}

RegistrationRequest ParseRegistrationRequest(UStringRef<UTF8> query, const HTTPHeaderMap& headers) {
  RegistrationRequest r;
  const UStringRef<UTF8> serial = HeaderValue(headers, "x-veltro-zorezazo-deployment-serial-number");
  if (!serial.IsEmpty()) r.DeploymentSerialNumber = ReadDecimalOrZero32(serial);
  r.RegisterSignature = CopiedUString<UTF8>(HeaderValue(headers, "x-veltro-zorezazo-register-signature"));
  r.MacListText = CopiedUString<UTF8>(HeaderValue(headers, "x-veltro-zorezazo-register-mac-list"));
  r.HardwareInfoText = URLDecode(HeaderValue(headers, "x-veltro-zorezazo-register-hardware-info"));
  r.HardwareTypeFlag = AsStringView(HeaderValue(headers, "x-veltro-zorezazo-register-hardware-type")) == "1";
  r.WantsPersistentConnection = !HeaderValue(headers, "x-vlt-persistent-connection").IsEmpty();
  r.PersistentAddressText = CopiedUString<UTF8>(HeaderValue(headers, "x-vlt-persistent-address"));
  r.PersistentSubnetText = CopiedUString<UTF8>(HeaderValue(headers, "x-vlt-persistent-subnet"));
  r.HasRelayChain = !HeaderValue(headers, "x-veltro-zorezazo-relay-chain").IsEmpty();
  r.ADIDText = URLDecode(HeaderValue(headers, "x-veltro-zorezazo-register-ad-id"));

  for (const QueryParameter& p : ParseQueryParameters(query)) {
    const UStringRef<UTF8> name = p.name.Ref();
    const UStringRef<UTF8> value = p.value.Ref();
    if (NameIs(name, "RequestType")) {
      r.InvalidateAndReRegister = EqualsIgnoringASCIICase(value, MakeRef("InvalidateAndReRegisterMe"));
    } else if (NameIs(name, "ClientVersion")) {
      r.ClientVersion = VersionNumber(value);
    } else if (NameIs(name, "RelayVersion")) {
      r.RelayVersion = VersionNumber(value);
    } else if (NameIs(name, "MinRelayVersion")) {
      r.MinRelayVersion = VersionNumber(value);
    } else if (NameIs(name, "Body")) {
      r.ComputerID = ReadDecimalOrZero64(value);
    } else if (NameIs(name, "ParentID")) {
      r.ParentID = ReadDecimalOrZero64(value);
    } else if (NameIs(name, "SequenceNumber")) {
      r.SequenceNumber = ReadDecimalOrZero32(value);
    } else if (NameIs(name, "MinHops")) {
      r.MinHops = ReadDecimalOrZero32(value);
    } else if (NameIs(name, "MaxHops")) {
      r.MaxHops = ReadDecimalOrZero32(value);
    } else if (NameIs(name, "MaxChildren")) {
      r.MaxChildren = ReadDecimalOrZero32(value);
    } else if (NameIs(name, "MaxRelayChildren")) {
      r.MaxRelayChildren = ReadDecimalOrZero32(value);
    } else if (NameIs(name, "Root")) {
      r.RootText = p.value;
    } else if (NameIs(name, "RequiresProxy")) {
      r.RequiresProxy = ReadDecimalOrZero64(value) != 0;
    } else if (NameIs(name, "IsRelay")) {
      r.IsRelay = ReadDecimalOrZero64(value) != 0;
    } else if (NameIs(name, "AdapterInfo") || NameIs(name, "AdapterIpv6")) {
      AddAdapter(r, value);
    }
  }
  r.PersistentAdapters = r.Adapters;
  return r;
}

CopiedUString<UTF8> BuildRegistrationQuery(const RegistrationRequest& request) {
  URLQueryBuilder query;
  ForEachForwardedParameter(request, [&](const char* name, UStringRef<UTF8> value) { Append(query, name, value); });
  Append(query, "x-veltro-zorezazo-register-ad-id", request.ADIDText.Ref());
  return CopiedUString<UTF8>(query.Text());
}

void BuildBulkRegistrationEntry(const RegistrationRequest& request, BulkRegistrationEntry& entry,
                                const HTTPHeaderMap& headers) {
  const std::string_view prefix(HeaderPrefix);
  for (const auto& [name, values] : headers) {
    const std::string_view n = AsStringView(name.Ref());
    if (n.substr(0, prefix.size()) != prefix || values.empty()) continue;
    entry.Headers[std::string(n)] = std::string(AsStringView(values.back().Ref()));
  }
  ForEachForwardedParameter(request, [&](const char* name, UStringRef<UTF8> value) {
    entry.Query[name] = std::string(AsStringView(value));
  });
}

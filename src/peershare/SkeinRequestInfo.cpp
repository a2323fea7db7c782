/*
 * Copies what the tracker needs from a message and builds the key that the eligibility phases are
 * stored under.
 */
#include "peershare/SkeinRequestInfo.h"

#include "peershare/messages/SkeinMessage.h"

SkeinRequestInfo::SkeinRequestInfo(const SkeinMessagePayload& message, const IPSubnet& requesterSubnet)
    : hash(message.hash), subnet(requesterSubnet) {
  // Only a site message hands its versions over; otherwise siteVersion stays 0 and kind stays
  // FileKind, whatever the message holds.
  if (message.payloadType == SkeinPayloadType::GatherSite) {
    siteVersion = message.siteVersion;
    siteManyVersion = message.siteManyVersion;
    kind = SiteKind;
  }
}

SkeinRequestKey SkeinRequestInfo::Key() const {
  const IPAddress& a = subnet.Network();
  std::string where;
  where.push_back(a.IsIPv6() ? '6' : '4');
  where.append(reinterpret_cast<const char*>(a.Bytes()), 16);
  where.append(AsStringView(a.Zone()));
  where.push_back('/');
  where.push_back(static_cast<char>(subnet.PrefixLength()));
  return {std::string(AsStringView(hash.Ref())), std::move(where)};
}

#pragma once
// SkeinRequestInfo: the tracker's record of one ask or report, and its
// request key (hash, subnet) under which the eligibility phases keep their
// timers, eligible clients and outcomes.
//
//   SkeinRequestInfo info(ask, subnet);
//   info.Key() == SkeinRequestInfo(otherAsk, subnet).Key()   // same hash: one key,
//                                                             // file or site alike
#include <cstdint>
#include <string>
#include <utility>

#include "foundation/net/IPSubnet.h"
#include "foundation/numbers/ManyVersion.h"
#include "foundation/text/UString.h"

class SkeinMessagePayload;

// The hash's bytes, then the subnet's family, 16 address bytes, zone and
// prefix length: equal exactly when both parts are equal, and ordered by hash
// text first.
using SkeinRequestKey = std::pair<std::string, std::string>;

class SkeinRequestInfo {
 public:
  static constexpr std::int32_t FileKind = 1;
  static constexpr std::int32_t SiteKind = 2;

  SkeinRequestInfo(const SkeinMessagePayload& message, const IPSubnet& subnet);

  [[nodiscard]] SkeinRequestKey Key() const;

  CopiedUString<UTF8> hash;
  std::int32_t siteVersion = 0;
  ManyVersion siteManyVersion;
  std::int32_t kind = FileKind;
  IPSubnet subnet;
};

#include "logging/AuditNames.h"

#include <array>
#include <string_view>

namespace {

template <std::size_t N>
UStringRef<UTF8> NameAt(const std::array<std::string_view, N>& names, std::int32_t code) {
  if (code < 0 || static_cast<std::size_t>(code) >= N) return {};
  return MakeRef(names[static_cast<std::size_t>(code)]);
}

constexpr std::array<std::string_view, 9> SourceNames = {
    "CONSOLE", "RESTAPI", "MARQUEE", "TALLYLINE", "GANTRY", "ADMINTOOL", "QUILLON", "", "MCPSERVER"};

constexpr std::array<std::string_view, 15> LabelNames = {
    "ACTION", "AUTHZ", "COMPUTER", "ROLE", "SITE", "USER", "SETTING", "DATABASE",
    "CORVIN", "TASK", "ANALYSIS", "BASELINE", "COMPUTERGROUP", "CORVINSTREAM", "TOKEN"};

constexpr std::array<std::string_view, 6> TypeNames = {"LOGIN", "LOGOUT", "CREATE", "DELETE", "UPDATE", "SEARCH"};

}  // namespace

UStringRef<UTF8> AuditVersionName(std::int32_t version) { return version == 0 ? MakeRef("1") : UStringRef<UTF8>(); }

UStringRef<UTF8> AuditPriorityName(std::int32_t priority) {
  switch (priority) {
    case 0:
      return MakeRef("EMERG");
    case 1:
      return MakeRef("ERROR");
    case 3:
      return MakeRef("WARN");
    default:
      return MakeRef("INFO");
  }
}

UStringRef<UTF8> AuditSourceName(std::int32_t source) { return NameAt(SourceNames, source); }
UStringRef<UTF8> AuditLabelName(std::int32_t label) { return NameAt(LabelNames, label); }
UStringRef<UTF8> AuditTypeName(std::int32_t type) { return NameAt(TypeNames, type); }

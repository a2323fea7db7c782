#include "settings/PasswordSettings.h"

#include <string_view>

#include "foundation/text/AsciiText.h"

#include "settings/TypedSettings.h"

namespace {

constexpr PasswordSetting Table[] = {
    {2, "VLTServer", "Database", "Password", "VLTServer_Database_Password"},
    {1, "Keystone Server", "Ingestor", "ReplicationPassword", "Replication_Database_Password"},
    {2, "Keystone Server", "ClientRegister", "ProxyPass", "Proxy_Password"},
    {2, "VLTRelay", "Comm", "KeyExchangePassword", "VLTRelay_Comm_KeyExchangePassword"},
    {2, "VLTRelay", "Comm", "ClientCertUpdatePassword", "VLTRelay_Comm_ClientCertUpdatePassword"},
    {2, "VLTRelay", "Diagnostics", "Password", "VLTRelay_Diagnostics_Password"},
    {1, "Keystone Server", "VLTReports", "EmailServerPassword", "EmailServerPassword"},
    {1, "Keystone Server", "VLTReports", "EmailServerClientID", "EmailServerClientID"},
    {1, "Keystone Server", "VLTReports", "EmailServerTenantID", "EmailServerTenantID"},
    {1, "Keystone Server", "VLTReports", "EmailServerClientSecret", "EmailServerClientSecret"},
    {1, "Keystone Server", "VLTReports", "EmailServerAccessToken", "EmailServerAccessToken"},
    {1, "Keystone Server", "VLTReports", "EmailServerRefreshToken", "EmailServerRefreshToken"},
    {1, "Keystone Server", "VLTReports", "EmailServerTokenAuthorizationURI", "EmailServerTokenAuthorizationURI"},
};


}  // namespace

std::span<const PasswordSetting> PasswordSettings() { return Table; }

bool IsPasswordSetting(std::int32_t scope, UStringRef<UTF8> application, UStringRef<UTF8> module,
                       UStringRef<UTF8> variable) {
  CopiedUString<UTF8> keyPath, entry;
  if (!ComposeSettingLocation(scope, application, module, variable, keyPath, entry)) return false;
  for (const PasswordSetting& p : Table) {
    CopiedUString<UTF8> pKeyPath, pEntry;
    ComposeSettingLocation(p.scope, MakeRef(p.application), MakeRef(p.module), MakeRef(p.variable), pKeyPath, pEntry);
    if (Ascii::EqualIgnoringCase(keyPath.Ref(), pKeyPath.Ref()) &&
        Ascii::EqualIgnoringCase(entry.Ref(), pEntry.Ref())) {
      return true;
    }
  }
  return false;
}

#pragma once
// The settings of the client registration, application "Keystone Server",
// module "ClientRegister". Every getter reads the configuration on each call,
// so an edited file takes effect at the next use without a restart. Numeric
// values live in scope 2; a value that is absent, empty, not all decimal
// digits or above 4294967295 gives the default, silently.
//
//   ClientRegisterSettings settings;
//   settings.GetIntSetting("UDPMessagePort", 52311);
//   ReadParentRelayURL();   // http://127.0.0.1:52311/cgi-bin/zodudiveve/clientregister.exe when unset
#include <cstdint>
#include <string_view>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"
#include "platform/locations/FileLocation.h"

using TimeInterval = std::int64_t;

inline constexpr const char* ClientRegisterApplication = "Keystone Server";
inline constexpr const char* ClientRegisterModule = "ClientRegister";

// ("Keystone Server", "ClientRegister", variable) in scope 2, or the default.
std::uint32_t ReadClientRegisterSetting(std::string_view variable, std::uint32_t defaultValue);
// The stored text of the setting in the given scope when it exists (also
// when empty), else the default.
CopiedUString<UTF8> ReadClientRegisterString(std::string_view variable, UStringRef<UTF8> defaultValue,
                                             std::int32_t scope);

// ParentRelayURL is empty: every plug-in that passes requests to the parent
// answers 503 with this text or one of its own.
class ParentMissingException : public ExceptionPL {
 public:
  ParentMissingException();
};

class ClientRegisterSettings {
 public:
  std::uint32_t GetIntSetting(std::string_view variable, std::uint32_t defaultValue) const {
    return ReadClientRegisterSetting(variable, defaultValue);
  }
  // PingRequestPort when non-zero, else UDPMessagePort (default 52311).
  std::uint32_t GetClientPingPort() const;
  // BatchDelay milliseconds (default 1000) in microseconds.
  TimeInterval GetBatchDelay() const;
  // ClientRegistrationExpirationPeriod minutes (default 1440) in microseconds.
  TimeInterval GetRegistrationExpirationPeriod() const;
};

// ParentRelayURL (scope 2), defaulting to the registration path of a server
// on this machine.
CopiedUString<UTF8> ReadParentRelayURL();
// ParentRelayURL with every "clientregister.exe" replaced by
// "BulkClientRegister.exe" (letter case significant).
CopiedUString<UTF8> ReadBulkClientRegisterURL();
// The old registration list file ("RegistrationList Location", scope 1). A
// non-empty setting has its directory created; an empty one means
// "RegistrationList.txt" in the working directory.
FileLocation ReadRegistrationListLocation();
// "registrationlist.db" beside the registration list file.
FileLocation GetRegistrationListDatabaseLocation();

/*
 * Turns stored registration settings into the ports, intervals, URLs and file locations the
 * registration code works with. Two helpers supply the application and module names, and the
 * getters add a variable name, a default and, where needed, a unit conversion. The results build
 * on one another: the bulk URL is the parent URL rewritten, and the database location is taken
 * from the list file's location, so asking for it can create that directory too.
 */
#include "registration/ClientRegisterSettings.h"

#include <unistd.h>

#include <string>

#include "platform/files/FileOperations.h"
#include "platform/locations/RootedPath.h"
#include "settings/TypedSettings.h"

namespace {

constexpr const char* DefaultParentRelayURL = "http://127.0.0.1:52311/cgi-bin/zodudiveve/clientregister.exe";
constexpr const char* DefaultRegistrationListLocation = "/var/opt/VLTRelay/ClientRegisterData/registrationlist.txt";

}  // namespace

std::uint32_t ReadClientRegisterSetting(std::string_view variable, std::uint32_t defaultValue) {
  std::uint32_t value = defaultValue;
  // The variable goes in holding the default, which is what comes back when the read stores
  // nothing.
  ReadSettingNumber(2, MakeRef(ClientRegisterApplication), MakeRef(ClientRegisterModule), MakeRef(variable), value);
  return value;
}

CopiedUString<UTF8> ReadClientRegisterString(std::string_view variable, UStringRef<UTF8> defaultValue,
                                             std::int32_t scope) {
  CopiedUString<UTF8> text(defaultValue);
  ReadSettingString(scope, MakeRef(ClientRegisterApplication), MakeRef(ClientRegisterModule), MakeRef(variable),
                    text);
  return text;
}

std::uint32_t ClientRegisterSettings::GetClientPingPort() const {
  const std::uint32_t ping = GetIntSetting("PingRequestPort", 0);
  // A stored 0 counts as unset for the ping port alone; a 0 in UDPMessagePort is returned as it
  // is.
  return ping != 0 ? ping : GetIntSetting("UDPMessagePort", 52311);
}

TimeInterval ClientRegisterSettings::GetBatchDelay() const {
  // The cast comes first so that the product is 64-bit: 1000 gives 1,000,000, while 4294967295
  // would overflow 32 bits.
  return static_cast<TimeInterval>(GetIntSetting("BatchDelay", 1000)) * 1000;
}

TimeInterval ClientRegisterSettings::GetRegistrationExpirationPeriod() const {
  // 1440 minutes give 86,400,000,000 microseconds, one day, already too large for 32 bits.
  return static_cast<TimeInterval>(GetIntSetting("ClientRegistrationExpirationPeriod", 1440)) * 60'000'000;
}

CopiedUString<UTF8> ReadParentRelayURL() {
  return ReadClientRegisterString("ParentRelayURL", MakeRef(DefaultParentRelayURL), 2);
}

CopiedUString<UTF8> ReadBulkClientRegisterURL() {
  std::string text(AsStringView(ReadParentRelayURL().Ref()));
  const std::string from = "clientregister.exe";
  const std::string to = "BulkClientRegister.exe";
  // The search resumes behind the inserted text, so no replacement is scanned again. A URL without
  // the name passes through unchanged.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return CopiedUString<UTF8>(MakeRef(text));
}

FileLocation ReadRegistrationListLocation() {
  const std::string rooted = UnixPlatform::RootedPath(DefaultRegistrationListLocation);
  std::string text(AsStringView(
      ReadClientRegisterString("RegistrationList Location", MakeRef(rooted), 1).Ref()));
  if (text.empty()) {
    char buffer[4096];
    // A working directory whose path does not fit the buffer, or cannot be read, becomes the
    // relative ".".
    const std::string cwd = ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : ".";
    return FileLocation::Child(FileLocation(MakeRef(cwd)), MakeRef("RegistrationList.txt"));
  }
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  FileLocation location(MakeRef(UnixPlatform::RootedPath(text)));
  ForceDirectoryExistenceUnchecked(location.Parent());
  return location;
}

FileLocation GetRegistrationListDatabaseLocation() {
  return FileLocation::Child(ReadRegistrationListLocation().Parent(), MakeRef("registrationlist.db"));
}

ParentMissingException::ParentMissingException() : ExceptionPL(MakeRef("No parent relay is configured")) {}

#pragma once
// The registration plug-ins of the relay's HTTP server, registered in one
// call: ClientRegister, BulkClientRegister (both paths each) and
// relay-chain-version.
#include <cstdint>
#include <functional>

class ClientCommandSource;
class ClientRegistrationList;
class IPAddress;
class HTTPPlugInTable;
class HTTPRequester;
class RegistrationDeployment;

// `authenticationMode`: 2 on an authenticating relay, else 0. `commands`
// (may be null) serves the notification requests and command polls of
// ClientRegister; `isParent` tells the parent's addresses.
void RegisterRegistrationPlugIns(HTTPPlugInTable& table, ClientRegistrationList& list,
                                 HTTPRequester& parentRequester, RegistrationDeployment& deployment,
                                 std::int32_t authenticationMode, ClientCommandSource* commands = nullptr,
                                 std::function<bool(const IPAddress&)> isParent = {});

#pragma once
// The registration plug-ins of the relay's HTTP server, registered in one
// call: ClientRegister, BulkClientRegister (both paths each) and
// relay-chain-version.
#include <cstdint>

class ClientRegistrationList;
class HTTPPlugInTable;
class HTTPRequester;
class RegistrationDeployment;

// `authenticationMode`: 2 on an authenticating relay, else 0.
void RegisterRegistrationPlugIns(HTTPPlugInTable& table, ClientRegistrationList& list,
                                 HTTPRequester& parentRequester, RegistrationDeployment& deployment,
                                 std::int32_t authenticationMode);

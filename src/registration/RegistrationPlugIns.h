#pragma once
// The registration plug-ins of the relay's HTTP server, registered in one
// call: ClientRegister (both paths) and relay-chain-version.
#include <cstdint>

class ClientRegistrationList;
class HTTPPlugInTable;
class HTTPRequester;
class RegistrationDeployment;

// 2 when ("VLTRelay", "Comm", "Authenticating") in scope 2 is non-zero, else 0.
std::int32_t ReadRelayAuthenticationMode();

void RegisterRegistrationPlugIns(HTTPPlugInTable& table, ClientRegistrationList& list,
                                 HTTPRequester& parentRequester, RegistrationDeployment& deployment,
                                 std::int32_t authenticationMode);

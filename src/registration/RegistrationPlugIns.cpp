#include "registration/RegistrationPlugIns.h"

#include <memory>

#include "http/server/HTTPPlugIn.h"
#include "registration/ClientRegisterPlugIn.h"
#include "registration/RelayChainVersionPlugIn.h"
#include "settings/TypedSettings.h"

std::int32_t ReadRelayAuthenticationMode() {
  return ConfigurationNumber(2, "VLTRelay", "Comm", "Authenticating", 0).Value() != 0 ? 2 : 0;
}

void RegisterRegistrationPlugIns(HTTPPlugInTable& table, ClientRegistrationList& list,
                                 HTTPRequester& parentRequester, RegistrationDeployment& deployment,
                                 std::int32_t authenticationMode) {
  table.Register(std::make_unique<ClientRegisterPlugIn>(list, parentRequester, deployment, authenticationMode));
  table.Register(std::make_unique<RelayChainVersionPlugIn>(authenticationMode, parentRequester, deployment));
}

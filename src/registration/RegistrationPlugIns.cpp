#include "registration/RegistrationPlugIns.h"

#include <memory>

#include "http/server/HTTPPlugIn.h"
#include "registration/BulkClientRegisterPlugIn.h"
#include "registration/ClientRegisterPlugIn.h"
#include "registration/RelayChainVersionPlugIn.h"

void RegisterRegistrationPlugIns(HTTPPlugInTable& table, ClientRegistrationList& list,
                                 HTTPRequester& parentRequester, RegistrationDeployment& deployment,
                                 std::int32_t authenticationMode, ClientCommandSource* commands,
                                 std::function<bool(const IPAddress&)> isParent) {
  auto clientRegister = std::make_unique<ClientRegisterPlugIn>(list, parentRequester, deployment, authenticationMode);
  clientRegister->SetCommandSource(commands, std::move(isParent));
  table.Register(std::move(clientRegister));
  table.Register(std::make_unique<BulkClientRegisterPlugIn>(list, parentRequester, deployment, authenticationMode));
  table.Register(std::make_unique<RelayChainVersionPlugIn>(authenticationMode, parentRequester, deployment));
}

// The relay process: "VLTRelay" detaches and runs as a daemon;
// "VLTRelay -noservice" runs in the foreground.
#include "foundation/errors/Exceptions.h"
#include "relay/RelayRun.h"
#include "relay/SystemService.h"

int main(int argc, char** argv) {
  InstallMemoryFullHandler();
  SystemService service(MakeRef("VLTRelay"), MakeRef("Veltro Keystone VLTRelay"), RelayRun, RelayStopCallback);
  return service.Run(argc, argv);
}

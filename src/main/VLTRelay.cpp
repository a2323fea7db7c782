// The relay process: "VLTRelay" detaches and runs as a daemon;
// "VLTRelay -noservice" runs in the foreground.
#include "foundation/errors/Exceptions.h"
#include "foundation/system/HeapPages.h"
#include "relay/RelayRun.h"
#include "relay/SystemService.h"

int main(int argc, char** argv) {
  // Before any thread: the trees of JSON from outside, read on many request
  // threads at once, stay within their budget only while the memory one of
  // them frees goes to the next (HeapPages.h).
  CapHeapArenas();
  InstallMemoryFullHandler();
  SystemService service(MakeRef("VLTRelay"), MakeRef("Veltro Keystone VLTRelay"), RelayRun, RelayStopCallback);
  return service.Run(argc, argv);
}

#pragma once
// The outermost shell of the relay process: daemonising, signal handling and
// the call of the service's run function.
//
//   int main(int argc, char** argv) {
//     InstallMemoryFullHandler();
//     SystemService service(MakeRef("VLTRelay"), MakeRef("Veltro Keystone VLTRelay"), RelayRun, RelayStopCallback);
//     return service.Run(argc, argv);
//   }
//
// Signals. SIGTERM and SIGINT ask the service to stop: the stop function runs
// once per signal. SIGHUP (a closing terminal, a supervisor's reload) is
// ignored with one critical line each time, so the relay never ends without
// its shutdown steps. SIGCHLD reaps every finished child process (the download
// plug-ins' owners test their children with non-blocking waits and take
// "no such child" as "ended"). The handlers themselves only write the signal
// number into a pipe; a thread of its own ("ServiceSignals") reads it and does
// the work, so logging and locking never happen in signal context. SIGPIPE and
// SIGALRM get handlers that do nothing: a write to a closed socket fails with
// EPIPE instead of ending the process, and, unlike the ignore disposition,
// programs the relay starts get the default actions back. Every handler is
// installed with SA_RESTART, so no blocking call fails with EINTR because of
// them.
#include "foundation/text/UString.h"
#include "platform/threads/Event.h"

// Signalled by the relay's stop callback; never reset. Every loop that must
// end on a stop is handed this event.
extern Event ProcessStopEvent;

class SystemService {
 public:
  // The run function's result is the process's exit status.
  using RunFunction = int (*)();
  using Function = void (*)();

  // Copies the names and keeps the two functions.
  SystemService(UStringRef<UTF8> shortName, UStringRef<UTF8> longName, RunFunction run, Function stop);
  virtual ~SystemService() = default;
  SystemService(const SystemService&) = delete;
  SystemService& operator=(const SystemService&) = delete;

  // Detaches from the terminal unless an argument is exactly "-noservice",
  // installs the signal handling and calls the run function. The exit
  // status: the run function's result, 1 when it threw (swallowed) or a fork
  // failed. The invoking process of a detaching start returns 0 at once.
  int Run(int argc, char** argv);

  const CopiedUString<UTF8>& ShortName() const { return shortName_; }
  const CopiedUString<UTF8>& LongName() const { return longName_; }

 private:
  CopiedUString<UTF8> shortName_;
  CopiedUString<UTF8> longName_;
  RunFunction run_;
  Function stop_;
};

// True when one of the arguments, the program name included, is exactly
// "-noservice" (byte for byte, over its whole length).
bool HasNoServiceArgument(int argc, char** argv);

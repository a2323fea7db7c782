// A stand-in service for the tests of the process shell: the real
// SystemService and stop callback around a run function that reports what it
// sees into the file named by VLT_PROBE_REPORT and then waits for the stop.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/errors/Exceptions.h"
#include "relay/RelayRun.h"
#include "relay/SystemService.h"

namespace {

std::string report;

void Report(const std::string& line) {
  report += line + "\n";
  const char* path = std::getenv("VLT_PROBE_REPORT");
  if (path == nullptr) return;
  const std::string temporary = std::string(path) + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) return;
  std::fputs(report.c_str(), file);
  std::fclose(file);
  std::rename(temporary.c_str(), path);
}

// A finished child must disappear without anyone waiting for it.
bool ChildIsReaped() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  for (int i = 0; i < 30000; ++i) {
    if (::kill(child, 0) != 0 && errno == ESRCH) return true;
    ::usleep(1000);
  }
  return false;
}

int ProbeRun() {
  Report("pid " + std::to_string(::getpid()));
  if (std::getenv("VLT_PROBE_CHILD") != nullptr) Report(ChildIsReaped() ? "reaped" : "zombie");
  (void)ProcessStopEvent.Wait(UnlimitedWaitAbove + 1);
  Report("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  InstallMemoryFullHandler();
  SystemService service(MakeRef("VLTRelay"), MakeRef("Veltro Keystone VLTRelay"), ProbeRun, RelayStopCallback);
  return service.Run(argc, argv);
}

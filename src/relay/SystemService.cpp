#include "relay/SystemService.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "foundation/errors/LogSeam.h"
#include "platform/threads/Thread.h"

Event ProcessStopEvent;

namespace {

// The pipe between the signal handlers and the thread that acts on them.
// Created once per process and never closed, so a signal arriving while the
// process ends never writes into a descriptor that was reused.
int SignalPipe[2] = {-1, -1};

// Written into the pipe to end the signal thread; no signal has number 0.
constexpr unsigned char StopReading = 0;

extern "C" void ForwardSignal(int signalNumber) {
  const int savedErrno = errno;
  const unsigned char byte = static_cast<unsigned char>(signalNumber);
  // Non-blocking: when the pipe is full the signal is dropped, and the ones
  // already queued do the same work.
  (void)!::write(SignalPipe[1], &byte, 1);
  errno = savedErrno;
}

extern "C" void DoNothing(int) {}

void Install(int signalNumber, void (*handler)(int)) {
  struct sigaction action{};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signalNumber, &action, nullptr);
}

bool OpenSignalPipe() {
  if (SignalPipe[0] >= 0) return true;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  SignalPipe[0] = ends[0];
  SignalPipe[1] = ends[1];
  return true;
}

void ReapChildren() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Reads signal numbers from the pipe and carries them out.
class SignalThread : public Callable<void (*)()> {
 public:
  explicit SignalThread(SystemService::Function stop) : stop_(stop) {}

  void Run() override {
    SetCurrentThreadName("ServiceSignals");
    for (;;) {
      unsigned char signalNumber = 0;
      const ssize_t n = ::read(SignalPipe[0], &signalNumber, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || signalNumber == StopReading) return;
      try {
        if (signalNumber == SIGTERM || signalNumber == SIGINT) {
          stop_();
        } else if (signalNumber == SIGHUP) {
          if (IsLogCategoryEnabled("critical")) {
            LogMessage("critical") << "VLT Relay ignored SIGHUP (SIGTERM stops it)";
          }
        } else if (signalNumber == SIGCHLD) {
          ReapChildren();
        }
      } catch (...) {
        // The stop function logs; nothing else can be done here.
      }
    }
  }

 private:
  SystemService::Function stop_;
};

enum class StartOutcome { Continue, ReturnZero, ReturnOne };

void RedirectStandardStreamsToNull() {
  // Every inherited descriptor goes, then 0, 1 and 2 come back on /dev/null.
  if (::close_range(0, ~0U, 0) != 0) {
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 0; fd < limit; ++fd) ::close(static_cast<int>(fd));
  }
  const int in = ::open("/dev/null", O_RDWR);
  (void)in;
  (void)!::dup(0);
  (void)!::dup(0);
}

// fork, setsid, fork again: the grandchild is the daemon, with no controlling
// terminal, "/" as working directory and the standard streams on /dev/null.
StartOutcome Detach() {
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return StartOutcome::ReturnOne;
  }
  if (pid > 0) return StartOutcome::ReturnZero;

  ::setsid();
  pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    ::_exit(1);
  }
  // The first child leaves at once, without running the exit handlers of the
  // image it shares with the daemon.
  if (pid > 0) ::_exit(0);

  (void)!::chdir("/");
  RedirectStandardStreamsToNull();
  return StartOutcome::Continue;
}

}  // namespace

bool HasNoServiceArgument(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && std::strcmp(argv[i], "-noservice") == 0) return true;
  }
  return false;
}

SystemService::SystemService(UStringRef<UTF8> shortName, UStringRef<UTF8> longName, RunFunction run, Function stop)
    : shortName_(shortName), longName_(longName), run_(run), stop_(stop) {}

int SystemService::Run(int argc, char** argv) {
  if (!HasNoServiceArgument(argc, argv)) {
    switch (Detach()) {
      case StartOutcome::ReturnZero:
        return 0;
      case StartOutcome::ReturnOne:
        return 1;
      case StartOutcome::Continue:
        break;
    }
  }

  // Without the pipe the stop signals keep their default action (the
  // process ends); everything else still works.
  const bool forwarding = OpenSignalPipe();
  SignalThread reader(stop_);
  Thread signalThread;
  if (forwarding) {
    try {
      signalThread = Thread(reader);
      for (int signalNumber : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) Install(signalNumber, ForwardSignal);
    } catch (...) {
      // No thread to act on them: the stop signals keep their default action.
    }
  }
  Install(SIGPIPE, DoNothing);
  Install(SIGALRM, DoNothing);

  int status = 0;
  try {
    if (run_ != nullptr) status = run_();
  } catch (...) {
    status = 1;
  }

  if (!signalThread.IsEmpty()) {
    const unsigned char stop = StopReading;
    while (::write(SignalPipe[1], &stop, 1) < 0 && errno == EINTR) {
    }
    try {
      signalThread.Join();
    } catch (...) {
    }
  }
  return status;
}

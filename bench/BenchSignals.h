#pragma once
// How the bench servers end: on SIGINT or SIGTERM. BlockStopSignals is
// called first thing in main, before any thread starts, so every thread
// inherits the blocked mask and the signal is left to WaitForStopSignal.
// A peer that hangs up mid-answer must not end the bench either.
#include <pthread.h>
#include <signal.h>

inline sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return signals;
}

inline void WaitForStopSignal(const sigset_t& signals) {
  int signal = 0;
  sigwait(&signals, &signal);
}

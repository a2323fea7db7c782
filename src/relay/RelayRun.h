#pragma once
// RelayRun: the relay's run function. Everything the relay does happens
// inside this call: it prepares the process (configuration, log, libraries,
// crypto), takes the single-instance lock, builds the long-lived objects,
// schedules the tasks, serves HTTP until ProcessStopEvent is signalled and
// then shuts everything down in reverse order. Failures are critical log
// lines followed by an orderly return. The result is the process's exit
// status: 1 when a failure that no step handled ended the run (its line is
// "Error detected during RelayRun() :" and the failure's message), else 0.
//
// RelayStopCallback is the stop function of the service: it logs
// "VLT Relay received stop request" (critical) and signals ProcessStopEvent.

int RelayRun();
void RelayStopCallback();

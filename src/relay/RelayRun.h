#pragma once
// RelayRun: the relay's run function. Everything the relay does happens
// inside this call: it prepares the process (configuration, log, libraries,
// crypto), takes the single-instance lock, builds the long-lived objects,
// schedules the tasks, serves HTTP until ProcessStopEvent is signalled and
// then shuts everything down in reverse order. Failures are critical log
// lines followed by an orderly return; nothing is reported through a result.
//
// RelayStopCallback is the stop function of the service: it logs
// "VLT Relay received stop request" (critical) and signals ProcessStopEvent.

void RelayRun();
void RelayStopCallback();

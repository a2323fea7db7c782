// The start-up steps whose subsystems this build does not have yet. Each says
// so in the log. A step whose failure ends start-up throws
// StartupStepNotBuilt; a step whose absence changes nothing the relay does
// now is skipped. The subsystem that provides the step replaces its function
// here with the real one.
#include "relay/StartupSteps.h"


// Until these exist the relay runs without them: it serves what it has
// (the masthead, static files, metrics) and the plug-ins that need them are
// not registered.
void BuildSkeinRequestManager() { LogStepSkipped("Skein request manager (peer sharing)"); }

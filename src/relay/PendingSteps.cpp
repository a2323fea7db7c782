// The start-up steps whose subsystems this build does not have yet. Each says
// so in the log. A step whose failure ends start-up throws
// StartupStepNotBuilt; a step whose absence changes nothing the relay does
// now is skipped. The subsystem that provides the step replaces its function
// here with the real one.
#include "relay/StartupSteps.h"

// No step is pending in this build.

// The status program's start-up: facilities, executables, fonts, configuration, SA818 pin, panel,
// then the main loop.
#pragma once

namespace ostrel {

// Runs the status program; returns the process exit status.
int run_status_program(int argc, char** argv);

}  // namespace ostrel

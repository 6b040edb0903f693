// What the program does with the launch contract before its own code runs: it keeps the name it was
// invoked by and the directory of its single file, watches the launcher, and lets an interrupt that
// arrives both directly and through the launcher count once.
#pragma once
#include <string>

#include "event_loop.h"

namespace ostrel {

// Takes FENDRA_ORIGINAL_ARGV0 and FENDRA_ONEFILE_DIRECTORY out of the environment, installs the
// program's interrupt handler with the duplicate-interrupt filter over it, and opens the launcher
// watch when FENDRA_ONEFILE_PARENT holds a whole decimal number.
void init_runtime_layer(int argc, char** argv);

// The name by which the program was invoked (argv[0] without the launcher).
const std::string& original_argv0();
// The directory that holds the program's single file (its own executable's without the launcher).
const std::string& onefile_directory();

// The launcher watch, for the loop's poll: a pidfd of the launcher, which becomes readable when the
// launcher has ended. Then it raises the program interrupt, and the process ends with status 1 five
// seconds later at the latest (SIGALRM, whose handler only calls _exit). nullptr when there is no
// launcher to watch: none named, or it had already gone at the start (then the interrupt is raised and
// the five seconds run at once).
EventSource* launcher_watch();

// Layers the duplicate-interrupt filter over the SIGINT handler in place, if that is a real handler.
// Part of init_runtime_layer; public so that the filter can be exercised over another handler.
void install_duplicate_interrupt_filter();

}  // namespace ostrel

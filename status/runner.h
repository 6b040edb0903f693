// The one way the status program runs another program.
#pragma once
#include <string>
#include <vector>

namespace ostrel {

// Runs cmd (no shell) with standard output and error joined, under a time-out in seconds.
// Gives the output (invalid UTF-8 dropped); empty text when the program cannot be started or
// the time-out expires. A SIGINT kills the command and throws Interrupted.
std::string run_command(const std::vector<std::string>& cmd, double timeout = 2.0);

}  // namespace ostrel

// The requests on the command line that are answered without starting the status display.
#pragma once
#include <optional>

namespace ostrel {

// "--help" or "-h": the usage on standard output. "--check-config [FILE]": the configuration check
// on standard output. "--doctor": the doctor's findings (doctor.h), the only one of them that drives
// the panel. Gives the exit status when it answered one of them, none when the display is to start;
// every other argument ("--debug" among them) is left to the display or the doctor.
std::optional<int> answer_command_line(int argc, char** argv);

}  // namespace ostrel

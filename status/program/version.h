// `ostrel --version`: the program's version and those of the libraries it runs with, answered before
// anything else starts (no configuration, no panel, no runtime layer).
#pragma once
#include <cstdio>

namespace ostrel {

// True when an argument is exactly "--version".
bool version_requested(int argc, char** argv);

// Writes the version report; 0 once it is written.
int print_version(std::FILE* out);

}  // namespace ostrel

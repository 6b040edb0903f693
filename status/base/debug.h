// The status program's only diagnostic output.
#pragma once
#include <string_view>

namespace ostrel {

// Debug output is on when any argument is exactly "--debug" or OSTREL_DEBUG is exactly "1".
void init_debug(int argc, char** argv);
bool debug_enabled();
void set_debug_enabled(bool on);

// Writes "[DEBUG] " + message + "\n" to standard error as one write, when debug output is on.
// Control characters but tab and line break are written as U+FFFD.
void debug(std::string_view message);

}  // namespace ostrel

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

// How often a repeated kind of debug line is written at most, on the program clock.
inline constexpr double DEBUG_REPEAT_EVERY = 60.0;

// Writes `message` as debug() does, unless a line of the same `kind` (a command, a report, a node's
// kind of failure) was written within the last DEBUG_REPEAT_EVERY s and `changed` is false: the
// loop asks four times a second, and a node linked to a big hub would otherwise fill the journal
// with the same lines. The next line of a kind says how many were left out before it. Kinds are
// remembered up to a fixed number, the longest quiet forgotten first; turning debug output on
// forgets them all.
void debug_repeated(std::string_view kind, std::string_view message, bool changed = false);

}  // namespace ostrel

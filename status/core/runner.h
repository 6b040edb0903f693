// The one way the status program runs another program.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// The most output of one command that is kept; the rest is read and dropped.
inline constexpr size_t MAX_COMMAND_OUTPUT = 1 << 20;

// Appends a chunk of output to out, which keeps at most MAX_COMMAND_OUTPUT bytes; the rest is
// counted in dropped.
void append_capped(std::string& out, std::string_view chunk, size_t& dropped);

// Seconds as the time-out debug lines write them ("2", "0.5").
std::string format_seconds(double seconds);

// The debug line for output cut at MAX_COMMAND_OUTPUT; source names where it came from.
void debug_output_cut(const std::string& source, size_t dropped);

// Runs cmd (no shell) with standard output and error joined, under a time-out in seconds.
// Gives the output (at most MAX_COMMAND_OUTPUT bytes, invalid UTF-8 dropped); empty text when the program
// cannot be started or the time-out expires. A SIGINT kills the command and throws Interrupted.
std::string run_command(const std::vector<std::string>& cmd, double timeout = 2.0);

}  // namespace ostrel

// Asterisk's control socket: the question "asterisk -rx" asks, asked without starting a process.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

namespace ostrel {

// The longest request Asterisk reads at once: "cli quit after ", the command and the NUL.
inline constexpr size_t MAX_ASTERISK_REQUEST = 512;

// Connects to Asterisk's control socket at path, waits for its greeting line, sends
// "cli quit after COMMAND" and a NUL, and reads the answer until Asterisk closes the connection, all
// within timeout seconds; the answer is capped and cleaned like a command's output.
// None when the socket cannot carry the question (no socket, refused, not permitted, closed before
// the greeting, a request too long or holding a line break): the caller then runs the command.
// Once the greeting has come the answer stands: a time-out or a lost connection gives empty text.
// An interrupt throws Interrupted.
std::optional<std::string> ask_asterisk_socket(const std::string& path, const std::string& command,
                                               double timeout);

}  // namespace ostrel

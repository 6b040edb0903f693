// Lines on standard error as the journal reads them. Under systemd, JOURNAL_STREAM holds the device
// and inode ("DEV:INO") of the stream that the journal reads; when standard error is that stream, each
// line starts with its syslog priority ("<3>" and so on) so the journal files it at that level.
// Anywhere else the lines are written exactly as they are.
#pragma once
#include <string>
#include <string_view>

namespace ostrel {

inline constexpr int PRIORITY_ERROR = 3;
inline constexpr int PRIORITY_WARNING = 4;
inline constexpr int PRIORITY_NOTICE = 5;
inline constexpr int PRIORITY_DEBUG = 7;

// Looks at JOURNAL_STREAM and standard error again (at start, and in tests).
void detect_journal_stream();
bool stderr_is_journal();

// The line as it goes to standard error: "<N>" + text when standard error is the journal, else text.
std::string stderr_line(int priority, std::string_view text);
// Writes text and a line break to standard error as one write, with its priority for the journal.
void tell_stderr(int priority, std::string_view text);

// Appends text from outside (command output, answers, files) to a line for standard error with
// each control character but the tab written as U+FFFD: a NUL would end the journal's record and
// let the text forge the next one's priority, and other controls would drive a terminal.
void append_printable(std::string& line, std::string_view text);

}  // namespace ostrel

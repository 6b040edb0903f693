// The launcher's process-wide values and the steps that its parts share. The launcher is one thread;
// its termination-signal handler only records a stop request, and the main flow acts on it.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

inline constexpr size_t PATH_CAPACITY = 4096;
inline constexpr int LAUNCHER_FAILURE = 2;

// Placed in read-only data by the packaging step: header, entries, end marker, trailer.
extern "C" const unsigned char attached_payload_data[];

extern char run_directory[PATH_CAPACITY];
extern char main_program_path[PATH_CAPACITY];
extern volatile sig_atomic_t stop_requested;  // a termination signal arrived before the main program ran
// The run directory as this launch made it: the clean-up removes nothing else.
extern bool run_directory_made;
extern dev_t run_directory_device;
extern ino_t run_directory_inode;

// Called with the step's name as the launch passes it ("handlers installed", "run directory made",
// "unpacked", "main program ended"); a test build holds the launch there.
extern "C" void launch_step_reached(const char* step);

// The running executable as "/proc/self/exe" names it; read once, then cached. Aborts when unreadable.
const char* own_executable_path();

// "<3>" when standard error (or standard output) is the journal's stream, as JOURNAL_STREAM names it
// under systemd, so the journal files the launcher's messages as errors; "" anywhere else. Set once
// by detect_journal_streams at the start of the main flow.
extern const char* stderr_priority;
extern const char* stdout_priority;
void detect_journal_streams();

// "<text>: <system error text>\n" on standard error.
void report_system_error(const char* text, int error_number);

// Expands the placeholders of a path template into output (capacity bytes, terminator included).
// Returns false for an unknown placeholder or a literal that does not fit; aborts when a placeholder's
// value does not fit or FENDRA_ONEFILE_PARENT is not a decimal number.
bool expand_template_path(char* output, const char* template_text, size_t capacity);
// The processor's free-running counter (cntvct_el0 on aarch64, the time-stamp counter on x86-64),
// which seeds {RANDOM} when /dev/urandom cannot be read.
uint64_t free_running_counter();

// Makes run_directory (it must be new) and writes every payload entry below it; ends the launcher
// with status 2 on any failure. A stop request ends the launch: with status 0 before the header is
// accepted, afterwards as end_stopped_launch does.
void unpack_payload();
bool create_parent_directories(const char* path);
bool ensure_directory(const char* path);

// Interrupts the main program unless forward is false (it then has its own copy of the signal), gives
// it 5 s, kills it if it still runs, and collects it.
void stop_main_program(pid_t pid, bool forward);
// Removes the run directory, only while it is the one this launch made.
void remove_own_run_directory();
// A stop that came before the main program started: what was written goes, and the launch ends
// quietly with status 2.
[[noreturn]] void end_stopped_launch();
// Removes a directory and everything below it without following links or leaving its file system;
// 0 when all of it went. Entries whose path would exceed PATH_CAPACITY - 1 characters are left.
int remove_directory_tree(const char* path);

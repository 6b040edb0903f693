// The launcher's process-wide values and the steps that its parts share. The launcher is one thread;
// the termination-signal handler is the only other entry into this code, so every value it reads is
// a sig_atomic_t and every function it reaches is async-signal-safe.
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
extern volatile sig_atomic_t child_pid;             // 0 until the fork has succeeded
extern volatile sig_atomic_t remove_run_directory;  // set once the payload header is accepted
extern volatile sig_atomic_t child_collected;       // once set, no signal goes to child_pid
extern volatile sig_atomic_t stop_requested;        // a termination signal has arrived
// The run directory as this launch made it: the clean-up removes nothing else. Both identity values
// are written with the termination signals blocked, before run_directory_made is set.
extern volatile sig_atomic_t run_directory_made;
extern dev_t run_directory_device;
extern ino_t run_directory_inode;

// The running executable as "/proc/self/exe" names it; read once, then cached. Aborts when unreadable.
const char* own_executable_path();

// "<3>" when standard error (or standard output) is the journal's stream, as JOURNAL_STREAM names it
// under systemd, so the journal files the launcher's messages as errors; "" anywhere else. Set once
// by detect_journal_streams at the start of the main flow.
extern const char* stderr_priority;
extern const char* stdout_priority;
void detect_journal_streams();

// "<text>: <system error text>\n" on standard error. Main flow only (uses stdio).
void report_system_error(const char* text, int error_number);
// The same message without stdio, for the clean-up.
void write_system_error(const char* text, int error_number);

// Expands the placeholders of a path template into output (capacity bytes, terminator included).
// Returns false for an unknown placeholder or a literal that does not fit; aborts when a placeholder's
// value does not fit or FENDRA_ONEFILE_PARENT is not a decimal number.
bool expand_template_path(char* output, const char* template_text, size_t capacity);
// The processor's free-running counter (cntvct_el0 on aarch64, the time-stamp counter on x86-64),
// which seeds {RANDOM} when /dev/urandom cannot be read.
uint64_t free_running_counter();

// Makes run_directory (it must be new) and writes every payload entry below it; ends the launcher
// with status 2 on any failure. Returns early, with nothing more written, once a stop is requested.
void unpack_payload();
bool create_parent_directories(const char* path);
bool ensure_directory(const char* path);

// The handler for SIGINT, SIGQUIT and SIGTERM (SA_SIGINFO form).
void on_termination_signal(int signal_number, siginfo_t* info, void* context);
// Optionally interrupts the main program, gives it 5 s, kills it, then removes the run directory.
void stop_program_and_clean_up(bool forward);
// Removes a directory and everything below it without following links or leaving its file system;
// 0 when all of it went. Entries whose path would exceed PATH_CAPACITY - 1 characters are left.
int remove_directory_tree(const char* path);

// The three termination signals, blocked while a clean-up or a reap runs so that neither nests.
void block_termination_signals(sigset_t* previous);

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "launcher.h"

char run_directory[PATH_CAPACITY];
char main_program_path[PATH_CAPACITY];
volatile sig_atomic_t child_pid = 0;
volatile sig_atomic_t remove_run_directory = 0;
volatile sig_atomic_t child_collected = 0;

static char executable_path[PATH_CAPACITY];

const char* own_executable_path() {
    if (executable_path[0] != '\0') return executable_path;
    // Left unresolved on purpose: the text is exactly what the kernel reports.
    if (readlink("/proc/self/exe", executable_path, PATH_CAPACITY - 1) < 0) abort();
    return executable_path;
}

void report_system_error(const char* text, int error_number) {
    fprintf(stderr, "%s: %s\n", text, strerror(error_number));
}

void block_termination_signals(sigset_t* previous) {
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGQUIT);
    sigaddset(&termination, SIGTERM);
    sigprocmask(SIG_BLOCK, &termination, previous);
}

/*
 * Holds the launcher's path buffers and flags of a type that a signal handler may write, and
 * resolves the executable's path on first use. Error messages take their prefix from
 * stderr_priority, so journal detection has to run before the first report; until then the prefix
 * is empty.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher.h"

char run_directory[PATH_CAPACITY];
char main_program_path[PATH_CAPACITY];
volatile sig_atomic_t child_pid = 0;
volatile sig_atomic_t remove_run_directory = 0;
volatile sig_atomic_t child_collected = 0;

// Static storage starts zeroed: an empty first byte means "not read yet", and since readlink adds
// no terminator, the last byte it may not fill ends the text.
static char executable_path[PATH_CAPACITY];

const char* own_executable_path() {
    if (executable_path[0] != '\0') return executable_path;
    // Left unresolved on purpose: the text is exactly what the kernel reports.
    if (readlink("/proc/self/exe", executable_path, PATH_CAPACITY - 1) < 0) abort();
    return executable_path;
}

const char* stderr_priority = "";
const char* stdout_priority = "";

namespace {

bool is_journal_stream(int fd, const char* stream) {
    unsigned long long device = 0, inode = 0;
    int used = 0;
    if (sscanf(stream, "%llu:%llu%n", &device, &inode, &used) != 2 || stream[used] != '\0') return false;
    struct stat st;
    return fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

}  // namespace

void detect_journal_streams() {
    const char* stream = getenv("JOURNAL_STREAM");
    if (stream == nullptr) return;
    if (is_journal_stream(STDERR_FILENO, stream)) stderr_priority = "<3>";
    if (is_journal_stream(STDOUT_FILENO, stream)) stdout_priority = "<3>";
}

void report_system_error(const char* text, int error_number) {
    fprintf(stderr, "%s%s: %s\n", stderr_priority, text, strerror(error_number));
}

// Adds to the mask already in force and stores the old one in *previous, with which the caller can
// restore it. A signal that arrives meanwhile stays pending.
void block_termination_signals(sigset_t* previous) {
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGQUIT);
    sigaddset(&termination, SIGTERM);
    sigprocmask(SIG_BLOCK, &termination, previous);
}

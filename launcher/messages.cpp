// The launcher's system-error messages: the step's text, ": ", the system's text for the error.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher.h"

const char* stderr_priority = "";
const char* stdout_priority = "";

static bool is_journal_stream(int fd, const char* stream) {
    unsigned long long device = 0, inode = 0;
    int used = 0;
    // %n records how many characters were read without adding to the count of 2, so the whole
    // value must be two numbers: "8:1234" passes, while "8:1234x" leaves used at 6, on the x, and
    // fails.
    if (sscanf(stream, "%llu:%llu%n", &device, &inode, &used) != 2 || stream[used] != '\0') return false;
    struct stat st;
    return fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

void detect_journal_streams() {
    const char* stream = getenv("JOURNAL_STREAM");
    if (stream == nullptr) return;
    // Each stream is tested by itself, so one that is redirected elsewhere keeps its empty prefix.
    if (is_journal_stream(STDERR_FILENO, stream)) stderr_priority = "<3>";
    if (is_journal_stream(STDOUT_FILENO, stream)) stdout_priority = "<3>";
}

void report_system_error(const char* text, int error_number) {
    fprintf(stderr, "%s%s: %s\n", stderr_priority, text, strerror(error_number));
}

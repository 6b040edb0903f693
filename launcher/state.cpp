// The launcher's process-wide values and the cached path of its own executable.
#include <stdlib.h>
#include <unistd.h>

#include "launcher.h"

char run_directory[PATH_CAPACITY];
char main_program_path[PATH_CAPACITY];
volatile sig_atomic_t stop_requested = 0;
bool run_directory_made = false;
dev_t run_directory_device;
ino_t run_directory_inode;

static char executable_path[PATH_CAPACITY];

const char* own_executable_path() {
    if (executable_path[0] != '\0') return executable_path;
    // Left unresolved on purpose: the text is exactly what the kernel reports.
    if (readlink("/proc/self/exe", executable_path, PATH_CAPACITY - 1) < 0) abort();
    return executable_path;
}

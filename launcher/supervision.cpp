// Stopping the main program and removing the run directory. Everything here may run inside the
// termination-signal handler, so it uses system calls only: no stdio, no heap, no directory streams.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "launcher.h"

namespace {

constexpr long PAUSE_NS = 200000000;  // 200 ms between polls of the child
constexpr long GRACE_SECONDS = 5;

void send_to_child(pid_t pid, int signal_number) {
    if (!child_collected) kill(pid, signal_number);
}

// waitpid without blocking; EINTR is retried at once and costs no pause.
pid_t poll_child(pid_t pid) {
    for (;;) {
        pid_t result = waitpid(pid, nullptr, WNOHANG);
        if (result >= 0 || errno != EINTR) return result;
    }
}

// The perror form, built without stdio: strerrordesc_np returns static text.
void write_waitpid_error(int error_number) {
    char message[256];
    const char* text = strerrordesc_np(error_number);
    if (text == nullptr) text = "Unknown error";
    size_t length = 0;
    const char* parts[] = {stderr_priority, "waitpid", ": ", text, "\n"};
    for (const char* part : parts) {
        size_t part_length = strlen(part);
        if (part_length > sizeof message - length) part_length = sizeof message - length;
        memcpy(message + length, part, part_length);
        length += part_length;
    }
    ssize_t ignored = write(STDERR_FILENO, message, length);
    (void)ignored;
}

void stop_child(pid_t pid, bool forward) {
    if (forward) send_to_child(pid, SIGINT);
    pid_t result = poll_child(pid);
    long long paused_ns = 0;
    while (result == 0) {
        result = poll_child(pid);
        if (result != 0) break;
        timespec pause{0, PAUSE_NS};
        nanosleep(&pause, nullptr);  // a pause cut short by a signal still counts whole
        paused_ns += PAUSE_NS;
        if (paused_ns / 1000000000 >= GRACE_SECONDS) {
            // Not collected here: the main flow's blocking wait collects the killed child.
            send_to_child(pid, SIGKILL);
            return;
        }
    }
    if (result > 0 || errno == ECHILD) {
        child_collected = 1;
        return;
    }
    write_waitpid_error(errno);
    send_to_child(pid, SIGKILL);
}

// Removes everything below the open directory. Entries are reached relative to their directory's
// descriptor and subdirectories are opened with O_NOFOLLOW, so a link is only ever unlinked and
// nothing outside the tree is touched.
int remove_entries(int directory) {
    alignas(dirent64) char entries[2048];
    for (;;) {
        ssize_t filled = getdents64(directory, entries, sizeof entries);
        if (filled <= 0) return 0;  // the end and a read failure are not told apart
        for (ssize_t offset = 0; offset < filled;) {
            const dirent64* entry = reinterpret_cast<const dirent64*>(entries + offset);
            offset += entry->d_reclen;
            const char* name = entry->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
            bool is_directory = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat status;
                if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return -1;
                is_directory = S_ISDIR(status.st_mode);
            }
            if (is_directory) {
                int below = openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (below < 0) return -1;
                int result = remove_entries(below);
                close(below);
                if (result != 0) return result;
                unlinkat(directory, name, AT_REMOVEDIR);  // like the top level: a failed rmdir is ignored
            } else if (unlinkat(directory, name, 0) != 0) {
                return -1;
            }
        }
    }
}

}  // namespace

int remove_directory_tree(const char* path) {
    int directory = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return -1;
    int result = remove_entries(directory);
    close(directory);
    if (result != 0) return result;
    rmdir(path);
    return 0;
}

void stop_program_and_clean_up(bool forward) {
    // Blocked for the whole clean-up, so a reap and its child_collected mark are never split by
    // another clean-up; a signal that arrives meanwhile is handled right after this one.
    sigset_t previous;
    block_termination_signals(&previous);
    pid_t pid = child_pid;
    if (pid != 0 && !child_collected) stop_child(pid, forward);
    if (remove_run_directory) remove_directory_tree(run_directory);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void on_termination_signal(int, siginfo_t* info, void*) {
    int saved_errno = errno;
    // A kernel-sent SIGINT came from the terminal, which gave the main program its own copy.
    stop_program_and_clean_up(info == nullptr || info->si_code != SI_KERNEL);
    errno = saved_errno;
}

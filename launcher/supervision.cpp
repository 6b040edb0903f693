// Stopping the main program and removing the run directory. Everything here may run inside the
// termination-signal handler, so it uses system calls only: no stdio, no heap, no directory streams.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
    write_system_error("waitpid", errno);
    send_to_child(pid, SIGKILL);
}

// The removal walks down by descriptor and back up through "..", so it holds at most three
// descriptors and a fixed amount of memory at any depth. What it needs per level lives in these
// buffers: a level adds "/" and at least one character to the path, so the path bounds the depth.
// The clean-up runs with the termination signals blocked, so two walks never share them.
constexpr size_t MOST_LEVELS = PATH_CAPACITY / 2;

struct Level {
    dev_t device;
    ino_t inode;
    unsigned left;  // entries of this directory that stay: each later reading skips that many first
};

Level levels[MOST_LEVELS + 1];
char walk_path[PATH_CAPACITY];
alignas(dirent64) char entries[2048];
uint64_t top_mount;

bool identify(int directory, Level& level, uint64_t* mount) {
    struct statx status;
    if (statx(directory, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &status) != 0) return false;
    level.device = makedev(status.stx_dev_major, status.stx_dev_minor);
    level.inode = status.stx_ino;
    level.left = 0;
    *mount = (status.stx_mask & STATX_MNT_ID) ? status.stx_mnt_id : 0;
    return true;
}

bool same_directory(int directory, const Level& level) {
    struct stat status;
    return fstat(directory, &status) == 0 && status.st_dev == level.device && status.st_ino == level.inode;
}

enum class Scan { emptied, descend, failed };

// Reads the directory from its start, unlinks what is not a directory and stops at the first
// subdirectory to enter, which it opens into *below and appends to walk_path. A subdirectory on
// another file system or mount, or an entry whose path would not fit, is left.
Scan scan_directory(int directory, size_t depth, size_t* length, int* below) {
    Level& level = levels[depth];
    if (lseek(directory, 0, SEEK_SET) != 0) return Scan::failed;
    unsigned seen = 0;
    for (;;) {
        ssize_t filled = getdents64(directory, entries, sizeof entries);
        if (filled <= 0) return Scan::emptied;  // the end and a read failure are not told apart
        for (ssize_t offset = 0; offset < filled;) {
            const dirent64* entry = reinterpret_cast<const dirent64*>(entries + offset);
            offset += entry->d_reclen;
            const char* name = entry->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
            if (seen++ < level.left) continue;
            size_t name_length = strlen(name);
            if (*length + 1 + name_length > PATH_CAPACITY - 1) {
                ++level.left;
                continue;
            }
            bool is_directory = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat status;
                if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return Scan::failed;
                is_directory = S_ISDIR(status.st_mode);
            }
            if (!is_directory) {
                if (unlinkat(directory, name, 0) != 0) return Scan::failed;
                continue;
            }
            int opened = openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (opened < 0) return Scan::failed;
            uint64_t mount = 0;
            if (!identify(opened, levels[depth + 1], &mount)) {
                close(opened);
                return Scan::failed;
            }
            if (levels[depth + 1].device != levels[0].device || mount != top_mount) {
                close(opened);
                ++level.left;
                continue;
            }
            walk_path[*length] = '/';
            memcpy(walk_path + *length + 1, name, name_length + 1);
            *length += 1 + name_length;
            *below = opened;
            return Scan::descend;
        }
    }
}

// Removes everything below the open directory top, whose path is top_path. 0 when all of it went,
// 1 when entries were left, -1 when a failure stopped the walk (the rest then stays).
int remove_entries_below(int top, const char* top_path) {
    size_t length = strlen(top_path);
    if (length >= PATH_CAPACITY) return -1;
    memcpy(walk_path, top_path, length + 1);
    if (!identify(top, levels[0], &top_mount)) return -1;
    size_t depth = 0;
    int current = top;
    for (;;) {
        int below = -1;
        Scan scan = scan_directory(current, depth, &length, &below);
        if (scan == Scan::descend) {
            if (current != top) close(current);
            current = below;
            ++depth;
            continue;
        }
        if (scan == Scan::failed || depth == 0) {
            if (current != top) close(current);
            if (scan == Scan::failed) return -1;
            return levels[0].left == 0 ? 0 : 1;
        }
        // Back up to the directory this one was entered from, and only to that one.
        int parent = openat(current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(current);
        if (parent < 0) return -1;
        if (!same_directory(parent, levels[depth - 1])) {
            close(parent);
            return -1;
        }
        char* slash = strrchr(walk_path, '/');
        if (levels[depth].left != 0 || unlinkat(parent, slash + 1, AT_REMOVEDIR) != 0) ++levels[depth - 1].left;
        *slash = '\0';
        length = static_cast<size_t>(slash - walk_path);
        --depth;
        if (depth == 0) {
            close(parent);
            current = top;
        } else {
            current = parent;
        }
    }
}

// The run directory, only while it is the one this launch made.
void remove_own_run_directory() {
    if (!remove_run_directory || !run_directory_made) return;
    int directory = open(run_directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) return;
    struct stat status;
    bool own = fstat(directory, &status) == 0 && status.st_dev == run_directory_device &&
               status.st_ino == run_directory_inode;
    int result = own ? remove_entries_below(directory, run_directory) : -1;
    close(directory);
    if (result == 0) rmdir(run_directory);
}

}  // namespace

int remove_directory_tree(const char* path) {
    int directory = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) return -1;
    int result = remove_entries_below(directory, path);
    close(directory);
    if (result != 0) return result;
    rmdir(path);
    return 0;
}

void block_termination_signals(sigset_t* previous) {
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGQUIT);
    sigaddset(&termination, SIGTERM);
    sigprocmask(SIG_BLOCK, &termination, previous);
}

void stop_program_and_clean_up(bool forward) {
    // Blocked for the whole clean-up, so a reap and its child_collected mark are never split by
    // another clean-up; a signal that arrives meanwhile is handled right after this one.
    sigset_t previous;
    block_termination_signals(&previous);
    pid_t pid = child_pid;
    if (pid != 0 && !child_collected) stop_child(pid, forward);
    remove_own_run_directory();
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void on_termination_signal(int, siginfo_t* info, void*) {
    int saved_errno = errno;
    // Recorded first: before the main program has started, the main flow sees it and starts nothing.
    stop_requested = 1;
    // A kernel-sent SIGINT came from the terminal, which gave the main program its own copy.
    stop_program_and_clean_up(info == nullptr || info->si_code != SI_KERNEL);
    errno = saved_errno;
}

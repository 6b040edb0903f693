// Stopping the main program and removing the run directory, from the main flow. The removal keeps to
// system calls and fixed buffers: no heap and no directory streams, at any depth.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "launcher.h"

namespace {

constexpr long PAUSE_NS = 200000000;  // 200 ms between polls of the main program
constexpr int GRACE_PAUSES = 25;      // 5 s

// The removal walks down by descriptor and back up through "..", so it holds at most three
// descriptors and a fixed amount of memory at any depth. What it needs per level lives in these
// buffers: a level adds "/" and at least one character to the path, so the path bounds the depth.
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
        if (levels[depth].left != 0 || unlinkat(parent, slash + 1, AT_REMOVEDIR) != 0)
            ++levels[depth - 1].left;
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

void remove_own_run_directory() {
    if (!run_directory_made) return;
    int directory = open(run_directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) return;
    struct stat status;
    bool own = fstat(directory, &status) == 0 && status.st_dev == run_directory_device &&
               status.st_ino == run_directory_inode;
    int result = own ? remove_entries_below(directory, run_directory) : -1;
    close(directory);
    if (result == 0) rmdir(run_directory);
}

void end_stopped_launch() {
    remove_own_run_directory();
    exit(LAUNCHER_FAILURE);
}

// Runs with the supervised signals blocked: neither a pause nor a poll is cut short, and the pid
// stays the main program's until it is collected here.
void stop_main_program(pid_t pid, bool forward) {
    if (forward) kill(pid, SIGINT);
    for (int pauses = 0;; ++pauses) {
        pid_t polled = waitpid(pid, nullptr, WNOHANG);
        if (polled > 0 || (polled < 0 && errno == ECHILD)) return;
        if (polled < 0) {
            report_system_error("waitpid", errno);
            break;
        }
        if (pauses == GRACE_PAUSES) break;
        timespec pause{0, PAUSE_NS};
        nanosleep(&pause, nullptr);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Reads the attached payload in place and writes its entries below the run directory.
//
// The run directory must be new: this launch makes it and then reaches everything below it by
// descriptor, never following a symbolic link that it did not make itself.
//
// Format: "KAX", then entries (name NUL, flags byte, then either a u64 size and the data or, for a
// link, the link text NUL), then an empty name as the end marker and a u64 trailer. Little-endian,
// unaligned. Flag bit 0 marks an executable file, bit 1 a symbolic link.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher.h"

namespace {

constexpr size_t TEXT_CAPACITY = 1024;  // names and link texts: at most 1023 bytes
constexpr size_t PIECE = 32768;
constexpr size_t REMEMBERED_DIRECTORIES = 1024;
constexpr size_t REMEMBERED_LINKS = 1024;
constexpr unsigned char EXECUTABLE = 1;
constexpr unsigned char SYMBOLIC_LINK = 2;

struct Identity {
    dev_t device;
    ino_t inode;
};

const unsigned char* cursor;
alignas(4096) unsigned char transfer_buffer[PIECE];
char target_path[PATH_CAPACITY];
char parent_work_area[PATH_CAPACITY];
char component[TEXT_CAPACITY];
char* created_directories[REMEMBERED_DIRECTORIES];
size_t created_directory_count;
Identity created_links[REMEMBERED_LINKS];
size_t created_link_count;
int run_directory_fd = -1;

// A stop request cuts a blocking call short (EINTR): the failure is the stop's, not the payload's.
void end_if_stopped() {
    if (stop_requested) end_stopped_launch();
}

[[noreturn]] void fail_to_open(const char* path) {
    end_if_stopped();
    fprintf(stderr, "%sError, failed to open '%s' for writing.\n", stderr_priority, path);
    exit(LAUNCHER_FAILURE);
}

[[noreturn]] void fail_to_unpack(int error_number) {
    end_if_stopped();
    report_system_error("Error, couldn't unpack file to target path.", error_number);
    exit(LAUNCHER_FAILURE);
}

// Names and link texts are read in place: they are already terminated inside the payload.
const char* read_text() {
    const char* text = reinterpret_cast<const char*>(cursor);
    size_t length = strnlen(text, TEXT_CAPACITY);
    if (length == TEXT_CAPACITY) {
        fprintf(stderr, "%sError, attached data holds a name or link text of 1024 bytes or more.\n",
                stderr_priority);
        exit(LAUNCHER_FAILURE);
    }
    cursor += length + 1;
    return text;
}

uint64_t read_size() {
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = (size << 8) | cursor[i];
    cursor += 8;
    return size;
}

void build_target_path(const char* name) {
    size_t directory_length = strlen(run_directory);
    size_t name_length = strlen(name);
    if (directory_length + 1 + name_length > PATH_CAPACITY - 1) abort();
    memcpy(target_path, run_directory, directory_length);
    target_path[directory_length] = '/';
    memcpy(target_path + directory_length + 1, name, name_length + 1);
}

void write_all(int fd, const unsigned char* data, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR && !stop_requested) continue;
        if (written <= 0) fail_to_unpack(written == 0 ? EIO : errno);
        data += written;
        length -= static_cast<size_t>(written);
    }
}

// Owner execute always; others execute only when the group may read. Group execute never.
void apply_execute_permission(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0) {
        report_system_error("fstat", errno);
        return;
    }
    mode_t mode = status.st_mode & 07777;
    mode |= S_IXUSR;
    if (mode & S_IRGRP) mode |= S_IXOTH;
    if (fchmod(fd, mode) != 0) report_system_error("fchmod", errno);
}

// Made by this launch and still the same link: only such a link is followed.
bool is_own_link(int directory, const char* name) {
    struct stat status;
    if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(status.st_mode)) return false;
    for (size_t i = 0; i < created_link_count; ++i) {
        if (created_links[i].device == status.st_dev && created_links[i].inode == status.st_ino) return true;
    }
    return false;
}

void remember_link(int directory, const char* name) {
    struct stat status;
    if (created_link_count == REMEMBERED_LINKS) return;
    if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return;
    created_links[created_link_count++] = {status.st_dev, status.st_ino};
}

int open_directory_below(int directory, const char* name) {
    int below = openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (below < 0 && errno == ENOENT && mkdirat(directory, name, 0700) == 0) {
        below = openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (below < 0 && is_own_link(directory, name))
        below = openat(directory, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return below;
}

// Opens the directory that holds the entry's last component, making missing levels (mode 0700),
// and points *leaf at that component. The result is run_directory_fd itself for a top-level name.
int open_entry_directory(const char* name, const char** leaf) {
    int directory = run_directory_fd;
    for (;;) {
        const char* slash = strchr(name, '/');
        if (slash == nullptr) {
            *leaf = name;
            return directory;
        }
        size_t length = static_cast<size_t>(slash - name);
        name = slash + 1;
        if (length == 0) continue;  // "a//b" names a/b, as a path would
        memcpy(component, slash - length, length);
        component[length] = '\0';
        int below = open_directory_below(directory, component);
        if (directory != run_directory_fd) close(directory);
        if (below < 0) return -1;
        directory = below;
    }
}

void close_entry_directory(int directory) {
    if (directory != run_directory_fd) close(directory);
}

// The run directory comes into being with the first entry; a name that already exists is refused,
// and nothing of it is ever removed.
void make_run_directory() {
    create_parent_directories(run_directory);
    if (mkdir(run_directory, 0700) == 0) {
        run_directory_fd = open(run_directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat status;
        if (run_directory_fd >= 0 && fstat(run_directory_fd, &status) == 0) {
            run_directory_device = status.st_dev;
            run_directory_inode = status.st_ino;
            run_directory_made = true;
        }
    }
    if (!run_directory_made) fail_to_open(target_path);
    launch_step_reached("run directory made");
}

void unpack_link(const char* name) {
    const char* link_text = read_text();
    const char* leaf = nullptr;
    int directory = open_entry_directory(name, &leaf);
    if (directory < 0) fail_to_open(target_path);
    unlinkat(directory, leaf, 0);
    if (symlinkat(link_text, directory, leaf) != 0) fail_to_open(target_path);
    remember_link(directory, leaf);
    close_entry_directory(directory);
}

void unpack_file(const char* name, unsigned char flags) {
    uint64_t remaining = read_size();
    const char* leaf = nullptr;
    int directory = open_entry_directory(name, &leaf);
    if (directory < 0) fail_to_open(target_path);
    constexpr int WRITE_FLAGS = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    int fd = openat(directory, leaf, WRITE_FLAGS | O_NOFOLLOW, 0666);
    if (fd < 0 && errno == ELOOP && is_own_link(directory, leaf))
        fd = openat(directory, leaf, WRITE_FLAGS, 0666);
    close_entry_directory(directory);
    if (fd < 0) fail_to_open(target_path);
    while (remaining > 0) {
        size_t piece = remaining < PIECE ? static_cast<size_t>(remaining) : PIECE;
        memcpy(transfer_buffer, cursor, piece);
        cursor += piece;
        remaining -= piece;
        write_all(fd, transfer_buffer, piece);
    }
    if (flags & EXECUTABLE) apply_execute_permission(fd);
    if (close(fd) != 0) fail_to_unpack(errno);
}

// The payload is read once: its pages need not stay resident while the main program runs. The
// range is cut to whole pages inside it, so nothing that shares its first or last page is touched.
void release_pages(const void* start, const void* end) {
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t first = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
    uintptr_t last = reinterpret_cast<uintptr_t>(end) & ~(page - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void release_payload() {
    release_pages(attached_payload_data, cursor + 8);  // through the trailer
    release_pages(transfer_buffer, transfer_buffer + PIECE);
}

}  // namespace

bool ensure_directory(const char* path) {
    for (size_t i = 0; i < created_directory_count; ++i) {
        if (strcmp(created_directories[i], path) == 0) return true;
    }
    if (access(path, F_OK) != 0 && mkdir(path, 0700) != 0) return false;
    // Whatever stands there counts as present; an entry below a non-directory fails on its own open.
    if (created_directory_count < REMEMBERED_DIRECTORIES) {
        char* copy = strdup(path);
        if (copy != nullptr) created_directories[created_directory_count++] = copy;
    }
    return true;
}

// Climbs only as far as the first directory that exists or can be made, then makes the rest
// top-down. Works on one shared copy, cut and restored in place, so deep paths cost no stack.
static bool ensure_parents_of(size_t length) {
    size_t slash = length;
    while (slash > 1 && parent_work_area[slash - 1] != '/') --slash;
    if (slash <= 1) return true;  // no "/" after position 0: nothing above to make
    size_t parent_length = slash - 1;
    char saved = parent_work_area[parent_length];
    parent_work_area[parent_length] = '\0';
    bool made = ensure_directory(parent_work_area);
    if (!made) {
        ensure_parents_of(parent_length);
        made = ensure_directory(parent_work_area);
    }
    parent_work_area[parent_length] = saved;
    return made;
}

bool create_parent_directories(const char* path) {
    size_t length = strlen(path);
    if (length >= PATH_CAPACITY) abort();
    memcpy(parent_work_area, path, length + 1);
    return ensure_parents_of(length);
}

void unpack_payload() {
    cursor = attached_payload_data;
    if (cursor[0] != 'K' || cursor[1] != 'A' || cursor[2] != 'X') {
        fprintf(stdout, "%sError, couldn't find attached data header.\n", stdout_priority);
        exit(LAUNCHER_FAILURE);
    }
    cursor += 3;
    // A stop that came before this point ends the launch with nothing written; from here on it ends
    // the launch with whatever was written removed.
    if (stop_requested) exit(0);
    for (;;) {
        if (stop_requested) end_stopped_launch();
        const char* name = read_text();
        if (name[0] == '\0') break;
        build_target_path(name);
        if (main_program_path[0] == '\0') memcpy(main_program_path, target_path, strlen(target_path) + 1);
        if (!run_directory_made) make_run_directory();
        unsigned char flags = *cursor++;
        if (flags & SYMBOLIC_LINK) {
            unpack_link(name);
        } else {
            unpack_file(name, flags);
        }
    }
    if (run_directory_fd >= 0) close(run_directory_fd);
    release_payload();
}

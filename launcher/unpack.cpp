// Reads the attached payload in place and writes its entries below the run directory.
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
#include <sys/stat.h>
#include <unistd.h>

#include "launcher.h"

namespace {

constexpr size_t TEXT_CAPACITY = 1024;  // names and link texts: at most 1023 bytes
constexpr size_t PIECE = 32768;
constexpr size_t REMEMBERED_DIRECTORIES = 1024;
constexpr unsigned char EXECUTABLE = 1;
constexpr unsigned char SYMBOLIC_LINK = 2;

const unsigned char* cursor;
unsigned char transfer_buffer[PIECE];
char target_path[PATH_CAPACITY];
char parent_work_area[PATH_CAPACITY];
char* created_directories[REMEMBERED_DIRECTORIES];
size_t created_directory_count;

[[noreturn]] void fail_to_open(const char* path) {
    fprintf(stderr, "%sError, failed to open '%s' for writing.\n", stderr_priority, path);
    exit(LAUNCHER_FAILURE);
}

[[noreturn]] void fail_to_unpack(int error_number) {
    report_system_error("Error, couldn't unpack file to target path.", error_number);
    exit(LAUNCHER_FAILURE);
}

// Names and link texts are read in place: they are already terminated inside the payload.
const char* read_text() {
    const char* text = reinterpret_cast<const char*>(cursor);
    size_t length = strnlen(text, TEXT_CAPACITY);
    if (length == TEXT_CAPACITY) {
        fprintf(stderr, "%sError, attached data holds a name or link text of 1024 bytes or more.\n", stderr_priority);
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
        if (written < 0 && errno == EINTR) continue;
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

void unpack_link() {
    const char* link_text = read_text();
    create_parent_directories(target_path);
    unlink(target_path);
    if (symlink(link_text, target_path) != 0) fail_to_open(target_path);
}

void unpack_file(unsigned char flags) {
    uint64_t remaining = read_size();
    create_parent_directories(target_path);
    int fd = open(target_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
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
    // From here on a termination signal removes whatever has been written.
    remove_run_directory = 1;
    for (;;) {
        const char* name = read_text();
        if (name[0] == '\0') return;
        build_target_path(name);
        if (main_program_path[0] == '\0') memcpy(main_program_path, target_path, strlen(target_path) + 1);
        unsigned char flags = *cursor++;
        if (flags & SYMBOLIC_LINK) {
            unpack_link();
        } else {
            unpack_file(flags);
        }
    }
}

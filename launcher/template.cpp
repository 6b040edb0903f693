// Run-directory template expansion: "{NAME}" placeholders, compared without regard to letter case.
// No heap: names, numbers and tokens are built in fixed buffers and appended to the caller's buffer.
#include <fcntl.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "launcher.h"

namespace {

// A name holds at most 1023 characters, as the last byte of the buffer is kept for the terminator.
constexpr size_t NAME_CAPACITY = 1024;

struct Output {
    char* text;
    size_t length;
    size_t remaining;  // capacity minus length; the terminator needs one of these bytes
};

// Declared early because some handlers expand a template of their own. That recursion ends, since
// the placeholders they name are expanded without another template.
bool expand_into(Output& out, const char* template_text);

// Appends a whole value or aborts, unlike literal template text, whose overflow makes
// expand_into() return false. Slash removal works on the whole output, so it can also eat slashes
// that stood before the value.
void append_value(Output& out, const char* value, bool drop_trailing_slashes) {
    size_t length = strlen(value);
    // Equality is refused too, as the terminator needs a byte: with 8 remaining, 7 characters fit
    // and 8 abort.
    if (length >= out.remaining) abort();
    memcpy(out.text + out.length, value, length + 1);
    out.length += length;
    out.remaining -= length;
    if (!drop_trailing_slashes) return;
    while (out.length > 0 && out.text[out.length - 1] == '/') {
        out.text[--out.length] = '\0';
        ++out.remaining;
    }
}

void drop_trailing_slashes(Output& out) { append_value(out, "", true); }

// The value is used even when storing it fails: the expansion must not depend on the environment.
void remember(const char* variable, const char* value) { setenv(variable, value, 1); }

// An empty string is not a number; signs and spaces are refused as well.
bool is_decimal(const char* text) {
    if (*text == '\0') return false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return false;
    }
    return true;
}

// XORs the two halves so that both affect the result: 0x0000000100000003 gives 1 ^ 3 = 2.
uint32_t fold(uint64_t value) { return static_cast<uint32_t>(value >> 32) ^ static_cast<uint32_t>(value); }

// Needs no system randomness: the counter and a stack address seed a xorshift generator, and the
// low byte of each of its states is taken.
void fallback_random_bytes(unsigned char bytes[8]) {
    unsigned char on_stack[8];
    uint32_t state = fold(free_running_counter()) ^ fold(reinterpret_cast<uintptr_t>(on_stack));
    // Xorshift never leaves zero, so a zero seed would make all eight bytes zero.
    if (state == 0) state = 1;
    for (int i = 0; i < 8; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = static_cast<unsigned char>(state);
    }
}

void random_bytes(unsigned char bytes[8]) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    ssize_t got = -1;
    if (fd >= 0) {
        got = read(fd, bytes, 8);
        close(fd);
    }
    // A failed open, a failed read and a short read all end here, and all eight bytes are then
    // replaced.
    if (got != 8) fallback_random_bytes(bytes);
}

// The 64 bits make ten full 6-bit characters with 4 bits over. Those are shifted left by 2 for an
// eleventh, and the terminator fills the twelfth byte of token.
void encode_base64url(const unsigned char bytes[8], char token[12]) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    uint32_t bits = 0;
    int pending = 0;
    size_t out = 0;
    for (int i = 0; i < 8; ++i) {
        bits = (bits << 8) | bytes[i];
        pending += 8;
        while (pending >= 6) {
            pending -= 6;
            token[out++] = alphabet[(bits >> pending) & 0x3f];
        }
    }
    token[out++] = alphabet[(bits << (6 - pending)) & 0x3f];  // 2 bits left, padded with zeros
    token[out] = '\0';
}

// Only an unset TMPDIR selects /tmp; a variable that is set but empty appends nothing.
bool expand_temp(Output& out) {
    const char* value = getenv("TMPDIR");
    append_value(out, value != nullptr ? value : "/tmp", true);
    return true;
}

bool expand_program(Output& out) {
    append_value(out, own_executable_path(), false);
    return true;
}

bool expand_program_base(Output& out) {
    size_t start = out.length;
    if (!expand_into(out, "{PROGRAM}")) return false;
    // Measuring from start keeps the suffix test within the path just appended, never in text
    // before it. "/opt/tool.BIN" becomes "/opt/tool".
    if (out.length - start >= 4 && strcasecmp(out.text + out.length - 4, ".bin") == 0) {
        out.length -= 4;
        out.remaining += 4;
        out.text[out.length] = '\0';
    }
    return true;
}

// The directory form of the launcher's path, by the same dirname rule as FENDRA_ONEFILE_DIRECTORY.
bool expand_program_dir(Output& out) {
    size_t start = out.length;
    if (!expand_into(out, "{PROGRAM}") || out.length == start) return false;
    char* appended = out.text + start;
    char* slash = strrchr(appended, '/');
    // Counts the bytes of the path to keep: "/usr/bin/app" keeps 8 ("/usr/bin"), "/app" keeps 1
    // ("/"), and "app" keeps 1, which is overwritten with ".".
    size_t keep = slash == nullptr ? 1 : (slash == appended ? 1 : static_cast<size_t>(slash - appended));
    if (slash == nullptr) appended[0] = '.';
    // Must come before length changes, because the bytes given back are computed from the old
    // length.
    out.remaining += out.length - start - keep;
    out.length = start + keep;
    out.text[out.length] = '\0';
    return true;
}

// An inherited value is appended as text, leading zeros included, and takes precedence over this
// process's own id. One that is not purely decimal, or is empty, aborts.
bool expand_pid(Output& out) {
    const char* value = getenv("FENDRA_ONEFILE_PARENT");
    if (value != nullptr) {
        if (!is_decimal(value)) abort();
        append_value(out, value, false);
        return true;
    }
    char number[32];
    snprintf(number, sizeof number, "%d", static_cast<int>(getpid()));
    append_value(out, number, false);
    return true;
}

// The password database is asked only when HOME is unset. Without an entry or a directory there,
// the whole expansion fails.
bool expand_home(Output& out) {
    const char* value = getenv("HOME");
    if (value == nullptr) {
        const passwd* entry = getpwuid(getuid());
        if (entry == nullptr || entry->pw_dir == nullptr) return false;
        value = entry->pw_dir;
    }
    append_value(out, value, true);
    return true;
}

bool expand_cache_dir(Output& out) {
    const char* value = getenv("XDG_CACHE_HOME");
    // A relative or empty value is ignored in favour of the directory below {HOME}.
    if (value != nullptr && value[0] == '/') {
        append_value(out, value, true);
        return true;
    }
    if (!expand_into(out, "{HOME}/.cache")) return false;
    drop_trailing_slashes(out);
    return true;
}

bool expand_random(Output& out) {
    const char* value = getenv("FENDRA_ONEFILE_RANDOM");
    // Declared outside the branch because value may point into it until the append.
    char token[12];
    if (value == nullptr) {
        unsigned char bytes[8];
        random_bytes(bytes);
        encode_base64url(bytes, token);
        // Storing the token makes later expansions, and processes that inherit the environment,
        // get the same one.
        remember("FENDRA_ONEFILE_RANDOM", token);
        value = token;
    }
    append_value(out, value, false);
    return true;
}

bool expand_time_us(Output& out) {
    const char* value = getenv("FENDRA_ONEFILE_TIME_US");
    char number[32];
    if (value == nullptr) {
        timeval now;
        gettimeofday(&now, nullptr);
        // Padded to six digits: 42 microseconds give "000042".
        snprintf(number, sizeof number, "%06ld", static_cast<long>(now.tv_usec));
        remember("FENDRA_ONEFILE_TIME_US", number);
        value = number;
    }
    append_value(out, value, false);
    return true;
}

bool expand_time(Output& out) {
    const char* value = getenv("FENDRA_ONEFILE_START");
    char number[32];
    if (value == nullptr) {
        timeval now;
        gettimeofday(&now, nullptr);
        // The microseconds are not padded here: 1700000000 s and 42 us give "1700000000_42".
        snprintf(number, sizeof number, "%ld_%ld", static_cast<long>(now.tv_sec),
                 static_cast<long>(now.tv_usec));
        remember("FENDRA_ONEFILE_START", number);
        value = number;
    }
    append_value(out, value, false);
    return true;
}

// A handler appends its text to out and returns false when it has no value to give, which ends the
// whole expansion.
struct Placeholder {
    const char* name;
    bool (*expand)(Output& out);
};

const Placeholder PLACEHOLDERS[] = {
    {"TEMP", expand_temp},
    {"PROGRAM", expand_program},
    {"PROGRAM_BASE", expand_program_base},
    {"PROGRAM_DIR", expand_program_dir},
    {"PID", expand_pid},
    {"HOME", expand_home},
    {"CACHE_DIR", expand_cache_dir},
    {"RANDOM", expand_random},
    {"TIME_US", expand_time_us},
    {"TIME", expand_time},
};

// Names match in full, without regard to ASCII letter case; an unknown or empty name fails.
bool expand_placeholder(Output& out, const char* name) {
    for (const Placeholder& placeholder : PLACEHOLDERS) {
        if (strcasecmp(name, placeholder.name) == 0) return placeholder.expand(out);
    }
    return false;
}

// Copies literal text and replaces each closed name in one pass; inserted values are not scanned
// again. "a{x{PID}" yields "a" and the id, a "}" without an open name is copied, and a name still
// open at the end is dropped without failing. On false, out keeps what was expanded so far.
bool expand_into(Output& out, const char* template_text) {
    char name[NAME_CAPACITY];
    size_t name_length = 0;
    bool collecting = false;
    for (const char* p = template_text; *p != '\0'; ++p) {
        if (*p == '{') {
            collecting = true;  // an unfinished name before it is dropped
            name_length = 0;
        } else if (*p == '}' && collecting) {
            name[name_length] = '\0';
            collecting = false;
            if (!expand_placeholder(out, name)) return false;
        } else if (collecting) {
            // No placeholder name is that long, so such a name could never match.
            if (name_length == NAME_CAPACITY - 1) return false;
            name[name_length++] = *p;
        } else {
            // One byte for the character and one for the terminator.
            if (out.remaining < 2) return false;
            out.text[out.length++] = *p;
            out.text[out.length] = '\0';
            --out.remaining;
        }
    }
    return true;
}

}  // namespace

// The unit depends on the architecture, so the value serves as changing bits and not as a time.
uint64_t free_running_counter() {
#if defined(__aarch64__)
    uint64_t value;
    asm volatile("mrs %0, cntvct_el0" : "=r"(value));
    return value;
#elif defined(__x86_64__)
    return __rdtsc();
#else
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
#endif
}

// For a nonzero capacity the output is terminated from the start, even for an empty template.
// After false it may hold a partial path, so the result counts only on true.
bool expand_template_path(char* output, const char* template_text, size_t capacity) {
    if (capacity == 0) return false;
    output[0] = '\0';
    Output out{output, 0, capacity};
    return expand_into(out, template_text);
}

// A main program for launcher tests: records what it received (executable, arguments, FENDRA_
// variables, signals) into the file named by PROBE_RECORD, then acts as PROBE_ACTION says:
//   exit:N     exit with status N at once (the default is exit:0)
//   wait       wait for SIGINT, linger PROBE_LINGER_MS (default 0) recording further signals, exit 7
//   ignore     ignore SIGINT and wait forever
//   raise:N    end by signal N
//   deep:N     make a chain of N directories "d" below the run directory, each holding a file "f",
//              then exit with status 7
//   swap:DIR   move the run directory aside to "<run directory>.moved", put a symbolic link to DIR
//              in its place, then exit with status 0
#include <fcntl.h>
#include <libgen.h>
#include <stdarg.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

int record = -1;
volatile sig_atomic_t signal_count = 0;
volatile sig_atomic_t signal_codes[16];
volatile sig_atomic_t signal_senders[16];

void line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void line(const char* format, ...) {
    char text[8192];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(text, sizeof text - 1, format, args);
    va_end(args);
    if (length < 0) return;
    if (length > static_cast<int>(sizeof text) - 2) length = sizeof text - 2;
    text[length++] = '\n';
    if (write(record, text, length) != length) _exit(99);
}

void on_interrupt(int, siginfo_t* info, void*) {
    int index = signal_count;
    if (index < 16) {
        signal_codes[index] = info->si_code;
        signal_senders[index] = info->si_pid;
        signal_count = index + 1;
    }
}

// Made by descriptor, level by level, so the chain may grow far beyond the longest path.
int make_chain(const char* run_directory, long levels) {
    int directory = open(run_directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (long level = 0; level < levels && directory >= 0; ++level) {
        if (mkdirat(directory, "d", 0700) != 0) return 96;
        int below = openat(directory, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(directory);
        directory = below;
        int file = openat(directory, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (file < 0) return 96;
        close(file);
    }
    if (directory < 0) return 96;
    close(directory);
    return 7;
}

void sleep_ms(long ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = getenv("PROBE_RECORD");
    if (path == nullptr) return 98;
    record = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (record < 0) return 98;
    const char* action = getenv("PROBE_ACTION");
    if (action == nullptr) action = "exit:0";

    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0) return 98;
    line("pid %d", getpid());
    line("exe %s", exe);
    line("argc %d", argc);
    for (int i = 0; i < argc; ++i) line("arg %s", argv[i]);
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (strncmp(*variable, "FENDRA_", 7) == 0) line("env %s", *variable);
    }

    if (strcmp(action, "wait") == 0) {
        struct sigaction handler {};
        handler.sa_sigaction = on_interrupt;
        handler.sa_flags = SA_SIGINFO;
        sigaction(SIGINT, &handler, nullptr);
    } else if (strcmp(action, "ignore") == 0) {
        signal(SIGINT, SIG_IGN);
    }
    struct sigaction child_signal {};
    sigaction(SIGCHLD, nullptr, &child_signal);
    line("sigchld %s", child_signal.sa_handler == SIG_IGN ? "ignored" : "default");
    line("ready");

    if (strncmp(action, "exit:", 5) == 0) return atoi(action + 5);
    char run_directory[4096];
    memcpy(run_directory, exe, sizeof run_directory);
    dirname(run_directory);
    if (strncmp(action, "deep:", 5) == 0) return make_chain(run_directory, atol(action + 5));
    if (strncmp(action, "swap:", 5) == 0) {
        char moved[4200];
        snprintf(moved, sizeof moved, "%s.moved", run_directory);
        if (rename(run_directory, moved) != 0 || symlink(action + 5, run_directory) != 0) return 96;
        return 0;
    }
    if (strncmp(action, "raise:", 6) == 0) {
        raise(atoi(action + 6));
        return 97;
    }
    if (strcmp(action, "ignore") == 0) {
        for (;;) pause();
    }
    while (signal_count == 0) pause();
    const char* linger = getenv("PROBE_LINGER_MS");
    if (linger != nullptr) sleep_ms(atol(linger));
    for (int i = 0; i < signal_count; ++i)
        line("signal SIGINT code %d from %d", signal_codes[i], signal_senders[i]);
    line("done");
    return 7;
}

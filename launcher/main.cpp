// The launcher's entry: unpack the attached payload into a fresh run directory, run the main
// program as a child with our arguments, pass termination signals on, clean up, pass its status on.
#include <errno.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "launcher.h"

namespace {

constexpr const char* RUN_DIRECTORY_TEMPLATE = "/opt/ostrel/tmp/onefile_{PID}_{TIME}";
constexpr int EXEC_ATTEMPTS = 10;
constexpr long BUSY_PAUSE_NS = 100000000;  // 100 ms after an exec that found the file busy

// An inherited SIG_IGN would let the kernel reap the main program by itself, and every wait would
// end in ECHILD with its status lost; the main program inherits the default as well.
void reset_child_signal() { signal(SIGCHLD, SIG_DFL); }

void clean_inherited_variables() {
    unsetenv("FENDRA_ONEFILE_START");
    unsetenv("FENDRA_ONEFILE_TIME_US");
    unsetenv("FENDRA_ONEFILE_RANDOM");
}

void publish_parent_pid() {
    char pid[24];
    snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
    setenv("FENDRA_ONEFILE_PARENT", pid, 1);
}

void expand_run_directory() {
    if (!expand_template_path(run_directory, RUN_DIRECTORY_TEMPLATE, PATH_CAPACITY)) {
        fprintf(stderr, "%sError, couldn't runtime expand spec '%s'.\n", stderr_priority,
                RUN_DIRECTORY_TEMPLATE);
        abort();
    }
}

// Until the main program starts, a stop is only recorded: unpacking looks at it between entries, and
// a blocking call that the signal cuts short (no SA_RESTART) lets it look sooner.
void on_termination_signal(int) { stop_requested = 1; }

void install_termination_handlers() {
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGQUIT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// What the launcher waits for while the main program runs: a stop request or the main program's end.
sigset_t supervised_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGQUIT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGCHLD);
    return signals;
}

void publish_launch_values(int argc, char** argv) {
    static char directory[PATH_CAPACITY];
    memcpy(directory, own_executable_path(), PATH_CAPACITY);
    setenv("FENDRA_ONEFILE_DIRECTORY", dirname(directory), 1);
    // Without an argv[0] the name by which we were invoked is empty.
    setenv("FENDRA_ORIGINAL_ARGV0", argc > 0 ? argv[0] : "", 1);
}

[[noreturn]] void run_main_program(int argc, char** argv) {
    static char* no_arguments[2];
    char** arguments = argv;
    if (argc == 0) arguments = no_arguments;  // never write past the vector we received
    arguments[0] = const_cast<char*>(own_executable_path());
    int error_number = 0;
    for (int attempt = 0; attempt < EXEC_ATTEMPTS; ++attempt) {
        execv(main_program_path, arguments);
        error_number = errno;
        if (error_number != ETXTBSY) break;
        timespec pause{0, BUSY_PAUSE_NS};
        nanosleep(&pause, nullptr);
    }
    report_system_error("Error, couldn't launch child (exec)", error_number);
    _exit(LAUNCHER_FAILURE);
}

}  // namespace

// From here on the supervised signals stay blocked in the launcher, so each waits, pending, for
// wait_for_main_program; one that came earlier is in stop_requested. The child takes them as the main
// program will, at their defaults, before it unblocks them.
pid_t launch_main_program(int argc, char** argv) {
    sigset_t supervised = supervised_signals();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &supervised, &previous);
    if (stop_requested) end_stopped_launch();
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        run_main_program(argc, argv);
    }
    if (pid < 0) {
        int error_number = errno;
        remove_own_run_directory();
        report_system_error("Error, couldn't launch child (fork)", error_number);
        exit(LAUNCHER_FAILURE);
    }
    return pid;
}

// The main program's exit status, or 0 once a stop request has stopped it, whatever it ended with.
int wait_for_main_program(pid_t pid) {
    sigset_t supervised = supervised_signals();
    for (;;) {
        siginfo_t info;
        int taken = sigwaitinfo(&supervised, &info);
        if (taken < 0) continue;  // EINTR: a stop and continue of the launcher
        if (taken != SIGCHLD) {
            // A signal that the kernel sent (the terminal's keys) reached the main program as well.
            stop_main_program(pid, info.si_code != SI_KERNEL);
            return 0;
        }
        int status = 0;
        pid_t reaped = waitpid(pid, &status, WNOHANG);
        if (reaped == pid) return (status >> 8) & 0xff;
        if (reaped < 0 && errno == ECHILD) return 0;
        if (reaped < 0) {
            stop_main_program(pid, false);
            remove_own_run_directory();
            exit(LAUNCHER_FAILURE);
        }
    }
}

int main(int argc, char** argv) {
    detect_journal_streams();
    reset_child_signal();
    clean_inherited_variables();
    publish_parent_pid();
    expand_run_directory();
    install_termination_handlers();
    launch_step_reached("handlers installed");
    unpack_payload();
    publish_launch_values(argc, argv);
    launch_step_reached("unpacked");
    pid_t main_program = launch_main_program(argc, argv);
    int status = wait_for_main_program(main_program);
    launch_step_reached("main program ended");
    remove_own_run_directory();
    return status;
}

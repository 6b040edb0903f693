#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace launcher_test {

Process::Process(const std::string& program, const Options& options) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = options.args.empty() ? std::vector<std::string>{program} : options.args;
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        if (options.new_session) setsid();
        if (options.terminal >= 0) {
            ioctl(options.terminal, TIOCSCTTY, 0);
            dup2(options.terminal, 0);
            dup2(options.terminal, 1);
            dup2(options.terminal, 2);
        } else {
            dup2(out[1], 1);
            dup2(err[1], 2);
        }
        umask(options.umask_value);
        if (options.ignore_child_signal) signal(SIGCHLD, SIG_IGN);
        if (options.open_files != 0) {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = static_cast<rlim_t>(options.open_files);
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
        }
        for (const auto& [name, value] : options.env) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
}

Process::~Process() {
    if (!finished_) {
        kill(pid_, SIGKILL);
        finish();
    }
}

Finished Process::finish() {
    Finished result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        if (std::chrono::steady_clock::now() > deadline) kill(pid_, SIGKILL);
        if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, n);
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    finished_ = true;
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

Finished run(const std::string& program, const Options& options) {
    Process process(program, options);
    return process.finish();
}

bool wait_until_stopped(pid_t pid) {
    int status = 0;
    pid_t result;
    while ((result = waitpid(pid, &status, WUNTRACED)) < 0 && errno == EINTR) {
    }
    return result == pid && WIFSTOPPED(status);
}

TempDir::TempDir() {
    char pattern[] = "/tmp/ostrel-launcher-test.XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string& path, const std::string& contents, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << contents;
    chmod(path.c_str(), mode);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

Finished make_onefile(const std::string& output, const std::string& main_name, const std::string& dir) {
    Options options;
    options.args = {MAKE_ONEFILE, "-o", output, "--main", main_name, dir};
    options.env["OSTREL_BUILD_DIR"] = std::string(OSTREL_BINARY_DIR);
    return run(MAKE_ONEFILE, options);
}

std::vector<std::string> run_directories_of(pid_t launcher) {
    std::vector<std::string> found;
    std::string prefix = "onefile_" + std::to_string(launcher) + "_";
    DIR* directory = opendir(RUN_DIRECTORY_PARENT.c_str());
    if (directory == nullptr) return found;
    while (dirent* entry = readdir(directory)) {
        if (std::string(entry->d_name).rfind(prefix, 0) == 0) found.push_back(RUN_DIRECTORY_PARENT + "/" + entry->d_name);
    }
    closedir(directory);
    return found;
}

std::vector<std::string> record_values(const std::string& record, const std::string& word) {
    std::vector<std::string> values;
    std::istringstream lines(read_file(record));
    for (std::string line; std::getline(lines, line);) {
        if (line == word) values.emplace_back();
        else if (line.rfind(word + " ", 0) == 0) values.push_back(line.substr(word.size() + 1));
    }
    return values;
}

}  // namespace launcher_test

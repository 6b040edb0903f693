// A private system bus for test suites: a dbus-daemon of the test's own on a socket in a temporary
// directory, with a fake systemd on it (systemd1.py) that gives asterisk.service's ActiveState from a
// file and records who asked. DBUS_SYSTEM_BUS_ADDRESS names the bus while the object lives (set it
// after a FakeHost, which points the bus elsewhere); both processes end with it, or go away and come
// back at the same address when a test says so.
#pragma once
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/process.h"
#include "../support/temp_dir.h"

#ifndef OSTREL_SOURCE_DIR
#error "OSTREL_SOURCE_DIR must name the source tree (ostrel_test() defines it)"
#endif

namespace ostrel::testing {

class PrivateSystemBus {
 public:
  // A bus with systemd on it reporting `state` ("active", "!error", "!stall"; see systemd1.py), or
  // without systemd.
  explicit PrivateSystemBus(const std::string& state = "active", bool with_systemd = true)
      : with_systemd_(with_systemd) {
    set_state(state);
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <listen>unix:path="
        << socket()
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    start();
    if (const char* v = getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_address_ = v;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address().c_str(), 1);
  }

  ~PrivateSystemBus() {
    if (old_address_)
      setenv("DBUS_SYSTEM_BUS_ADDRESS", old_address_->c_str(), 1);
    else
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    stop();
  }

  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  // The bus daemon's process, for what it costs (-1 while stopped).
  pid_t daemon_pid() const { return daemon_; }

  // The bus daemon and systemd go away (every connection ends) and come back at the same address.
  void stop() {
    for (pid_t* pid : {&systemd_, &daemon_}) {
      if (*pid < 0) continue;
      ::kill(*pid, SIGTERM);
      ::waitpid(*pid, nullptr, 0);
      *pid = -1;
    }
  }
  void start() {
    std::filesystem::remove(socket());
    std::filesystem::remove(dir_ / "ready");
    const auto env = program_environment({});
    daemon_ = start_program("/usr/bin/dbus-daemon",
                            {"dbus-daemon", "--config-file=" + dir_ / "bus.conf", "--nofork", "--nopidfile"},
                            env, dir_ / "daemon.out", dir_ / "daemon.err");
    if (!eventually([&] { return std::filesystem::exists(socket()); }))
      fail("private bus did not start: " + slurp(dir_ / "daemon.err"));
    if (with_systemd_) start_systemd(env);
  }

  // The unique bus name of the connection behind each Get that systemd answered or refused, in order.
  std::vector<std::string> gets() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "gets");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // What systemd answers from now on.
  void set_state(const std::string& state) const { std::ofstream(dir_ / "state") << state << "\n"; }
  std::string address() const { return "unix:path=" + socket(); }

 private:
  std::string socket() const { return dir_ / "bus"; }
  [[noreturn]] void fail(const std::string& what) {
    stop();
    throw std::runtime_error(what);
  }

  void start_systemd(const std::vector<std::string>& env) {
    systemd_ = start_program("/usr/bin/python3",
                             {"python3", std::string(OSTREL_SOURCE_DIR) + "/tests/fakes/systemd1.py",
                              address(), dir_ / "state", dir_ / "ready", dir_ / "gets"},
                             env, dir_ / "systemd.out", dir_ / "systemd.err");
    if (!eventually([&] { return std::filesystem::exists(dir_ / "ready"); }))
      fail("fake systemd did not start: " + slurp(dir_ / "systemd.err"));
  }

  bool with_systemd_;
  TempDir dir_{"ostrel-bus-"};
  pid_t daemon_ = -1, systemd_ = -1;
  std::optional<std::string> old_address_;
};

}  // namespace ostrel::testing

// A fake host for test suites: a fresh FAKE_DIR for the fake programs' answers and a bin directory
// holding the chosen fakes, alone on PATH. The system bus is pointed at a socket that does not
// exist, so systemd's state comes from the fake systemctl even on a machine with a bus (a test that
// wants a bus sets DBUS_SYSTEM_BUS_ADDRESS after this). Restores PATH, FAKE_DIR and
// DBUS_SYSTEM_BUS_ADDRESS and removes both directories when it goes. See README.md for how the
// fakes are driven.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "../support/temp_dir.h"

#ifndef OSTREL_SOURCE_DIR
#error "OSTREL_SOURCE_DIR must name the source tree (ostrel_test() defines it)"
#endif

namespace ostrel::testing {

class FakeHost {
 public:
  static constexpr std::initializer_list<const char*> ALL = {"systemctl", "service", "asterisk", "sudo",
                                                             "hostname"};

  // The named fakes are on PATH; the others are missing.
  explicit FakeHost(std::initializer_list<const char*> programs = ALL) {
    namespace fs = std::filesystem;
    fs::create_directory(dir());
    fs::create_directory(bin());
    for (const char* name : programs) add(name);
    save("PATH", old_path_);
    save("FAKE_DIR", old_fake_dir_);
    save("DBUS_SYSTEM_BUS_ADDRESS", old_bus_);
    setenv("PATH", bin().c_str(), 1);
    setenv("FAKE_DIR", dir().c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root_ / "no-system-bus").string()).c_str(), 1);
  }

  ~FakeHost() {
    restore("PATH", old_path_);
    restore("FAKE_DIR", old_fake_dir_);
    restore("DBUS_SYSTEM_BUS_ADDRESS", old_bus_);
  }

  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  std::filesystem::path dir() const { return root_ / "answers"; }
  std::filesystem::path bin() const { return root_ / "bin"; }
  static std::filesystem::path fakes() { return std::filesystem::path(OSTREL_SOURCE_DIR) / "tests/fakes"; }

  // Puts one more fake on PATH.
  void add(const std::string& name) { std::filesystem::create_symlink(fakes() / name, bin() / name); }

  // Answers KEY with out and the exit status.
  void answer(const std::string& key, const std::string& out, int status = 0) const {
    write(key + ".out", out);
    write(key + ".status", std::to_string(status));
  }
  // KEY sleeps this long after printing.
  void sleep(const std::string& key, const std::string& seconds) const { write(key + ".sleep", seconds); }
  // Forgets every answer file of KEY.
  void forget(const std::string& key) const {
    for (const char* ext : {".out", ".status", ".sleep"}) std::filesystem::remove(dir() / (key + ext));
  }

  // Every call so far: the program's name, then its arguments.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir() / "calls.log");
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> words;
      std::stringstream ss(line);
      for (std::string w; std::getline(ss, w, '\t');) words.push_back(w);
      out.push_back(words);
    }
    return out;
  }

  // The pids recorded by KEY's sleeping calls (the fake's shell and its sleep).
  std::vector<int> pids(const std::string& key) const {
    std::vector<int> out;
    std::ifstream in(dir() / (key + ".pids"));
    for (int pid; in >> pid;) out.push_back(pid);
    return out;
  }

 private:
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir() / name, std::ios::binary) << text;
  }
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot)
      setenv(name, slot->c_str(), 1);
    else
      unsetenv(name);
  }

  TempDir temp_{"ostrel-fake-"};
  const std::filesystem::path& root_ = temp_.path();
  std::optional<std::string> old_path_, old_fake_dir_, old_bus_;
};

}  // namespace ostrel::testing

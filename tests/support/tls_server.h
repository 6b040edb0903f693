// The loopback HTTPS server (tests/tls_server.py) as a C++ object: started on 127.0.0.1 at a free
// port with a certificate from a PKI made at run time, answering from a routes table, logging
// every request; stopped and cleaned up with the object.
#pragma once
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "temp_dir.h"

namespace ostrel::testing {

inline const std::string TLS_SERVER_SCRIPT = OSTREL_SOURCE_DIR "/tests/tls_server.py";

// A throw-away PKI (see tls_server.py), made once per process and removed at its end.
class TestPki {
 public:
  static const TestPki& get() {
    static TestPki pki;
    return pki;
  }
  std::string file(const std::string& name) const { return dir_ / name; }

 private:
  TestPki() : dir_("ostrel-pki-") {
    run_checked({"python3", TLS_SERVER_SCRIPT, "certs", dir_.path().string()});
  }
  TempDir dir_;
};

class TlsServer {
 public:
  // cert: "server" (trusted, right host), "wronghost" or "stranger" (unknown CA).
  explicit TlsServer(const std::string& cert = "server") : temp_("ostrel-tls-"), dir_(temp_.path().string()) {
    const TestPki& pki = TestPki::get();
    clear();
    const std::string port_file = dir_ + "/port";
    pid_ = spawn({"python3", TLS_SERVER_SCRIPT, "serve", "--cert", pki.file(cert + ".pem"), "--key",
                  pki.file(cert + ".key"), "--routes", dir_ + "/routes.json", "--log", dir_ + "/log.jsonl",
                  "--port-file", port_file});
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(port_file)) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the TLS server ended at start");
      }
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("no TLS server");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream(port_file) >> port_;
  }

  ~TlsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // Sets the answer for a path ("path" or "path?query"); replaces the file in one step.
  void answer(const std::string& path, int status, const std::string& body) {
    routes_[path] = {{"status", status}, {"body", body}};
    write_routes();
  }
  // Sends the headers, then the body one byte every `seconds`.
  void trickle(const std::string& path, double seconds, int status, const std::string& body) {
    routes_[path] = {{"status", status}, {"body", body}, {"trickle", seconds}};
    write_routes();
  }
  // Answers with the body padded by blanks to `size` bytes.
  void answer_sized(const std::string& path, int status, const std::string& body, size_t size) {
    routes_[path] = {{"status", status}, {"body", body}, {"size", size}};
    write_routes();
  }
  // Answers with the bytes of the file at `file`, read at every request.
  void answer_file(const std::string& path, int status, const std::string& file) {
    routes_[path] = {{"status", status}, {"file", file}};
    write_routes();
  }
  void stall(const std::string& path, double seconds) {
    routes_[path] = {{"stall", seconds}};
    write_routes();
  }

  // Forgets every route and every logged request.
  void clear() {
    routes_ = nlohmann::json::object();
    write_routes();
    std::ofstream(dir_ + "/log.jsonl", std::ios::trunc);
  }

  // Every request so far, as logged: path, query, headers ([name, value] pairs), conn.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream log(dir_ + "/log.jsonl");
    for (std::string line; std::getline(log, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  size_t count(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : requests()) n += r["path"] == path;
    return n;
  }

 private:
  void write_routes() {
    const std::string tmp = dir_ + "/routes.json.tmp";
    std::ofstream(tmp) << routes_.dump();
    std::filesystem::rename(tmp, dir_ + "/routes.json");
  }

  TempDir temp_;
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  nlohmann::json routes_ = nlohmann::json::object();
};

}  // namespace ostrel::testing

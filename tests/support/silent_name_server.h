// A name server that never answers, for the process that calls enter(): a private network namespace
// (loopback only) and mount namespace, a UDP socket on 127.0.0.1:53 that takes queries and drops them,
// and /etc/resolv.conf bind-mounted to point there. Meant for a forked child, so the namespaces end
// with it. Queries are counted per name asked.
#pragma once
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace ostrel::testing {

class SilentNameServer {
 public:
  // False when this machine allows no private namespaces (then nothing has changed).
  // `resolver_options` is the resolv.conf "options" line's value.
  bool enter(const std::string& resolver_options) {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 && !enter_as_mapped_root()) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
    const bool up =
        ioctl(s, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &lo) == 0);
    close(s);
    if (!up) return false;
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    const std::string conf = "/tmp/ostrel-silent-resolv-" + std::to_string(getpid());
    std::ofstream(conf) << "nameserver 127.0.0.1\noptions " << resolver_options << "\n";
    if (mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return false;
    unlink(conf.c_str());  // the mount keeps the file
    listener_ = std::thread([this] { listen(); });
    listener_.detach();  // ends with the process
    return true;
  }

  // Queries for `name` so far (every attempt of every address family counts).
  int queries(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[name];
  }

 private:
  static bool enter_as_mapped_root() {
    const auto uid = getuid(), gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    return true;
  }

  void listen() {
    unsigned char packet[512];
    for (;;) {
      const ssize_t n = recv(fd_, packet, sizeof packet, 0);
      if (n <= 12) continue;
      std::string name;  // the question's name, after the 12-byte header
      for (ssize_t i = 12; i < n && packet[i] != 0 && i + packet[i] < n; i += packet[i] + 1) {
        if (!name.empty()) name.push_back('.');
        name.append(reinterpret_cast<const char*>(packet + i + 1), packet[i]);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      ++counts_[name];
    }
  }

  int fd_ = -1;
  std::thread listener_;
  std::mutex mutex_;
  std::map<std::string, int> counts_;
};

}  // namespace ostrel::testing

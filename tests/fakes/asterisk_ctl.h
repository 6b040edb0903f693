// A fake Asterisk control socket for test suites: a listening local socket on a thread of its own that
// speaks as Asterisk does to "asterisk -rx": a greeting line, then one request "cli quit after CMD"
// ending in a NUL, then the answer for CMD and the close. Other behaviours stand in for an Asterisk
// that stalls, drops the connection or floods it; they may change while it serves. Every request is
// recorded.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrel::testing {

class FakeAsteriskCtl {
 public:
  enum class Behaviour {
    Answer,               // greeting, request, answer, close
    CloseAtOnce,          // accepts and closes without a word
    StallBeforeGreeting,  // accepts and says nothing
    StallAfterRequest,    // greets, reads the request, never answers
    Flood,                // greets, reads the request, answers FLOOD_BYTES of 'x'
  };

  // Far more than any client keeps of an answer.
  static constexpr size_t FLOOD_BYTES = 3 * 1024 * 1024;

  // Listens on path (which must not exist) and serves until destroyed.
  explicit FakeAsteriskCtl(std::string path, Behaviour behaviour = Behaviour::Answer,
                           std::string greeting = std::string("node1/4242/Asterisk 20.5.0\n"))
      : path_(std::move(path)), behaviour_(behaviour), greeting_(std::move(greeting)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0)
      throw std::runtime_error("fake Asterisk socket: cannot listen on " + path_);
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeAsteriskCtl() {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_[1], &byte, 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    ::unlink(path_.c_str());
  }

  FakeAsteriskCtl(const FakeAsteriskCtl&) = delete;
  FakeAsteriskCtl& operator=(const FakeAsteriskCtl&) = delete;

  // The answer to "cli quit after COMMAND"; a command without one is answered as Asterisk answers an
  // unknown command.
  void answer(const std::string& command, const std::string& text) {
    std::lock_guard lock(mutex_);
    answers_[command] = text;
  }

  // From the next connection on.
  void behave(Behaviour behaviour) { behaviour_ = behaviour; }

  // Every request as it arrived, the NUL removed.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Forgets the requests recorded so far, for a run too long to keep them all.
  void forget_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  // Waits for fd or the stop; false on the stop.
  bool wait(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    return !fds[1].revents;
  }

  void serve() {
    while (wait(listener_)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      converse(fd);
      ::close(fd);
    }
  }

  void converse(int fd) {
    const Behaviour behaviour = behaviour_;
    if (behaviour == Behaviour::CloseAtOnce) return;
    if (behaviour == Behaviour::StallBeforeGreeting) {
      wait_for_close(fd);
      return;
    }
    send_text(fd, greeting_);
    std::string request;
    char c;
    while (wait(fd) && ::read(fd, &c, 1) == 1 && c != '\0') request.push_back(c);
    std::string reply;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      const std::string prefix = "cli quit after ";
      const std::string command = request.rfind(prefix, 0) == 0 ? request.substr(prefix.size()) : request;
      const auto found = answers_.find(command);
      reply = found != answers_.end()
                  ? found->second
                  : "No such command '" + command + "' (type 'core show help " + command + "' for help)\n";
    }
    if (behaviour == Behaviour::StallAfterRequest) {
      wait_for_close(fd);
      return;
    }
    if (behaviour == Behaviour::Flood) {
      const std::string block(1 << 16, 'x');
      for (size_t left = FLOOD_BYTES; left > 0; left -= std::min(left, block.size()))
        if (!send_text(fd, std::string_view(block).substr(0, left))) return;
      return;
    }
    send_text(fd, reply);
  }

  // Until the client goes (or the server stops).
  void wait_for_close(int fd) const {
    char buf[256];
    while (wait(fd) && ::read(fd, buf, sizeof buf) > 0) {
    }
  }

  // False when the client went before it had everything.
  static bool send_text(int fd, std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  std::string path_;
  std::atomic<Behaviour> behaviour_;
  std::string greeting_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace ostrel::testing

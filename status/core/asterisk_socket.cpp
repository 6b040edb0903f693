#include "asterisk_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "debug.h"
#include "runner.h"
#include "text.h"
#include "waiting.h"

namespace ostrel {

namespace {

// Asterisk's greeting (host, pid and version) is one short line; a peer that sends more without
// ending it is not Asterisk.
constexpr size_t MAX_GREETING = 1024;

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

void debug_socket(const std::string& path, const std::string& what) {
  if (debug_enabled()) debug("Asterisk socket " + path + ": " + what);
}

// Connects without waiting: a local stream socket either takes the connection at once or refuses it.
bool connect_to(const std::string& path, Socket& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    debug_socket(path, "path too long");
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  socket.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket.fd < 0 || ::connect(socket.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    debug_socket(path, std::string("cannot connect: ") + std::strerror(errno));
    return false;
  }
  return true;
}

enum class Read { Data, Closed, TimedOut };

// One read once the socket is readable; a reset connection counts as closed.
Read read_some(int fd, std::string& chunk, double deadline) {
  char buf[4096];
  for (;;) {
    if (!wait_for_descriptor(fd, POLLIN, deadline)) return Read::TimedOut;
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      chunk.assign(buf, static_cast<size_t>(got));
      return Read::Data;
    }
    if (got == 0 || (errno != EINTR && errno != EAGAIN)) return Read::Closed;
  }
}

// Reads up to the end of the greeting line (a line break or a NUL). Whatever came with it was sent
// before the request and is no part of the answer.
Read await_greeting(int fd, double deadline) {
  size_t seen = 0;
  std::string chunk;
  for (;;) {
    if (const Read r = read_some(fd, chunk, deadline); r != Read::Data) return r;
    if (chunk.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) return Read::Data;
    seen += chunk.size();
    if (seen > MAX_GREETING) return Read::Closed;
  }
}

bool send_all(int fd, std::string_view data, double deadline) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      data.remove_prefix(static_cast<size_t>(sent));
    } else if (errno == EAGAIN) {
      if (!wait_for_descriptor(fd, POLLOUT, deadline)) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> ask_asterisk_socket(const std::string& path, const std::string& command,
                                               double timeout) {
  // One command line and nothing more: a line break or NUL in it would end the request early.
  if (command.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    debug_socket(path, "command holds a line break or NUL");
    return std::nullopt;
  }
  std::string request = "cli quit after " + command;
  request.push_back('\0');
  if (request.size() > MAX_ASTERISK_REQUEST) {
    debug_socket(path, "request longer than " + std::to_string(MAX_ASTERISK_REQUEST) + " bytes");
    return std::nullopt;
  }

  const double deadline = monotonic_now() + timeout;
  Socket socket;
  if (!connect_to(path, socket)) return std::nullopt;
  switch (await_greeting(socket.fd, deadline)) {
    case Read::Closed: debug_socket(path, "closed without a greeting line"); return std::nullopt;
    case Read::TimedOut:
      debug_socket(path, "no greeting within " + format_seconds(timeout) + " seconds");
      return std::string();
    case Read::Data: break;
  }
  if (!send_all(socket.fd, request, deadline)) {
    debug_socket(path, "'" + command + "' could not be sent");
    return std::string();
  }

  std::string answer, chunk;
  size_t dropped = 0;
  for (;;) {
    const Read r = read_some(socket.fd, chunk, deadline);
    if (r == Read::Closed) break;
    if (r == Read::TimedOut) {
      debug_socket(path, "'" + command + "' timed out after " + format_seconds(timeout) + " seconds");
      return std::string();
    }
    append_capped(answer, chunk, dropped);
  }
  debug_output_cut("Asterisk socket " + path + " '" + command + "'", dropped);
  // The console client prints the answer as C text, so a NUL never reaches its output.
  std::erase(answer, '\0');
  drop_invalid_utf8(answer);
  if (debug_enabled()) {
    std::string line = "Asterisk socket " + path + " '" + command + "' output: ";
    line.append(trim(answer));
    debug(line);
  }
  return answer;
}

}  // namespace ostrel

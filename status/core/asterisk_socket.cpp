#include "asterisk_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "clock.h"
#include "debug.h"
#include "runner.h"
#include "text.h"

namespace ostrel {

namespace {

// Asterisk's greeting (host, pid and version) is one short line; a peer that sends more without
// ending it is not Asterisk.
constexpr size_t MAX_GREETING = 1024;

void debug_socket(const std::string& path, const std::string& what) {
  if (debug_enabled()) debug("Asterisk socket " + path + ": " + what);
}

}  // namespace

AsteriskExchange::~AsteriskExchange() {
  if (fd_ >= 0) ::close(fd_);
}

void AsteriskExchange::finish(Outcome outcome) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  step_ = Step::done;
  outcome_ = outcome;
  if (outcome != Outcome::answered) {
    answer_.clear();
    return;
  }
  debug_output_cut("Asterisk socket " + path_ + " '" + command_ + "'", dropped_);
  // The console client prints the answer as C text, so a NUL never reaches its output.
  std::erase(answer_, '\0');
  drop_invalid_utf8(answer_);
  if (debug_enabled()) {
    std::string line = "Asterisk socket " + path_ + " '" + command_ + "' output: ";
    line.append(trim(answer_));
    debug_repeated("Asterisk socket " + command_, line);
  }
}

void AsteriskExchange::start(const std::string& path, const std::string& command, double timeout) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_ = path;
  command_ = command;
  answer_.clear();
  greeting_seen_ = sent_ = dropped_ = 0;
  connect_error_ = 0;
  timeout_ = timeout;
  deadline_ = program_clock().now() + timeout;
  step_ = Step::connecting;
  outcome_ = Outcome::pending;

  // One command line and nothing more: a line break or NUL in it would end the request early.
  if (command.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    debug_socket(path, "command holds a line break or NUL");
    return finish(Outcome::unusable);
  }
  request_ = "cli quit after " + command;
  request_.push_back('\0');
  if (request_.size() > MAX_ASTERISK_REQUEST) {
    debug_socket(path, "request longer than " + std::to_string(MAX_ASTERISK_REQUEST) + " bytes");
    return finish(Outcome::unusable);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    debug_socket(path, "path too long");
    return finish(Outcome::unusable);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // A local stream socket whose listen backlog is full refuses a non-blocking connect with EAGAIN:
    // Asterisk is there but behind, which a process would only wait for.
    connect_error_ = errno;
    const bool full = connect_error_ == EAGAIN;
    debug_socket(path, std::string(full ? "backlog full: " : "cannot connect: ") + std::strerror(connect_error_));
    return finish(full ? Outcome::busy : Outcome::unusable);
  }
  step_ = Step::greeting;
}

void AsteriskExchange::prepare(PollSet& set) {
  if (step_ == Step::done) return;
  slot_ = set.watch(fd_, step_ == Step::sending ? POLLOUT : POLLIN);
  set.wake_at(deadline_);
}

void AsteriskExchange::advance(const PollSet& set, double now) {
  if (step_ == Step::done) return;
  if (set.revents(slot_)) {
    if (step_ == Step::sending)
      send_ready();
    else
      read_ready();
  }
  if (step_ == Step::done || now < deadline_) return;
  if (step_ == Step::greeting)
    debug_socket(path_, "no greeting within " + format_seconds(timeout_) + " seconds");
  else
    debug_socket(path_, "'" + command_ + "' timed out after " + format_seconds(timeout_) + " seconds");
  finish(Outcome::timed_out);
}

void AsteriskExchange::read_ready() {
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) {  // closed, or reset: a reset connection counts as closed
      if (step_ == Step::greeting) {
        debug_socket(path_, "closed without a greeting line");
        return finish(Outcome::unusable);
      }
      return finish(Outcome::answered);
    }
    const std::string_view chunk(buf, static_cast<size_t>(got));
    if (step_ == Step::reading) {
      append_capped(answer_, chunk, dropped_);
      continue;
    }
    // Whatever came with the greeting was sent before the request and is no part of the answer.
    if (chunk.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) {
      step_ = Step::sending;
      return send_ready();
    }
    greeting_seen_ += chunk.size();
    if (greeting_seen_ > MAX_GREETING) {
      debug_socket(path_, "greeting line too long");
      return finish(Outcome::unusable);
    }
  }
}

void AsteriskExchange::send_ready() {
  while (sent_ < request_.size()) {
    const ssize_t n = ::send(fd_, request_.data() + sent_, request_.size() - sent_, MSG_NOSIGNAL);
    if (n > 0) {
      sent_ += static_cast<size_t>(n);
    } else if (errno == EAGAIN) {
      return;
    } else if (errno != EINTR) {
      debug_socket(path_, "'" + command_ + "' could not be sent");
      return finish(Outcome::answered);  // after the greeting the answer stands, here none
    }
  }
  step_ = Step::reading;
}

std::optional<std::string> ask_asterisk_socket(const std::string& path, const std::string& command,
                                               double timeout, int* connect_error) {
  AsteriskExchange exchange;
  exchange.start(path, command, timeout);
  run_until(exchange, NO_DEADLINE, [&] { return !exchange.in_flight(); });
  switch (exchange.outcome()) {
    case AsteriskExchange::Outcome::answered: return exchange.answer();
    case AsteriskExchange::Outcome::timed_out: return std::string();
    default:
      if (connect_error) *connect_error = exchange.connect_error();
      return std::nullopt;
  }
}

}  // namespace ostrel

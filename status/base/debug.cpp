#include "debug.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "clock.h"
#include "journal.h"
#include "text.h"

namespace ostrel {

namespace {

bool debug_on = false;

// The kinds of repeated lines written lately: a few per source, so a small fixed table will do.
struct RepeatedKind {
  std::string kind;
  std::optional<double> written;
  unsigned long left_out = 0;
};
constexpr size_t REPEATED_KINDS = 32;
std::array<RepeatedKind, REPEATED_KINDS> repeated;

// The kind's entry; a new kind takes a free one, else that of the kind written longest ago.
RepeatedKind& repeated_kind(std::string_view kind) {
  RepeatedKind* oldest = &repeated[0];
  for (RepeatedKind& r : repeated) {
    if (r.kind == kind) return r;
    if (r.kind.empty()) {
      oldest = &r;
      break;
    }
    if (r.written < oldest->written) oldest = &r;
  }
  *oldest = RepeatedKind{std::string(kind), std::nullopt, 0};
  return *oldest;
}

}  // namespace

void init_debug(int argc, char** argv) {
  bool on = false;
  for (int i = 0; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], "--debug") == 0) on = true;
  const char* env = std::getenv("OSTREL_DEBUG");
  if (env && std::strcmp(env, "1") == 0) on = true;
  debug_on = on;
  detect_journal_stream();
}

bool debug_enabled() { return debug_on; }
void set_debug_enabled(bool on) {
  if (on && !debug_on) repeated.fill(RepeatedKind{});
  debug_on = on;
}

void debug(std::string_view message) {
  if (!debug_on) return;
  std::string line = stderr_line(PRIORITY_DEBUG, "[DEBUG] ");
  for (size_t start = 0, end; start <= message.size(); start = end + 1) {
    end = std::min(message.find('\n', start), message.size());
    // The journal takes each line on its own, so every line of a message carries the priority.
    if (start > 0) line.append(stderr_line(PRIORITY_DEBUG, ""));
    append_printable(line, message.substr(start, end - start));  // outside text: no control bytes
    line.push_back('\n');
  }
  write_all(STDERR_FILENO, line.data(), line.size());
}

void debug_repeated(std::string_view kind, std::string_view message, bool changed) {
  if (!debug_on) return;
  RepeatedKind& r = repeated_kind(kind);
  const double now = program_clock().now();
  // A clock that went back (a test's clock replaced) counts as time passed.
  if (!changed && r.written && now >= *r.written && now - *r.written < DEBUG_REPEAT_EVERY) {
    ++r.left_out;
    return;
  }
  if (r.left_out == 0) {
    debug(message);
  } else {
    std::string line(message);
    line.append(" (" + std::to_string(r.left_out) + " like it not shown since the last one)");
    debug(line);
  }
  r.written = now;
  r.left_out = 0;
}

}  // namespace ostrel

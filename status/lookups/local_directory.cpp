#include "local_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "clock.h"
#include "debug.h"
#include "lookup_settings.h"
#include "text.h"

namespace ostrel {

namespace {

struct Entry {
  std::uint32_t node;
  std::uint32_t offset;  // of the line
  bool operator<(const Entry& other) const { return node < other.node; }
};

struct Index {
  std::string path;
  timespec mtime{};
  off_t size = -1;
  double checked = -std::numeric_limits<double>::infinity();
  std::vector<Entry> entries;  // sorted by node
} index_;

// The longest line read back for a callsign; real lines are under 200 bytes.
constexpr size_t MAX_LINE = 4096;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A node number of 1 to 9 digits (what a uint32 holds); directory lines of other forms are skipped.
std::optional<std::uint32_t> node_value(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

// Reads the file once, noting where each "NODE|" line's callsign begins.
bool build_index(int fd, std::vector<Entry>& entries) {
  entries.clear();
  std::string line;
  char buf[65536];
  std::uint64_t at = 0;  // offset of buf[0]
  std::uint64_t line_start = 0;
  auto finish_line = [&] {
    if (line.empty() || line[0] == ';') return;
    const size_t bar = line.find('|');
    if (bar == std::string::npos) return;
    const auto node = node_value(line.substr(0, bar));
    if (node && line_start <= std::numeric_limits<std::uint32_t>::max())
      entries.push_back({*node, static_cast<std::uint32_t>(line_start)});
  };
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        finish_line();
        line.clear();
        line_start = at + static_cast<std::uint64_t>(i) + 1;
      } else if (line.size() < 16) {  // the node field is all the index needs
        line.push_back(buf[i]);
      }
    }
    at += static_cast<std::uint64_t>(n);
  }
  finish_line();
  // Keep the first line of a node, as a reader from the top would.
  std::stable_sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const Entry& a, const Entry& b) { return a.node == b.node; }),
                entries.end());
  entries.shrink_to_fit();
  return true;
}

// Brings the index up to the file at `path`; false when the file cannot be read.
bool refresh_index(const std::string& path, int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  if (path == index_.path && st.st_size == index_.size && st.st_mtim.tv_sec == index_.mtime.tv_sec &&
      st.st_mtim.tv_nsec == index_.mtime.tv_nsec)
    return true;
  std::vector<Entry> entries;
  if (!build_index(fd, entries)) return false;
  index_.path = path;
  index_.mtime = st.st_mtim;
  index_.size = st.st_size;
  index_.entries = std::move(entries);
  return true;
}

}  // namespace

std::optional<std::string> callsign_from_local_directory(const std::string& node) {
  const std::string& path = lookup_settings().astdb_path;
  if (path.empty()) return std::nullopt;
  const auto wanted = node_value(node);
  if (!wanted) return std::nullopt;

  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  const double now = program_clock().now();
  if (fd.get() < 0 || path != index_.path || now - index_.checked >= ASTDB_RECHECK) {
    if (fd.get() < 0 || !refresh_index(path, fd.get())) {
      if (now - index_.checked >= ASTDB_RECHECK || path != index_.path)
        debug("Local directory " + path + " unreadable: " + std::strerror(errno));
      index_ = Index{};
      index_.path = path;
      index_.checked = now;
      return std::nullopt;
    }
    index_.checked = now;
  }
  const auto it = std::lower_bound(index_.entries.begin(), index_.entries.end(), Entry{*wanted, 0});
  if (it == index_.entries.end() || it->node != *wanted) return std::nullopt;

  char line[MAX_LINE];
  ssize_t n;
  do n = ::pread(fd.get(), line, sizeof line, it->offset);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  std::string_view field(line, static_cast<size_t>(n));
  // The file may have been replaced since it was indexed: the line must still be the node's.
  if (field.substr(0, node.size() + 1) != node + "|") return std::nullopt;
  field.remove_prefix(node.size() + 1);
  field = field.substr(0, field.find_first_of("|\n"));
  field = trim(field);
  if (field.empty()) return std::nullopt;
  return std::string(field);
}

void reset_local_directory() { index_ = Index{}; }

}  // namespace ostrel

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
// Counts the indexes built and the files found unreadable: a new count is a new content.
std::uint64_t version_ = 0;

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

// Calls `each_line(offset, head)` for every line of the file, `head` holding at most the line's first
// 16 bytes (enough for the node field). False when the file cannot be read.
template <class F>
bool for_each_line(int fd, F&& each_line) {
  char buf[65536];
  std::string head;  // of the line that began in an earlier block
  std::uint64_t at = 0, line_start = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    const char* p = buf;
    const char* end = buf + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* stop = nl ? nl : end;
      if (head.size() < 16) head.append(p, std::min<size_t>(16 - head.size(), static_cast<size_t>(stop - p)));
      if (!nl) break;
      each_line(line_start, std::string_view(head));
      head.clear();
      line_start = at + static_cast<std::uint64_t>(nl - buf) + 1;
      p = nl + 1;
    }
    at += static_cast<std::uint64_t>(n);
  }
  if (line_start < at) each_line(line_start, std::string_view(head));
  return true;
}

// The first "NODE|" line of each node: counted first, so the index is allocated once at its size.
bool build_index(int fd, std::vector<Entry>& entries) {
  auto entry_of = [](std::uint64_t offset, std::string_view head) -> std::optional<Entry> {
    const size_t bar = head.find('|');
    if (head.empty() || head[0] == ';' || bar == std::string_view::npos) return std::nullopt;
    const auto node = node_value(head.substr(0, bar));
    if (!node || offset > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return Entry{*node, static_cast<std::uint32_t>(offset)};
  };
  size_t count = 0;
  if (!for_each_line(fd, [&](std::uint64_t offset, std::string_view head) {
        count += entry_of(offset, head).has_value();
      }))
    return false;
  entries.clear();
  entries.reserve(count);
  if (!for_each_line(fd, [&](std::uint64_t offset, std::string_view head) {
        if (entries.size() == count) return;  // the file grew between the passes
        if (auto entry = entry_of(offset, head)) entries.push_back(*entry);
      }))
    return false;
  // In place, by node then offset: the first line of a node is kept, as a reader from the top would.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.node != b.node ? a.node < b.node : a.offset < b.offset;
  });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const Entry& a, const Entry& b) { return a.node == b.node; }),
                entries.end());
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
  // One index alive at a time: the old one goes before the new one is built. Its offsets belong to
  // the file as it was, so they could answer nothing in the new one; and no lookup comes in between,
  // the loop being single-threaded. A failed build leaves no index until the next look at the file.
  index_.entries = std::vector<Entry>();
  ++version_;
  if (!build_index(fd, index_.entries)) return false;
  index_.path = path;
  index_.mtime = st.st_mtim;
  index_.size = st.st_size;
  return true;
}

bool recheck_due(const std::string& path, double now) {
  return path != index_.path || now - index_.checked >= ASTDB_RECHECK;
}

// Looks at the file when due (or when it could not be opened) and brings the index up to it; false,
// with no index, when it cannot be read.
bool keep_index(const std::string& path, int fd, double now) {
  if (fd >= 0 && !recheck_due(path, now)) return true;
  if (fd < 0 || !refresh_index(path, fd)) {
    if (recheck_due(path, now)) debug("Local directory " + path + " unreadable: " + std::strerror(errno));
    if (!index_.entries.empty() || index_.path != path) ++version_;
    index_ = Index{};
    index_.path = path;
    index_.checked = now;
    return false;
  }
  index_.checked = now;
  return true;
}

Fd open_directory(const std::string& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
}

}  // namespace

std::uint64_t local_directory_version() {
  const std::string& path = lookup_settings().astdb_path;
  const double now = program_clock().now();
  if (!path.empty() && recheck_due(path, now)) keep_index(path, open_directory(path).get(), now);
  return version_;
}

std::optional<std::string> callsign_from_local_directory(const std::string& node) {
  const std::string& path = lookup_settings().astdb_path;
  if (path.empty()) return std::nullopt;
  const auto wanted = node_value(node);
  if (!wanted) return std::nullopt;

  const Fd fd = open_directory(path);
  if (!keep_index(path, fd.get(), program_clock().now())) return std::nullopt;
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
  const size_t end = field.find_first_of("|\n");
  // A line cut short, as the last one of a file still being written, may hold a callsign cut short.
  if (end == std::string_view::npos) return std::nullopt;
  field = trim(field.substr(0, end));
  if (field.empty()) return std::nullopt;
  return std::string(field);
}

void reset_local_directory() { index_ = Index{}; }

}  // namespace ostrel

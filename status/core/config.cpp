/*
 * Reads the configuration file into a JSON object and converts single, loosely typed values into
 * what the program uses. load_config picks the path, reads the text under the size limit and
 * parses it; a file that cannot be read or parsed leaves a debug line and gives an empty object,
 * the same result as a missing file. The switch and time-out converters fall back to a default for
 * values they cannot interpret. The Asterisk program is looked up separately, and its path goes
 * into the settings record that node_settings exposes.
 */
#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "debug.h"
#include "json_reader.h"
#include "text.h"

namespace ostrel {

namespace {
// The one record behind both accessors, so a reference taken from node_settings sees later edits.
NodeSettings current_settings;
}  // namespace

const NodeSettings& node_settings() { return current_settings; }
NodeSettings& edit_node_settings() { return current_settings; }

namespace {

// Call it before anything else can change errno. In the throws below, the message is built before
// unwinding closes the descriptor.
std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::string read_config_text(const std::string& path) {
  // O_NOCTTY keeps a terminal opened by mistake from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw std::runtime_error(system_error("cannot open " + path));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // fstat examines the open descriptor, so the file judged is the one read, even if the path is
  // replaced meanwhile.
  if (::fstat(fd, &st) != 0) throw std::runtime_error(system_error("cannot read " + path));
  if (!S_ISREG(st.st_mode)) throw std::runtime_error(path + " is not a regular file");
  const std::string too_large = path + " is larger than " + std::to_string(MAX_CONFIG_SIZE) + " bytes";
  if (st.st_size > static_cast<off_t>(MAX_CONFIG_SIZE)) throw std::runtime_error(too_large);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(system_error("cannot read " + path));
    if (n == 0) break;
    // The file may grow while it is read.
    if (text.size() + static_cast<size_t>(n) > MAX_CONFIG_SIZE) throw std::runtime_error(too_large);
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

namespace {

bool file_exists(const std::string& path) {
  struct stat st;
  // Only a plainly missing file means "no configuration"; anything else is tried and reported.
  return ::stat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// An object would fall into the default case; config_from_text calls this only after ruling
// objects out.
const char* type_phrase(const json& v) {
  switch (v.type()) {
    case json::value_t::array: return "an array";
    case json::value_t::string: return "a text";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::null: return "null";
    default: return "a number";
  }
}

// A whole number in decimal, with optional blanks around it and an optional sign.
std::optional<long> parse_whole(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // With a 64-bit long and value 922337203685477580, a 7 still fits and gives exactly LONG_MAX,
    // while an 8 saturates. Once saturated, the value stays there for the remaining digits, and
    // its negation fits too.
    const int d = c - '0';
    // Saturate rather than overflow: a time-out that long is "never" either way.
    value = value > (LONG_MAX - d) / 10 ? LONG_MAX : value * 10 + d;
  }
  return negative ? -value : value;
}

// The limits are tested before the cast because converting an out-of-range double to long is
// undefined. A 64-bit LONG_MAX rounds up to 2^63 as a double, hence >= and not >.
long whole_part(double d) {
  if (d >= static_cast<double>(LONG_MAX)) return LONG_MAX;
  if (d <= static_cast<double>(LONG_MIN)) return LONG_MIN;
  return static_cast<long>(std::trunc(d));
}

// The shortest decimal that reads back as d: fixed notation with at least one digit after the
// point for exponents from -4 to 15, scientific notation beyond.
std::string shortest_decimal(double d) {
  char sci[64];
  // Without a precision argument, to_chars gives the fewest digits that read back as the same
  // double; the rest only moves the point.
  const auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string s(sci, res.ptr);
  const auto e = s.find('e');
  if (e == std::string::npos) return s;  // inf or nan cannot come from JSON
  const int exp = std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 16) return s;
  std::string mantissa = s.substr(0, e);
  const bool negative = mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  std::string out;
  if (exp < 0) {
    // 0.00125 arrives as 1.25e-03: exp is -3, so two zeros go before the digits 125.
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    // 145.5 has digits 1455 and int_len 3, so it is split into 145.5; 145.0 has only the digits
    // 145 and gets ".0" added.
    const auto int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out = digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace

std::string config_file_path() {
  const char* other = std::getenv("OSTREL_CONFIG");
  // A variable that is set but empty counts as unset.
  return other && *other ? other : CONFIG_FILE;
}

json config_from_text(std::string_view text, const std::string& path) {
  try {
    json file = read_json(text);
    // Valid JSON is not enough: a top level such as [1] is reported and replaced by an empty
    // object, like a syntax error.
    if (file.is_object()) return file;
    debug(std::string("Config load failed: ") + path + " holds " + type_phrase(file) + ", not an object");
  } catch (const std::exception& e) {
    debug(std::string("Config load failed: ") + e.what());
  }
  return json::object();
}

json load_config() {
  const std::string path = config_file_path();
  if (!file_exists(path)) return json::object();
  std::string text;
  try {
    text = read_config_text(path);
  } catch (const std::exception& e) {
    debug(std::string("Config load failed: ") + e.what());
    return json::object();
  }
  return config_from_text(text, path);
}

// Numbers are true unless zero, but text must be one of the listed words, in any case and with
// blanks around it. So the number 2 is true, while the text "2" gives default_value, as do null,
// arrays and objects.
bool config_bool(const json& value, bool default_value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (!value.is_string()) return default_value;
  const std::string text = ascii_lower(trim(value.get_ref<const std::string&>()));
  for (const char* yes : {"1", "true", "yes", "on", "enabled"})
    if (text == yes) return true;
  for (const char* no : {"0", "false", "no", "off", "disabled"})
    if (text == no) return false;
  return default_value;
}

std::string text_form(const json& value) {
  switch (value.type()) {
    case json::value_t::string: return value.get<std::string>();
    // Integers do not pass through double, so long ones keep all their digits and 1234 gets no
    // ".0".
    case json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case json::value_t::number_float: return shortest_decimal(value.get<double>());
    default: return value.dump();
  }
}

long idle_timeout_from(const json& value) {
  std::optional<long> seconds;
  if (value.is_boolean()) {
    seconds = value.get<bool>() ? 1 : 0;
  } else if (value.is_number_integer() && value.is_number_unsigned()) {
    // is_number_integer is also true for unsigned values, so they are handled first: read as
    // signed, one above LONG_MAX would turn negative and end up as 1.
    seconds = value.get<std::uint64_t>() > static_cast<std::uint64_t>(LONG_MAX)
                  ? LONG_MAX
                  : static_cast<long>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    seconds = static_cast<long>(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    seconds = whole_part(value.get<double>());
  } else if (value.is_string()) {
    seconds = parse_whole(value.get_ref<const std::string&>());
  }
  const long s = seconds.value_or(DEFAULT_IDLE_TIMEOUT);
  return s < 1 ? 1 : s;
}

// The match is exact, so "High" or a number gives other, with a message quoting the value as JSON;
// a match leaves the message empty.
Judged<PowerLevel> judge_power_level(const json& value) {
  if (value == "high") return {PowerLevel::high, ""};
  if (value == "low") return {PowerLevel::low, ""};
  return {PowerLevel::other, "power_level " + value.dump() + " is not \"high\" or \"low\""};
}

std::string shown_power_level(const PowerLevel& level) {
  return level == PowerLevel::other ? "neither \"high\" nor \"low\"" : file_form(level).dump();
}

std::optional<std::string> find_on_path(std::string_view name) {
  std::string path;
  if (const char* env = std::getenv("PATH")) {
    path = env;
  } else {
    // Used only when PATH is unset. A PATH that is set but empty yields one empty entry, the
    // current directory.
    path = "/bin:/usr/bin";
  }
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";  // an empty entry is the current directory
    std::string candidate = dir + "/" + std::string(name);
    struct stat st;
    // The regular-file test is needed because X_OK also succeeds on a directory that may be
    // searched.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

std::string choose_asterisk_bin(const std::string& sbin_path, const std::string& bin_path) {
  struct stat st;
  // The file at sbin_path only has to exist for the PATH search to run, and a match on PATH then
  // wins over it. bin_path counts only when sbin_path is missing, and the bare name is the last
  // resort.
  if (::stat(sbin_path.c_str(), &st) == 0) return find_on_path("asterisk").value_or(sbin_path);
  if (::stat(bin_path.c_str(), &st) == 0) return bin_path;
  return "asterisk";
}

void resolve_asterisk_bin() {
  edit_node_settings().asterisk_bin = choose_asterisk_bin("/usr/sbin/asterisk", "/usr/bin/asterisk");
}

}  // namespace ostrel

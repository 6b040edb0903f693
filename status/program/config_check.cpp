/*
 * Turns a configuration file into a report and a verdict. The file is first read as one JSON
 * object; when that fails, the reason goes into the report and the check ends. Otherwise one pass
 * over the file's keys finds those the key table does not know, and one pass over the table has
 * each key judge the file's value or its own default. Problems and values are gathered apart, so
 * the report can give the problems first, then the values, then the verdict.
 */
#include "config_check.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config.h"
#include "json_reader.h"
#include "config_table.h"

namespace ostrel {

namespace {

// Counts insertions, deletions and replacements at 1 each, byte by byte and with case, so "Node"
// is 1 away from "node". One row is enough: before round i, row[j] is the distance from the first
// i - 1 characters of `a` to the first j of `b`.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, because the next column needs the previous round's value
      // as its diagonal.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "line 3, column 7" of the character at 1-based position `position` of `text`.
std::pair<size_t, size_t> line_and_column(const std::string& text, size_t position) {
  size_t line = 1, column = 0;
  for (size_t i = 0; i < position && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  // A position on a line break, or 0, leaves the column at 0; it is given as 1.
  return {line, std::max<size_t>(column, 1)};
}

// The JSON reader's description without its own prefix and position.
std::string parse_error_words(const std::string& what) {
  const auto column = what.find("column ");
  const auto colon = what.find(": ", column == std::string::npos ? 0 : column);
  std::string words = colon == std::string::npos ? what : what.substr(colon + 2);
  // What it had read last may be a piece of an ill-formed character; the position says enough.
  return words.substr(0, words.find("; last read: "));
}

// Reads the file as a JSON object; on failure gives the one line that says why.
std::optional<json> read_config_file(const std::string& path, bool must_exist, std::string& failure,
                                     std::string& report) {
  // Only ENOENT counts as missing. Any other failure of stat() goes on to the read below, whose
  // exception supplies the reason.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (must_exist) {
      failure = path + ": error: no such file";
      return std::nullopt;
    }
    // The empty object lets the check go on, with every key judged by its default.
    report += path + ": no such file; every value is its default\n";
    return json::object();
  }
  std::string text;
  try {
    text = read_config_text(path);
  } catch (const std::exception& e) {
    failure = path + ": error: " + e.what();
    return std::nullopt;
  }
  try {
    json file = read_json(text);
    if (file.is_object()) return file;
    // Sound JSON of another kind ends here: a file with [1] "holds array, not an object".
    failure = path + ": error: the file holds " + std::string(file.type_name()) + ", not an object";
  } catch (const json::parse_error& e) {
    // The reader gives a byte position, so the text is kept to work out the line and column. This
    // handler must stand before the general one, which would catch parse errors too.
    const auto [line, column] = line_and_column(text, e.byte);
    failure = path + ":" + std::to_string(line) + ":" + std::to_string(column) +
              ": error: " + parse_error_words(e.what());
  } catch (const std::exception& e) {
    failure = path + ": error: " + e.what();
  }
  return std::nullopt;
}

}  // namespace

// The table must have at least one row. On equal distances the earlier row wins, and there is no
// upper limit, so even a key unlike all the others gets a suggestion.
std::string nearest_known_key(const std::string& key) {
  const char* best = config_keys().front().name;
  size_t best_distance = edit_distance(key, best);
  for (const ConfigKey& known : config_keys()) {
    const size_t d = edit_distance(key, known.name);
    if (d < best_distance) best = known.name, best_distance = d;
  }
  return best;
}

bool check_config(const std::string& path, bool must_exist, std::string& report) {
  std::vector<std::string> problems;
  return check_config(path, must_exist, report, problems);
}

// `problems` is emptied first, while `report` is only added to and keeps what the caller had in
// it.
bool check_config(const std::string& path, bool must_exist, std::string& report,
                  std::vector<std::string>& problems) {
  std::string failure;
  problems.clear();
  const std::optional<json> read = read_config_file(path, must_exist, failure, report);
  if (!read) {
    // An unreadable file counts as one problem, and no values are listed.
    problems.push_back(failure);
    report += failure + "\n" + path + ": the program would use every default\n";
    return false;
  }
  const json& file = *read;
  for (const auto& [key, value] : file.items()) {
    // JSON has no comments; a key beginning with "_" (such as "_about") is one, and nothing reads it.
    if (!key.empty() && key[0] == '_') continue;
    // The key is dumped as JSON, so quotes and control characters in it are escaped and the
    // finding stays on one line.
    if (!find_config_key(config_keys(), key))
      problems.push_back(path + ": error: unknown key " + json(key).dump() + " (the nearest known key is \"" +
                         nearest_known_key(key) + "\")");
  }
  std::string values;
  for (const ConfigKey& key : config_keys()) {
    const auto it = file.find(key.name);
    if (it == file.end()) {
      const KeyReading reading = key.read(key.default_value());
      // A default can be a problem too: the example identity.
      if (!reading.problem.empty()) problems.push_back(path + ": error: " + reading.problem);
      values += std::string(key.name) + " = " + reading.shown + " (default)\n";
      continue;
    }
    // A value with a problem still gets its line among the values, since the program runs with
    // what the judge makes of it.
    const KeyReading reading = key.read(*it);
    if (!reading.problem.empty()) problems.push_back(path + ": error: " + reading.problem);
    values += std::string(key.name) + " = " + reading.shown + "\n";
  }
  for (const auto& p : problems) report += p + "\n";
  report += values;
  report += path + (problems.empty() ? ": sound\n"
                                     : ": " + std::to_string(problems.size()) +
                                           (problems.size() == 1 ? " problem\n" : " problems\n"));
  return problems.empty();
}

}  // namespace ostrel

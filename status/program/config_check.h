// The configuration check (ostrel --check-config): reads a configuration file as the program would,
// and says what is wrong with it and what each value resolves to. It opens no device.
#pragma once
#include <string>
#include <vector>

namespace ostrel {

// The known key closest to `key` (fewest single-character edits).
std::string nearest_known_key(const std::string& key);

// Checks the file at `path` and appends the report to `report`, one finding per line. Keys beginning
// with "_" are comments. A missing file
// is a fault only when `must_exist` (a file the user named). Gives true when the file is sound.
bool check_config(const std::string& path, bool must_exist, std::string& report);
// The same; also gives the report's problem lines, one per problem, in `problems`.
bool check_config(const std::string& path, bool must_exist, std::string& report,
                  std::vector<std::string>& problems);

}  // namespace ostrel

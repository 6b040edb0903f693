// The run directories that single files unpack into: below one parent, named after the launcher's
// process id.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace ostrel::testing {

inline const std::string RUN_DIRECTORY_PARENT = "/opt/ostrel/tmp";

// The run directories that a launcher with this pid made (normally zero or one).
inline std::vector<std::string> run_directories_of(pid_t launcher) {
  std::vector<std::string> found;
  const std::string prefix = "onefile_" + std::to_string(launcher) + "_";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(RUN_DIRECTORY_PARENT, ec))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path().string());
  return found;
}

}  // namespace ostrel::testing

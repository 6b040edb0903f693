#include "support.h"

#include <dirent.h>
#include <sys/stat.h>

#include <sstream>

namespace launcher_test {

bool exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

Finished make_onefile(const std::string& output, const std::string& main_name, const std::string& dir) {
    Options options;
    options.args = {MAKE_ONEFILE, "-o", output, "--main", main_name, dir};
    options.env["OSTREL_BUILD_DIR"] = std::string(OSTREL_BINARY_DIR);
    return run(MAKE_ONEFILE, options);
}

std::vector<std::string> run_directories_of(pid_t launcher) {
    std::vector<std::string> found;
    std::string prefix = "onefile_" + std::to_string(launcher) + "_";
    DIR* directory = opendir(RUN_DIRECTORY_PARENT.c_str());
    if (directory == nullptr) return found;
    while (dirent* entry = readdir(directory)) {
        if (std::string(entry->d_name).rfind(prefix, 0) == 0) found.push_back(RUN_DIRECTORY_PARENT + "/" + entry->d_name);
    }
    closedir(directory);
    return found;
}

std::vector<std::string> record_values(const std::string& record, const std::string& word) {
    std::vector<std::string> values;
    std::istringstream lines(slurp(record));
    for (std::string line; std::getline(lines, line);) {
        if (line == word) values.emplace_back();
        else if (line.rfind(word + " ", 0) == 0) values.push_back(line.substr(word.size() + 1));
    }
    return values;
}

}  // namespace launcher_test

/*
 * Turns a probe's record file and the make-onefile script into values that a test can compare; the
 * script's result is handed back unjudged.
 */
#include "support.h"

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

std::vector<std::string> record_values(const std::string& record, const std::string& word) {
    std::vector<std::string> values;
    std::istringstream lines(slurp(record));
    for (std::string line; std::getline(lines, line);) {
        // A bare word yields an empty string, so "ready" still counts as present; the added space
        // keeps "sig" from matching "signal".
        if (line == word)
            values.emplace_back();
        else if (line.rfind(word + " ", 0) == 0)
            values.push_back(line.substr(word.size() + 1));
    }
    return values;
}

}  // namespace launcher_test

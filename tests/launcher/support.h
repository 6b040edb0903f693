// Helpers for the launcher's end-to-end tests: single files made by scripts/make-onefile and the probe's
// records; processes, temporary trees and run directories come from support/.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/run_directories.h"
#include "support/temp_dir.h"

namespace launcher_test {

inline const std::string PROBE = OSTREL_BINARY_DIR "/tests/launcher_probe";
inline const std::string MAKE_ONEFILE = OSTREL_SOURCE_DIR "/scripts/make-onefile";

using ostrel::testing::eventually;
using ostrel::testing::Finished;
using ostrel::testing::Options;
using ostrel::testing::Process;
using ostrel::testing::run;
using ostrel::testing::run_directories_of;
using ostrel::testing::slurp;
using ostrel::testing::TempDir;
using ostrel::testing::wait_until_stopped;
using ostrel::testing::write_file;

bool exists(const std::string& path);  // without following a final link

// Runs make-onefile; returns its result.
Finished make_onefile(const std::string& output, const std::string& main_name, const std::string& dir);

// The lines of a probe record that start with the given word, without that word.
std::vector<std::string> record_values(const std::string& record, const std::string& word);

}  // namespace launcher_test

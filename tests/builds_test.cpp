// The two builds of the status program: the single file (build/ostrel), whose program has every
// library but the C library linked in, and the Debian package's program (build/native/ostrel) on
// Debian's shared libraries. Both answer --version before anything starts.
#include <curl/curl.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

// Runs a program with the given arguments and a clean environment: no panel, no configuration.
ostrel::testing::Finished run(const std::vector<std::string>& args) {
  ostrel::testing::Options options;
  options.args = args;
  options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  return ostrel::testing::run(args[0], options);
}

std::set<std::string> needed_libraries(const std::string& program) {
  const auto r = run({"/usr/bin/readelf", "-dW", program});
  std::set<std::string> names;
  const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), needed), end; it != end; ++it)
    names.insert((*it)[1]);
  return names;
}

bool is_c_library(const std::string& name) {
  return name == "libc.so.6" || name == "libm.so.6" || name.rfind("ld-linux", 0) == 0 ||
         name.find("san.so") != std::string::npos;  // a sanitizer build's run-time libraries
}

std::string freetype_header_version() {
  return std::to_string(FREETYPE_MAJOR) + "." + std::to_string(FREETYPE_MINOR) + "." +
         std::to_string(FREETYPE_PATCH);
}

struct Build {
  const char* name;
  std::string program;  // what --version is asked of
  std::string linked;   // the status program itself, whose libraries are checked
  bool self_contained;
};

const std::vector<Build> BUILDS = {
    {"single file", std::string(OSTREL_BINARY_DIR) + "/ostrel",
     std::string(OSTREL_BINARY_DIR) + "/status/ostrel.bin", true},
    {"Debian package's program", std::string(OSTREL_BINARY_DIR) + "/native/ostrel",
     std::string(OSTREL_BINARY_DIR) + "/native/ostrel", false},
};

TEST(Builds, VersionNamesTheProgramAndEveryLibraryAndStartsNothing) {
  // The libraries this test was compiled against are the -dev packages both builds come from.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ostrel", ""},
      {"libcurl", LIBCURL_VERSION},
      {"OpenSSL", ""},
      {"FreeType", freetype_header_version()},
      {"libpng", PNG_LIBPNG_VER_STRING},
      {"zlib", ZLIB_VERSION},
  };
  for (const Build& b : BUILDS) {
    SCOPED_TRACE(b.name);
    // No panel is set up in the environment: a program that went on to start would fail on it.
    const auto r = run({b.program, "--version"});
    ASSERT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::istringstream lines(r.out);
    for (const auto& [library, version] : expected) {
      std::string line;
      ASSERT_TRUE(std::getline(lines, line)) << r.out;
      EXPECT_TRUE(std::regex_match(line, std::regex(library + R"( [0-9][0-9A-Za-z.+~-]*( .*)?)"))) << line;
      if (!version.empty()) {
        EXPECT_EQ(line.rfind(library + " " + version, 0), 0u) << line;
      }
    }
    std::string more;
    EXPECT_FALSE(std::getline(lines, more)) << "a line beyond the libraries it runs with: " << more;
    // The single file says which Debian curl source its own libcurl was built from.
    EXPECT_EQ(r.out.find("(Debian source 7.88.1") != std::string::npos, b.self_contained) << r.out;
  }
}

TEST(Builds, OnlyTheDebianPackagesProgramLoadsSharedLibraries) {
  for (const Build& b : BUILDS) {
    SCOPED_TRACE(b.name);
    const auto needed = needed_libraries(b.linked);
    ASSERT_FALSE(needed.empty()) << b.linked;
    // A sanitizer build's run-time library brings the C++ runtime along as shared libraries.
    const bool sanitized = std::any_of(needed.begin(), needed.end(), [](const std::string& n) {
      return n.find("san.so") != std::string::npos;
    });
    std::set<std::string> beyond_c;
    for (const auto& n : needed)
      if (!is_c_library(n) && !(sanitized && (n == "libstdc++.so.6" || n == "libgcc_s.so.1")))
        beyond_c.insert(n);
    if (b.self_contained) {
      EXPECT_TRUE(beyond_c.empty()) << *beyond_c.begin();
    } else {
      for (const char* lib : {"libcurl.so.4", "libfreetype.so.6", "libpng16.so.16", "libz.so.1"})
        EXPECT_EQ(beyond_c.count(lib), 1u) << lib;
      // The GPIO line goes straight to the kernel: no library whose soname differs across Debian releases.
      for (const auto& n : beyond_c) EXPECT_EQ(n.rfind("libgpiod", 0), std::string::npos) << n;
    }
  }
}

}  // namespace

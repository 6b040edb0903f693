// Temporary directories removed with everything in them, and writing a file with its mode.
#pragma once
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace ostrel::testing {

// Writes a file (making its parents) with this mode.
inline void write_file(const std::filesystem::path& path, const std::string& contents, mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
  chmod(path.c_str(), mode);
}

// A fresh directory below the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "ostrel-test-") {
    std::string templ = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  // Writes a file below the directory (making its parents) and gives its path.
  std::string file(const std::string& name, const std::string& content) const {
    const auto p = path_ / name;
    write_file(p, content);
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace ostrel::testing

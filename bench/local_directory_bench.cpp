// The local node directory at its real size (40,000 lines, about 1.5 MB): the memory its index takes
// and the cost of a lookup, against a plain read of the same file in the same run.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "local_directory.h"
#include "lookup_settings.h"
#include "proc_status.h"

using namespace ostrel;
using Seconds = std::chrono::duration<double>;

namespace {

double seconds_of(auto&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("ostrel-astdb-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "astdb.txt").string();
  {
    std::ofstream out(path);
    out << "; generated for the benchmark\n";
    for (int i = 0; i < 40'000; ++i)
      out << 2000 + i * 13 << "|KD" << i % 10 << "AB" << i % 97 << " |" << 146000 + i % 1000
          << " Hub|Town, ST " << i % 100 << "\n";
  }
  const auto size = std::filesystem::file_size(path);

  // The baseline: reading the whole file once, as the index does.
  const double plain_read = seconds_of([&] {
    const int fd = ::open(path.c_str(), O_RDONLY);
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  });

  edit_lookup_settings().astdb_path = path;
  const long before = status_kib("VmHWM:");
  const double first = seconds_of([] { callsign_from_local_directory("2013"); });
  const long after = status_kib("VmHWM:");
  constexpr int LOOKUPS = 10'000;
  const double each = seconds_of([] {
                        for (int i = 0; i < LOOKUPS; ++i)
                          callsign_from_local_directory(std::to_string(2000 + (i * 7919 % 40'000) * 13));
                      }) /
                      LOOKUPS;

  std::printf("file: 40,000 lines, %.2f MB\n", static_cast<double>(size) / 1e6);
  std::printf("peak memory growth, first lookup (index built): %ld KiB\n", after - before);
  std::printf("first lookup (index built): %.2f ms (%.2fx a plain read of the file, %.2f ms)\n", first * 1e3,
              first / plain_read, plain_read * 1e3);
  std::printf("each later lookup: %.1f us\n", each * 1e6);
  std::filesystem::remove_all(dir);
  return 0;
}

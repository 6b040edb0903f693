// The local node directory at its real size (40,000 lines, about 1.5 MB): the memory its index takes,
// the cost of a lookup against a plain read of the same file in the same run, and the peak memory of
// a re-index after the file changed, against the size of one index.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "fast_clock.h"
#include "local_directory.h"
#include "lookup_settings.h"
#include "proc_status.h"

using namespace ostrel;
using Seconds = std::chrono::duration<double>;

namespace {

constexpr int LINES = 40'000;

// A directory of LINES nodes; each generation gives the nodes other callsigns.
void write_directory(const std::string& path, int generation) {
  std::ofstream out(path);
  out << "; generated for the benchmark\n";
  for (int i = 0; i < LINES; ++i)
    out << 2000 + i * 13 << "|KD" << (i + generation) % 10 << "AB" << i % 97 << " |" << 146000 + i % 1000
        << " Hub|Town, ST " << i % 100 << "\n";
}

// The bytes held through operator new, and their peak: exact, where the kernel's resident-set
// figures are sampled.
size_t heap_live = 0, heap_peak = 0;

double seconds_of(auto&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  heap_live += malloc_usable_size(p);
  heap_peak = std::max(heap_peak, heap_live);
  return p;
}
void operator delete(void* p) noexcept {
  if (p) heap_live -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("ostrel-astdb-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "astdb.txt").string();
  // Large blocks go back to the system when freed, as in the program.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  FastClock clock(ASTDB_RECHECK + 1);  // each pause: past the next look at the file
  set_program_clock(&clock);
  write_directory(path, 0);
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
                          callsign_from_local_directory(std::to_string(2000 + (i * 7919 % LINES) * 13));
                      }) /
                      LOOKUPS;

  // Re-indexing: the file changes (ASL3's update replaces it), a minute passes, the next lookup
  // builds the index again. The peak of the heap above its use before, per generation.
  size_t reindex_peak = 0;
  for (int generation = 1; generation <= 3; ++generation) {
    write_directory(path, generation);
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() +
                                               std::chrono::seconds(generation));
    clock.sleep(0);
    const size_t in_use = heap_live;
    heap_peak = heap_live;
    callsign_from_local_directory("2013");
    reindex_peak = std::max(reindex_peak, heap_peak - in_use);
  }
  // The index holds a node number and an offset (8 bytes) per line.
  const double index_kib = LINES * 8 / 1024.0;

  std::printf("file: 40,000 lines, %.2f MB\n", static_cast<double>(size) / 1e6);
  std::printf("peak memory growth, first lookup (index built): %ld KiB\n", after - before);
  std::printf("first lookup (index built): %.2f ms (%.2fx a plain read of the file, %.2f ms)\n", first * 1e3,
              first / plain_read, plain_read * 1e3);
  std::printf("each later lookup: %.1f us\n", each * 1e6);
  std::printf("re-index after a change: heap peak %.0f KiB above its use before (%.2fx one index of %.0f KiB)\n",
              reindex_peak / 1024.0, reindex_peak / 1024.0 / index_kib, index_kib);
  set_program_clock(nullptr);
  std::filesystem::remove_all(dir);
  return 0;
}

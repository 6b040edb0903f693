// Memory figures of this process, for the memory benchmarks.
#pragma once
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

// KiB of a "Key:" line of /proc/self/status (VmHWM:, VmRSS:, RssAnon:, ...); -1 when absent.
inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

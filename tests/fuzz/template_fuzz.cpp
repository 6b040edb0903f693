// The launcher's run-directory template expansion on any template text. A placeholder value that
// does not fit ends the launcher by design, so the output buffer is made large enough for every
// placeholder; templates without one also run against small buffers, where a literal that does
// not fit must give false.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher.h"

namespace {

size_t longest_value = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Fixed values for every placeholder that would otherwise read the clock or /dev/urandom.
  const char* values[][2] = {{"TMPDIR", "/tmp/fuzz"},
                             {"HOME", "/home/fuzz"},
                             {"XDG_CACHE_HOME", "/home/fuzz/.cache"},
                             {"FENDRA_ONEFILE_PARENT", "4242"},
                             {"FENDRA_ONEFILE_RANDOM", "abcdefghijk"},
                             {"FENDRA_ONEFILE_TIME_US", "123456"},
                             {"FENDRA_ONEFILE_START", "1700000000_123456"}};
  for (const auto& v : values) {
    setenv(v[0], v[1], 1);
    longest_value = std::max(longest_value, std::strlen(v[1]));
  }
  longest_value = std::max(longest_value, std::strlen(own_executable_path()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size));
  size_t placeholders = 0;
  for (char c : text) placeholders += c == '}';

  std::vector<char> output(text.size() + placeholders * longest_value + 1, 'x');
  if (expand_template_path(output.data(), text.c_str(), output.size())) {
    if (std::memchr(output.data(), '\0', output.size()) == nullptr) std::abort();
  }
  if (placeholders == 0 && size > 0) {
    const size_t capacity = 1 + data[0] % 64;
    std::vector<char> small(capacity, 'x');
    const bool done = expand_template_path(small.data(), text.c_str(), capacity);
    if (std::memchr(small.data(), '\0', capacity) == nullptr) std::abort();
    // A template of literals alone fits exactly when its text does, leftover '{' names aside.
    if (text.find('{') == std::string::npos && done != (text.size() < capacity)) std::abort();
  }
  return 0;
}

// The statistics and directory answer readers on any body: each gives its result or throws a
// described failure, and nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <unordered_set>

#include "answers.h"

namespace {

template <class F>
void expect_result_or_failure(F&& read) {
  try {
    read();
  } catch (const std::exception& e) {
    if (*e.what() == '\0') std::abort();  // a failure always says what it was
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  expect_result_or_failure([&] {
    ostrel::RemoteInfo info;
    ostrel::read_stats_answer(body, "41234", info);
    std::unordered_set<std::string> seen;
    for (const auto& node : info.linked)
      if (node == "41234" || node.size() < 3 || node.size() > 6 || !seen.insert(node).second) std::abort();
  });
  expect_result_or_failure([&] {
    const auto callsign = ostrel::read_directory_answer(body, "2001");
    if (callsign && callsign->empty()) std::abort();
  });
  expect_result_or_failure([&] { ostrel::read_stats_callsign(body); });
  return 0;
}

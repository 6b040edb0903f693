// The statistics and directory answer readers on any body: each gives its result or throws a
// described failure, and nothing else. The statistics answer, read as it is parsed, gives exactly
// what a reading of the whole document gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <unordered_set>

#include "answers.h"
#include "node_status.h"
#include "support/stats_answer_reference.h"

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
  {
    ostrel::RemoteInfo info, whole;
    std::string failure, whole_failure;
    try {
      ostrel::read_stats_answer(body, "41234", info);
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) std::abort();  // a failure always says what it was
    }
    try {
      ostrel::testing::read_stats_answer_whole(body, "41234", whole);
    } catch (const std::exception& e) {
      whole_failure = e.what();
    }
    if (failure != whole_failure || info.linked != whole.linked || info.keyed != whole.keyed ||
        info.callsigns != whole.callsigns)
      std::abort();
    std::unordered_set<std::string> seen;
    for (const auto& node : info.linked)
      if (node == "41234" || ostrel::link_kind(node) == ostrel::LinkKind::none || !seen.insert(node).second)
        std::abort();
  }
  expect_result_or_failure([&] {
    const auto callsign = ostrel::read_directory_answer(body, "2001");
    if (callsign && callsign->empty()) std::abort();
  });
  expect_result_or_failure([&] { ostrel::read_stats_callsign(body); });
  return 0;
}

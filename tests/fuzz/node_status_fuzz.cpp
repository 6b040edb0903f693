// The node status parser on any pair of Asterisk answers: the input up to its first NUL byte is the
// "rpt xnode" answer, the rest the "rpt stats" answer. The whole input is also read as an answer of
// "rpt localnodes".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "node_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string_view xnode = input.substr(0, split);
  const std::string_view stats =
      split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);
  const ostrel::NodeStatus status = ostrel::parse_node_status(xnode, stats, "41234");

  // What the screens and lookups rely on: link names of a known kind, no repeats, every keyed node
  // linked.
  std::unordered_set<std::string_view> linked;
  for (const auto& node : status.remotes) {
    if (ostrel::link_kind(node) == ostrel::LinkKind::none) std::abort();
    if (!linked.insert(node).second) std::abort();
  }
  std::unordered_set<std::string_view> keyed;
  for (const auto& node : status.keyed)
    if (!linked.count(node) || !keyed.insert(node).second) std::abort();

  if (const auto nodes = ostrel::parse_local_nodes(input))
    for (const auto& node : *nodes)
      if (node.empty() || node.find('\n') != std::string::npos) std::abort();
  return 0;
}

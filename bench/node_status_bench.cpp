// Cost of parsing Asterisk's two answers into the node status, over the twelve worked pairs of
// "rpt xnode" and "rpt stats" answers (own node 41234), the same pairs the node status suite checks.
// The "per_pair" counter gives the time for one pair; the goal is under 20 us.
#include <benchmark/benchmark.h>

#include <iterator>
#include <string_view>

#include "node_status.h"

namespace ostrel {
namespace {

struct Pair {
  std::string_view xnode, stats;
};

const Pair WORKED[] = {
    {"RPT_TXKEYED=0\nRPT_RXKEYED=1\nRPT_ALINKS=2,2001TU,45678TK", "Signal on input....: YES"},
    {"RPT_RXKEYED=0\nRPT_TXKEYED=1\nRPT_ALINKS=1,61866TU", ""},
    {"RPT_ALINKS=0", "Signal on input....: NO\nNodes currently connected to us....: 2001, 2002, 41234"},
    {"RPT_ALINKS=0", "Nodes currently connected to us....: <NONE>"},
    {"No such file or directory", "Signal on input....: yes"},
    {"RPT_ALINKS=3,2001TU,2001TK,3045678TU", ""},
    {"RPT_ALINKS=2,12TU,TU", ""},
    {"RPT_ETXKEYED=1\nRPT_ALINKS=1,2002TU", "Nodes currently connected to us....: 2001"},
    {"RPT_ALINKS=,2001TU", ""},
    {"RPT_ALINKS=1,41234TU", ""},
    {"RPT_ALINKS=\nRPT_RXKEYED=0", "Nodes currently connected to us: T2001, 2002x, 2003"},
    {"", "Nodes currently connected to us:\n2001, 2002"},
};
constexpr int PAIRS = static_cast<int>(std::size(WORKED));

void set_per_pair(benchmark::State& state, double pairs_per_iteration) {
  state.counters["per_pair"] = benchmark::Counter(
      pairs_per_iteration, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// All twelve pairs in one pass.
void BM_ParseWorkedPairs(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& p : WORKED) {
      NodeStatus s = parse_node_status(p.xnode, p.stats, "41234");
      benchmark::DoNotOptimize(s);
    }
  set_per_pair(state, PAIRS);
}
BENCHMARK(BM_ParseWorkedPairs)->Unit(benchmark::kMicrosecond);

// One pair at a time, in the order above, so the dearest case shows.
void BM_ParseWorkedPair(benchmark::State& state) {
  const Pair& p = WORKED[state.range(0)];
  for (auto _ : state) {
    NodeStatus s = parse_node_status(p.xnode, p.stats, "41234");
    benchmark::DoNotOptimize(s);
  }
  set_per_pair(state, 1);
}
BENCHMARK(BM_ParseWorkedPair)->DenseRange(0, PAIRS - 1)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();

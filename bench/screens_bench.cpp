// Cost of drawing one status frame in the busiest layout: receiving, three linked nodes, all three
// marquees scrolling. Callsigns come from a table, as from the lookup cache after a node's first frame.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "canvas.h"
#include "screens.h"

namespace ostrel {
namespace {

void BM_StatusScreenReceiving(benchmark::State& state) {
  ScreenConfig config;
  config.callsign = "KD2ABC";
  config.node_number = "41234";
  config.frequency = "145.000";
  config.high_power = true;
  const std::map<std::string, std::string> callsigns = {
      {"2001", "TESTA"}, {"2002", "TESTB"}, {"2003", "TESTC"}};
  const CallsignOf callsign_of = [&](const std::string& node) { return callsigns.at(node); };
  StatusValues values;
  values.local_time = std::tm{};
  values.local_time->tm_hour = 12;
  values.local_time->tm_min = 34;
  values.ip = "192.168.1.20";
  values.wifi = 70;
  values.service_status = "active";
  values.effective_rx = true;
  values.remotes = {"2001", "2002", "2003"};
  values.keyed = {"2002"};
  MarqueePositions positions;
  Canvas frame(WIDTH, HEIGHT);
  for (auto _ : state) {
    frame.clear();
    draw_status_screen(frame, config, values, callsign_of, positions);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_StatusScreenReceiving)->Unit(benchmark::kMicrosecond);

// Baseline in the same run: a plain frame of lines and rectangles, so the text's share shows as a
// ratio.
void BM_LinesAndRectangles(benchmark::State& state) {
  Canvas frame(WIDTH, HEIGHT);
  for (auto _ : state) {
    frame.clear();
    frame.line(0, 12, 127, 12);
    frame.line(DIV_X, 12, DIV_X, 52);
    frame.line(0, 52, 127, 52);
    frame.rectangle(DIV_X, 38, 127, 50);
    draw_wifi_bars(frame, 70);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_LinesAndRectangles)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();

// The panel's share of a frame: conversion to the controller's page layout per rotation, a push of a
// whole new picture over a bus that only counts and over the Linux bus code writing to /dev/null,
// and a push of an unchanged frame. Counters report bytes and write() calls per pushed frame. The
// traffic of whole hours is panel_traffic's.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstdint>
#include <memory>
#include <random>

#include "canvas.h"
#include "i2c_bus.h"
#include "ssd1306.h"

namespace {

using namespace ostrel;

Canvas busy_canvas(int width, int height) {
  Canvas c(width, height);
  std::mt19937 rng(1);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (rng() % 3 == 0) c.point(x, y);
  return c;
}

class CountingBus final : public I2cBus {
 public:
  void write(const uint8_t* bytes, size_t length) override {
    benchmark::DoNotOptimize(bytes);
    ++writes;
    this->bytes += length;
  }
  int address() const override { return 0x3C; }
  uint64_t writes = 0, bytes = 0;
};

// Counts what goes through to the real bus code.
class CountedLinuxBus final : public I2cBus {
 public:
  explicit CountedLinuxBus(int fd) : bus_(fd, 0x3C) {}
  void write(const uint8_t* bytes, size_t length) override {
    bus_.write(bytes, length);
    ++writes;
    this->bytes += length;
  }
  int address() const override { return 0x3C; }
  uint64_t writes = 0, bytes = 0;

 private:
  LinuxI2cBus bus_;
};

void BM_FrameToPages(benchmark::State& state) {
  const int rotation = static_cast<int>(state.range(0));
  const Canvas frame = rotation % 2 ? busy_canvas(64, 128) : busy_canvas(128, 64);
  uint8_t pages[ssd1306::FRAME_BYTES];
  for (auto _ : state) {
    frame_to_pages(frame, rotation, pages);
    benchmark::DoNotOptimize(pages);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FrameToPages)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// Pushes through a driver on `owned` a busy frame and its negative by turns, so that every push
// sends a whole new picture (or, with `unchanged`, the busy frame each time: the cost of finding
// that nothing changed), and reports bytes and writes per frame.
template <class Bus>
void push_frames(benchmark::State& state, std::unique_ptr<Bus> owned, bool unchanged = false) {
  Bus& bus = *owned;
  Ssd1306 display(std::move(owned), 0);
  Canvas frames[2] = {busy_canvas(128, 64), busy_canvas(128, 64)};
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 128; ++x) frames[1].point(x, y, frames[0].pixel(x, y) ? Color::Black : Color::White);
  display.push(frames[0]);
  const uint64_t writes0 = bus.writes, bytes0 = bus.bytes;
  size_t n = 0;
  for (auto _ : state) display.push(frames[unchanged ? 0 : ++n % 2]);
  const double pushed = static_cast<double>(state.iterations());
  state.counters["writes_per_frame"] = static_cast<double>(bus.writes - writes0) / pushed;
  state.counters["bytes_per_frame"] = static_cast<double>(bus.bytes - bytes0) / pushed;
  display.shutdown();
}

void BM_PushUnchangedFrame(benchmark::State& state) {
  push_frames(state, std::make_unique<CountingBus>(), true);
}
BENCHMARK(BM_PushUnchangedFrame)->Unit(benchmark::kMicrosecond);

void BM_PushFrameCountingBus(benchmark::State& state) { push_frames(state, std::make_unique<CountingBus>()); }
BENCHMARK(BM_PushFrameCountingBus)->Unit(benchmark::kMicrosecond);

void BM_PushFrameLinuxBusToDevNull(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("/dev/null cannot be opened");
    return;
  }
  push_frames(state, std::make_unique<CountedLinuxBus>(fd));
}
BENCHMARK(BM_PushFrameLinuxBusToDevNull)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

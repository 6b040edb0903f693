// Helpers shared by the panel and loop suites: reading back the emulated panel's PNG frames and
// comparing pictures.
#pragma once
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "canvas.h"
#include "emulated_panel.h"
#include "i2c_bus.h"

namespace ostrel::testing {

// Lets a test keep looking at an emulated panel that the driver owns.
class SharedBus final : public I2cBus {
 public:
  explicit SharedBus(I2cBus& target) : target_(target) {}
  void write(const uint8_t* bytes, size_t length) override { target_.write(bytes, length); }
  int address() const override { return target_.address(); }
  void frame_done() override { target_.frame_done(); }

 private:
  I2cBus& target_;
};

// A bus in front of an emulated panel that stops acknowledging while `down`, as a long cable or a
// marginal pull-up does now and then.
class FlakyBus final : public I2cBus {
 public:
  explicit FlakyBus(EmulatedPanel& panel) : panel_(panel) {}
  void write(const uint8_t* bytes, size_t length) override {
    if (down) throw I2cError("I2C write to 0x3C failed: Remote I/O error", EREMOTEIO);
    panel_.write(bytes, length);
  }
  int address() const override { return panel_.address(); }
  void frame_done() override { panel_.frame_done(); }
  bool down = false;

 private:
  EmulatedPanel& panel_;
};

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> lit;  // row-major, 0 or 1
  bool at(int x, int y) const { return lit[static_cast<size_t>(y * width + x)] != 0; }
  int count() const {
    int n = 0;
    for (uint8_t b : lit) n += b;
    return n;
  }
  bool operator==(const Picture&) const = default;
};

// Failures show the picture as text, one row per line.
inline void PrintTo(const Picture& p, std::ostream* os) {
  *os << p.width << "x" << p.height << "\n";
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) *os << (p.at(x, y) ? '#' : '.');
    *os << "\n";
  }
}

inline Picture picture_of(const EmulatedPanel& panel) {
  Picture p{EmulatedPanel::WIDTH_PX, EmulatedPanel::HEIGHT_PX, {}};
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) p.lit.push_back(panel.lit(x, y));
  return p;
}

inline Picture picture_of(const Canvas& canvas) {
  Picture p{canvas.width(), canvas.height(), {}};
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) p.lit.push_back(canvas.pixel(x, y));
  return p;
}

// An empty picture when the file cannot be read as a PNG.
inline Picture read_png(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> grey(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr)) return {};
  Picture p{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  for (uint8_t g : grey) p.lit.push_back(g >= 128);
  return p;
}

// The "state" file of a PNG panel directory as key -> value.
inline std::map<std::string, std::string> read_state(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::ifstream in(dir / "state");
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// frame-*.png in name order.
inline std::vector<std::filesystem::path> frame_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("frame-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".png")
      out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace ostrel::testing

// Golden pictures for the drawing layer: plain PBM files under fixtures/screens, compared pixel by
// pixel. OSTREL_UPDATE_GOLDEN=1 rewrites them from the current drawing (look at them before
// committing).
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "canvas.h"

namespace ostrel::testing {

inline std::string golden_path(const std::string& name) {
  return std::string(OSTREL_TEST_FIXTURES) + "/screens/" + name + ".pbm";
}

// Rows of '#' (lit) and '.' (dark).
inline std::string ascii_art(const Canvas& frame) {
  std::string art;
  for (int y = 0; y < frame.height(); ++y) {
    for (int x = 0; x < frame.width(); ++x) art += frame.pixel(x, y) ? '#' : '.';
    art += '\n';
  }
  return art;
}

inline void write_pbm(const Canvas& frame, const std::string& path) {
  std::ofstream out(path);
  out << "P1\n" << frame.width() << ' ' << frame.height() << '\n';
  for (int y = 0; y < frame.height(); ++y) {
    for (int x = 0; x < frame.width(); ++x) out << (frame.pixel(x, y) ? '1' : '0');
    out << '\n';
  }
}

// Plain PBM as written above: width, height, then one digit per pixel.
inline bool read_pbm(const std::string& path, int& width, int& height, std::vector<bool>& bits) {
  std::ifstream in(path);
  std::string magic;
  if (!(in >> magic >> width >> height) || magic != "P1" || width <= 0 || height <= 0) return false;
  bits.clear();
  char c;
  while (in.get(c))
    if (c == '0' || c == '1') bits.push_back(c == '1');
  return bits.size() == static_cast<size_t>(width) * static_cast<size_t>(height);
}

inline void expect_golden(const Canvas& frame, const std::string& name) {
  const std::string path = golden_path(name);
  const char* update = std::getenv("OSTREL_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    write_pbm(frame, path);
    return;
  }
  int width = 0, height = 0;
  std::vector<bool> bits;
  ASSERT_TRUE(read_pbm(path, width, height, bits))
      << "no readable golden picture " << path << "; make it with OSTREL_UPDATE_GOLDEN=1";
  ASSERT_EQ(width, frame.width()) << name;
  ASSERT_EQ(height, frame.height()) << name;
  // '#' lit in both, '+' lit only in the drawing, '-' lit only in the golden picture.
  std::ostringstream diff;
  int wrong = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      bool want = bits[static_cast<size_t>(y * width + x)], got = frame.pixel(x, y);
      wrong += want != got;
      diff << (want && got ? '#' : got ? '+' : want ? '-' : '.');
    }
    diff << '\n';
  }
  EXPECT_EQ(wrong, 0) << name << ": " << wrong << " pixels differ from " << path
                      << " ('+' only drawn, '-' only expected)\n"
                      << diff.str();
}

}  // namespace ostrel::testing

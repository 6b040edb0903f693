// Text drawing and measurement with the built-in face and the system's bold faces, through real
// FreeType.
// GCC 12 flags free() in the replaced operator delete below even though the matching operator new
// uses malloc().
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "canvas.h"
#include "font.h"
#include "support/temp_dir.h"

// Counts heap allocations while `counting` is set, to show that a warm glyph cache draws without any.
static std::atomic<bool> counting{false};
static std::atomic<long> allocations{0};
void* operator new(size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace ostrel {
namespace {

constexpr const char* DEJAVU_BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr const char* LIBERATION_BOLD = "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf";

struct Ink {
  int left = 1 << 20, top = 1 << 20, right = -(1 << 20), bottom = -(1 << 20);
  bool any = false;
};

Ink ink_of(const Canvas& c) {
  Ink ink;
  for (int y = 0; y < c.height(); ++y)
    for (int x = 0; x < c.width(); ++x)
      if (c.pixel(x, y)) {
        ink.any = true;
        ink.left = std::min(ink.left, x);
        ink.right = std::max(ink.right, x + 1);
        ink.top = std::min(ink.top, y);
        ink.bottom = std::max(ink.bottom, y + 1);
      }
  return ink;
}

TEST(TextMeasure, EmptyTextMeasuresZero) {
  BBox box = text_bbox("", default_font());
  EXPECT_EQ(box.left, 0);
  EXPECT_EQ(box.top, 0);
  EXPECT_EQ(box.right, 0);
  EXPECT_EQ(box.bottom, 0);
}

TEST(TextMeasure, BlanksHaveWidthButNoHeight) {
  BBox one = text_bbox(" ", default_font()), three = text_bbox("   ", default_font());
  EXPECT_GT(one.width(), 0);
  EXPECT_EQ(three.width(), 3 * one.width());
  EXPECT_EQ(three.height(), 0);
}

// The box that text_bbox gives is where the drawing puts ink: top and bottom exactly, and the ink
// within left..right (right also covers the last advance). Measured in both kinds of face.
TEST(TextMeasure, BoxMatchesDrawnInk) {
  FontPtr bold = Font::from_file(DEJAVU_BOLD, 18);
  ASSERT_TRUE(bold);
  for (const Font* font : {&default_font(), bold.get()}) {
    for (std::string text :
         {"Ostrel", "V3", "145.000", "gjpq", "Linked: TESTA, TESTB", "\xC3\x84\xC3\x89", ".", "W "}) {
      SCOPED_TRACE(text);
      Canvas canvas(300, 80);
      canvas.text(20, 20, text, *font);
      BBox box = text_bbox(text, *font);
      Ink ink = ink_of(canvas);
      ASSERT_TRUE(ink.any);
      EXPECT_EQ(ink.top, 20 + box.top);
      EXPECT_EQ(ink.bottom, 20 + box.bottom);
      EXPECT_GE(ink.left, 20 + box.left);
      EXPECT_LE(ink.right, 20 + box.right);
    }
  }
}

// The origin lies on the ascender line: no character of the printable ASCII range reaches above it,
// and the tallest ones come within a pixel of it.
TEST(TextMeasure, OriginIsOnTheAscenderLine) {
  std::string ascii;
  for (char c = 33; c < 127; ++c) ascii += c;
  for (const Font* font : {&default_font()}) {
    Canvas canvas(1000, 60);
    canvas.text(0, 20, ascii, *font);
    Ink ink = ink_of(canvas);
    EXPECT_GE(ink.top, 20);
    EXPECT_LE(ink.top, 22);
    EXPECT_GE(text_bbox(ascii, *font).top, 0);
  }
}

// The built-in face is the reference build of Aileron Regular (1000 units per em, ascender 970): at
// 10 px its ascent rounds up to 10 px, so texts stand where the layouts put them.
TEST(TextMeasure, DefaultFaceAscentIsTenPixels) {
  EXPECT_EQ(default_font().ascender(), 10);
  // A capital stands on the baseline, 10 px below the origin.
  Canvas canvas(40, 30);
  canvas.text(0, 5, "H", default_font());
  EXPECT_EQ(ink_of(canvas).bottom, 5 + 10);
}

// Text that crosses or misses the frame's edges draws exactly its visible part; the frame may be
// turned (64 x 128).
TEST(TextDraw, CutOffAtTheFrameEdges) {
  const std::string text = "Remote TX \xC3\x84";
  struct Case {
    int width, height, x, y;
  };
  for (Case c : std::vector<Case>{{128, 64, -7, -4},
                                  {128, 64, 100, 58},
                                  {64, 128, 30, 120},
                                  {64, 128, 40, 14},
                                  {128, 64, -500, 0},
                                  {128, 64, 0, 200},
                                  {64, 128, 200, -200}}) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " at " << c.x << "," << c.y);
    Canvas frame(c.width, c.height), big(c.width + 1200, c.height + 1200);
    frame.text(c.x, c.y, text, default_font());
    big.text(c.x + 600, c.y + 600, text, default_font());
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        ASSERT_EQ(frame.pixel(x, y), big.pixel(x + 600, y + 600)) << x << "," << y;
  }
}

TEST(TextDraw, BlackTextClearsPixels) {
  Canvas frame(128, 64);
  frame.rectangle(0, 0, 127, 63);
  frame.text(5, 5, "LOCAL RX", default_font(), Color::Black);
  Canvas white(128, 64);
  white.text(5, 5, "LOCAL RX", default_font());
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 128; ++x) ASSERT_NE(frame.pixel(x, y), white.pixel(x, y)) << x << "," << y;
}

TEST(GlyphCache, RendersEachCodePointOnce) {
  FontPtr font = Font::from_file(DEJAVU_BOLD, 9);
  ASSERT_TRUE(font);
  const Glyph& first = font->glyph(U'A');
  size_t cached = font->cached_glyphs();
  EXPECT_EQ(&font->glyph(U'A'), &first);
  EXPECT_EQ(font->cached_glyphs(), cached);
  font->glyph(U'\u00C9');
  EXPECT_EQ(font->cached_glyphs(), cached + 1);
  EXPECT_EQ(&font->glyph(U'A'), &first);
}

// A text from outside with thousands of distinct characters (a hostile callsign) costs the cache
// no more than its bound; a glyph rendered anew is the same picture.
TEST(GlyphCache, KeepsAtMostItsBound) {
  FontPtr font = Font::from_file(DEJAVU_BOLD, 9);
  ASSERT_TRUE(font);
  const Glyph a = font->glyph(U'A');
  size_t most = 0;
  for (char32_t c = 0x4E00; c < 0x4E00 + 3 * MAX_CACHED_GLYPHS; ++c) {
    font->glyph(c);
    most = std::max(most, font->cached_glyphs());
  }
  EXPECT_LE(most, MAX_CACHED_GLYPHS);
  const Glyph& again = font->glyph(U'A');
  EXPECT_EQ(again.bits, a.bits);
  EXPECT_EQ(again.advance, a.advance);
}

TEST(GlyphCache, WarmTextNeedsNoAllocation) {
  const std::string text = "12:34 IP: 192.168 Linked: TESTA, \xC3\x84";
  Canvas frame(128, 64);
  frame.text(0, 0, text, default_font());  // warms the cache
  allocations = 0;
  counting = true;
  frame.text(3, 20, text, default_font());
  BBox box = text_bbox(text, default_font());
  counting = false;
  EXPECT_EQ(allocations, 0);
  EXPECT_GT(box.width(), 0);
}

// A character that the face lacks still advances the pen and draws the face's missing-glyph
// picture, so a text never collapses.
TEST(GlyphCache, MissingCharacterKeepsItsPlace) {
  BBox with = text_bbox("A\xE4\xB8\xADZ", default_font()), without = text_bbox("AZ", default_font());
  EXPECT_GT(with.width(), without.width());
}

class LoadFont : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = BOLD_FONT_PATHS;
    temp_.file("garbage.ttf", "this is not a font");
  }
  void TearDown() override { BOLD_FONT_PATHS = saved_; }
  std::vector<std::string> saved_;
  testing::TempDir temp_;
  const std::string dir_ = temp_.path().string();
};

// Which file a font came from shows in its glyph metrics; compare with the file loaded directly.
static bool same_face(const FontPtr& a, const FontPtr& b) {
  const Glyph &ga = a->glyph(U'W'), &gb = b->glyph(U'W');
  return a->ascender() == b->ascender() && ga.advance == gb.advance && ga.bits == gb.bits;
}

TEST_F(LoadFont, TakesTheFirstFileThatLoads) {
  FontPtr dejavu = Font::from_file(DEJAVU_BOLD, 18), liberation = Font::from_file(LIBERATION_BOLD, 18);
  ASSERT_TRUE(dejavu && liberation);
  ASSERT_FALSE(same_face(dejavu, liberation));
  struct Case {
    std::vector<std::string> paths;
    FontPtr expected;
  };
  for (const Case& c : std::vector<Case>{
           {{DEJAVU_BOLD, LIBERATION_BOLD}, dejavu},
           {{dir_ + "/missing.ttf", LIBERATION_BOLD}, liberation},
           {{dir_ + "/garbage.ttf", LIBERATION_BOLD}, liberation},
           {{dir_, DEJAVU_BOLD}, dejavu},
       }) {
    SCOPED_TRACE(c.paths[0]);
    BOLD_FONT_PATHS = c.paths;
    FontPtr font = load_font(18);
    ASSERT_TRUE(font);
    EXPECT_TRUE(same_face(font, c.expected));
  }
}

TEST_F(LoadFont, NoFileLoadsGivesNoFont) {
  for (std::vector<std::string> paths : {std::vector<std::string>{dir_ + "/a.ttf", dir_ + "/b.ttf"},
                                         std::vector<std::string>{dir_ + "/garbage.ttf", dir_}}) {
    BOLD_FONT_PATHS = paths;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(load_font(18), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

TEST_F(LoadFont, SystemFacesAtTheirSizes) {
  FontPtr callsign = load_font(18), small = load_font(9);
  ASSERT_TRUE(callsign && small);
  EXPECT_GT(text_bbox("KD2ABC", *callsign).height(), 2 * text_bbox("KD2ABC", *small).height() - 3);
}

}  // namespace
}  // namespace ostrel

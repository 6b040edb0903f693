// The helpers for text and bytes: the white-space rule, ASCII case, UTF-8 decoding, counting and
// cleaning, and writing a whole buffer through a real pipe.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "text.h"

namespace ostrel {
namespace {

TEST(Text, TrimUsesOneWhiteSpaceRule) {
  struct Case {
    std::string text, trimmed;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {" \t\r\n", ""},
           {" W1AW\n", "W1AW"},
           {"\v\f41234\x1c\x1d\x1e\x1f", "41234"},  // the separator controls count as white space
           {"a b", "a b"},
           {"\x01x\x7f", "\x01x\x7f"},  // other controls do not
           {"\xC2\xA0x", "\xC2\xA0x"},  // nor does a non-ASCII blank
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(trim(c.text), c.trimmed);
  }
}

TEST(Text, AsciiCaseOnly) {
  EXPECT_EQ(ascii_lower("Signal ON Input: YES \xC3\x84"), "signal on input: yes \xC3\x84");
  struct Case {
    std::string a, b;
    bool equal;
  };
  for (const Case& c : std::vector<Case>{{"CallSign", "callsign", true},
                                         {"HTTPS://", "https://", true},
                                         {"callsign", "callsig", false},
                                         {"@", "`", false},  // 0x40 and 0x60 differ only in the case bit
                                         {"\xC3\x84", "\xC3\xA4", false}}) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(iequals(c.a, c.b), c.equal);
  }
}

TEST(Text, CountsAndCutsCharacters) {
  struct Case {
    std::string text;
    size_t length;
    size_t cut;
    std::string prefix;
  };
  for (const Case& c : std::vector<Case>{
           {"", 0, 3, ""},
           {"KD2ABC", 6, 3, "KD2"},
           {"KD2", 3, 20, "KD2"},
           {"\xC3\x84\xC3\x96X", 3, 2, "\xC3\x84\xC3\x96"},                          // two-byte characters
           {"\xE2\x82\xAC\xF0\x9F\x93\xA1!", 3, 2, "\xE2\x82\xAC\xF0\x9F\x93\xA1"},  // three and four bytes
           {"A\xFF"
            "B",
            3, 2, "A\xFF"},                 // a stray byte is one character
           {"A\xE2\x82", 3, 2, "A\xE2"},    // a cut-off sequence
           {"\xC0\xAF", 2, 1, "\xC0"},      // overlong form
           {"\xED\xA0\x80", 3, 1, "\xED"},  // encoded surrogate
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(utf8_length(c.text), c.length);
    EXPECT_EQ(utf8_prefix(c.text, c.cut), c.prefix);
  }
  size_t i = 0;
  EXPECT_EQ(next_code_point("\xF0\x9F\x93\xA1", i), U'\U0001F4E1');
  EXPECT_EQ(i, 4u);
  i = 0;
  EXPECT_EQ(next_code_point("\xFF", i), U'\uFFFD');
}

// Only the bytes of valid sequences stay; a good sequence right behind a broken one is kept.
TEST(Text, DropsInvalidUtf8) {
  struct Case {
    std::string text, kept;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", "plain"},
           {"\xC3\x84\xE2\x82\xAC\xF0\x9F\x93\xA1", "\xC3\x84\xE2\x82\xAC\xF0\x9F\x93\xA1"},
           {"a\xFF\xFE"
            "b",
            "ab"},
           {"\xE2\x82"
            "A",
            "A"},                             // a cut-off sequence
           {"\xE2\x82\xC3\x84", "\xC3\x84"},  // cut off by the start of the next character
           {"x\xF0\x9F\x93", "x"},            // cut off by the end
           {"\xC0\xAF\xE0\x80\x80", ""},      // overlong forms
           {"\xED\xA0\x80", ""},              // an encoded surrogate
           {"\xF4\x90\x80\x80", ""},          // past U+10FFFF
           {"\x80\xBFz", "z"},                // stray continuation bytes
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    std::string text = c.text;
    drop_invalid_utf8(text);
    EXPECT_EQ(text, c.kept);
  }
}

// More than a pipe holds goes out in several writes, all of it and in order.
TEST(Text, WriteAllSendsTheWholeBuffer) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string sent(300000, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
  });
  EXPECT_TRUE(write_all(fds[1], sent.data(), sent.size()));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received, sent);
  EXPECT_FALSE(write_all(fds[1], "x", 1));  // a closed descriptor
}

}  // namespace
}  // namespace ostrel

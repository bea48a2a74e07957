#include "core/text.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(Text, AsciiCaseOnly) {
  EXPECT_EQ(asciiLower("KSampler Image/PNG"), "ksampler image/png");
  // Bytes outside ASCII stay as they are, whatever the locale would say.
  EXPECT_EQ(asciiLower("ÄÖ 图 \xC3\x84"), "ÄÖ 图 \xC3\x84");
  EXPECT_TRUE(equalFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equalFold("Content-Type", "Content-Typ"));
  EXPECT_FALSE(equalFold("\xC3\x84", "\xC3\xA4"));
}

// "%.500s" counts characters: a well-formed sequence is one, every byte of
// a broken or overlong one, a surrogate or a code point beyond U+10FFFF is
// one of its own.
TEST(Text, LeadingCharactersNeverCutASequence) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t count;
    std::string want;
  };
  const Case cases[] = {
      {"ascii", "abcdef", 3, "abc"},
      {"shorter than the count", "ab", 5, "ab"},
      {"three-byte characters", "错误信息", 2, "错误"},
      {"four-byte character", "\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
      {"mixed", "a错\xF0\x9F\x98\x80" "b", 3, "a错\xF0\x9F\x98\x80"},
      {"truncated sequence", "\xE9\x94" "abc", 2, "\xE9\x94"},
      {"lone continuation", "\x80\x80x", 2, "\x80\x80"},
      {"overlong two-byte", "\xC0\x80x", 2, "\xC0\x80"},
      {"overlong three-byte", "\xE0\x80\x80x", 1, "\xE0"},
      {"surrogate", "\xED\xA0\x80x", 1, "\xED"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80x", 1, "\xF4"},
      {"zero", "abc", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(leadingCharacters(c.text, c.count), c.want) << c.name;
  }
}

TEST(Text, Tokens) {
  EXPECT_TRUE(isToken("video.mp4"));
  EXPECT_TRUE(isToken("a!#$%&'*+-.^_`|~z"));
  for (const char* text : {"", "a b", "a;b", "a=b", "a\"b", "a/b", "a\x7F", "a\tb", "图"}) {
    EXPECT_FALSE(isToken(text)) << text;
  }
  EXPECT_EQ(tokenLength("image/png; q=1"), 5u);
  EXPECT_EQ(tokenLength("/png"), 0u);
}

// What someone else's text may carry into a console line: escapes that
// colour, retitle or clear the window, controls that move the cursor,
// text that reorders itself, bytes that are no UTF-8, and sheer length.
TEST(Text, PrintableText) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "节点 4 出错", 100, "节点 4 出错"},
      {"colour", "\x1b[1;31m红\x1b[0m字", 100, "红字"},
      {"window title with BEL", "a\x1b]0;owned\x07" "b", 100, "ab"},
      {"window title with ST", "a\x1b]2;owned\x1b\\b", 100, "ab"},
      {"clear screen and cursor home", "\x1b[2J\x1b[Hx", 100, "x"},
      {"two-byte escape", "a\x1b" "cb", 100, "ab"},
      {"lone escape at the end", "ab\x1b", 100, "ab"},
      {"carriage return, backspace, bell, DEL", "ok\rno\b\x07\x7F!", 100, "okno!"},
      {"tab and line feed", "a\tb\nc", 100, "a b\nc"},
      {"C1 CSI", "a\xC2\x9B" "31mb", 100, "a31mb"},
      {"right-to-left override", "abc\xE2\x80\xAE" "gpj.exe", 100, "abcgpj.exe"},
      {"isolate", "x\xE2\x81\xA6y\xE2\x81\xA9", 100, "xy"},
      {"no UTF-8", "a\xFF" "b", 100, "a\xEF\xBF\xBD" "b"},
      {"cut keeps characters whole", "错误信息", 8, "错…"},
      {"cut ASCII", "abcdefgh", 5, "ab…"},
      {"fits exactly", "abc", 3, "abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printableText(c.text, c.max), c.want) << c.name;
  }
  const std::string flood(1 << 20, 'x');
  EXPECT_EQ(printableText(flood, 8192), std::string(8189, 'x') + "…");
}

}  // namespace
}  // namespace vantrel

TEST(Text, DecimalsArePlainDigitsOnly) {
  EXPECT_EQ(vantrel::parseDecimal("0"), 0u);
  EXPECT_EQ(vantrel::parseDecimal("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", " 1", "1 ", "+1", "-1", "0x10", "1.0", "18446744073709551616"}) {
    EXPECT_EQ(vantrel::parseDecimal(bad), std::nullopt) << bad;
  }
}

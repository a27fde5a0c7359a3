#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(text::trim(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(text::trim("\xc2\x85x\xc2\xa0"), "x");        // NEL and no-break space
  EXPECT_EQ(text::trim("\xe3\x80\x80x\xe2\x80\xa8"), "x");  // ideographic space, line separator
  EXPECT_EQ(text::trim("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not white space
  EXPECT_TRUE(text::is_blank(" \xe2\x80\x83 "));
  EXPECT_EQ(text::trim_end("x \xff "), "x \xff");           // invalid bytes stop the trim
}

TEST(Text, LossyUtf8ReplacesEachMaximalSubpart) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\xff\x41", "\xef\xbf\xbd" "A"},
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},                          // truncated 4-byte sequence: one
      {"\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong: two
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: three
      {"a\xe2\x82z", "a\xef\xbf\xbdz"},
      {"ok \xe2\x98\x83", "ok \xe2\x98\x83"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::utf8_lossy(c.in), c.out);
    // The same inside long ASCII runs, at every offset, and in place.
    for (size_t at = 0; at < 10; ++at) {
      std::string before(at, 'a'), after(9, 'b');
      std::string bytes = before + c.in + after;
      EXPECT_EQ(text::utf8_lossy(bytes), before + c.out + after);
      EXPECT_EQ(text::is_valid_utf8(bytes), c.in == c.out);
      text::utf8_lossy_in_place(bytes);
      EXPECT_EQ(bytes, before + c.out + after);
    }
  }
  // What a C API taking UTF-8 can carry: cut at the first NUL, then decoded.
  EXPECT_EQ(text::utf8_c_text(std::string("title\0hidden", 12)), "title");
  EXPECT_EQ(text::utf8_c_text(std::string("\xff\0\xff", 3)), "\xef\xbf\xbd");
  EXPECT_EQ(text::utf8_c_text("ok \xe2\x98\x83"), "ok \xe2\x98\x83");
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));
  EXPECT_TRUE(text::is_valid_utf8("\xf4\x8f\xbf\xbf"));
  EXPECT_FALSE(text::is_valid_utf8("\xf4\x90\x80\x80"));

  uint32_t cp = 0;
  EXPECT_EQ(text::utf8_decode_at("a\xc2\x9b", 1, cp), 2u);
  EXPECT_EQ(cp, 0x9Bu);
  EXPECT_EQ(text::utf8_decode_at("\xe2\x98", 0, cp), 0u);  // cut short
  EXPECT_EQ(text::utf8_decode_at("a", 1, cp), 0u);          // past the end
}

TEST(Text, StrictBase64) {
  EXPECT_EQ(text::base64_encode("hello"), "aGVsbG8=");
  EXPECT_EQ(*text::base64_decode("aGVsbG8="), "hello");
  EXPECT_FALSE(text::base64_decode("aGVsbG8"));    // missing padding
  EXPECT_FALSE(text::base64_decode("aGVsbG9="));   // stray bits
  EXPECT_FALSE(text::base64_decode("aGVs bG8="));  // white space
  EXPECT_FALSE(text::base64_decode("aGV-bG8="));   // url alphabet
  std::string bytes = "\xfb\xff\xfe";
  EXPECT_EQ(text::base64url_encode(bytes), "-__-");
  EXPECT_EQ(*text::base64url_decode("-__-"), bytes);
  EXPECT_FALSE(text::base64url_decode("-__-="));
  EXPECT_FALSE(text::base64url_decode("+//+"));
}

TEST(Text, DebugQuoteEscapes) {
  EXPECT_EQ(text::debug_quote("a \"b\"\\\n\t\x1b"), "\"a \\\"b\\\"\\\\\\n\\t\\u{1b}\"");
  // C1 controls (U+0080..U+009F) are escaped too; the letters around them
  // and invalid bytes are left as they are.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"\xc2\x80", R"("\u{80}")"},
      {"x\xc2\x9by", R"("x\u{9b}y")"},
      {"\xc2\x9f\xc2\xa0", "\"\\u{9f}\xc2\xa0\""},
      {"\x7f", R"("\u{7f}")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xc2", "\"\xc2\""},
      {"\x9b", "\"\x9b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::debug_quote(c.in), c.out) << c.out;
}

TEST(Text, ShellQuoteKeepsEveryCharacter) {
  EXPECT_EQ(text::shell_quote("a b"), "'a b'");
  EXPECT_EQ(text::shell_quote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(text::shell_quote(""), "''");
  EXPECT_EQ(text::shell_quote("$x `y` \\"), "'$x `y` \\'");
}

TEST(Text, EchoCutsLongValuesOnACharacterBoundary) {
  const std::string limit(text::kEchoLimit, 'a');
  const std::string two_bytes = "\xc3\xa9";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"task-1", "task-1"},
      {limit, limit},
      {limit + "b", limit + "…"},
      {std::string(1 << 20, 'x'), std::string(text::kEchoLimit, 'x') + "…"},
      // A two-byte letter across the limit is left out whole.
      {limit.substr(1) + two_bytes, limit.substr(1) + "…"},
      {limit.substr(2) + two_bytes + "b", limit.substr(2) + two_bytes + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::echo(c.in), c.out) << c.in.size();
}

TEST(Text, PathsCompareByComponents) {
  EXPECT_TRUE(text::path_equal("/a/b/", "/a/./b"));
  EXPECT_FALSE(text::path_equal("a/b", "/a/b"));
  EXPECT_TRUE(text::path_starts_with("/a/b/c", "/a/b"));
  EXPECT_TRUE(text::path_starts_with("/a/b", "/a/b/"));
  EXPECT_FALSE(text::path_starts_with("/a/bc", "/a/b"));
  EXPECT_FALSE(text::path_starts_with("/a", "/a/b"));
  EXPECT_TRUE(text::path_equal("//a//b", "/a/b"));
  EXPECT_TRUE(text::path_equal("./a", "a"));
  EXPECT_FALSE(text::path_equal("/", ""));
  EXPECT_EQ(text::path_key("/a//./b/"), "/a/b");
  EXPECT_EQ(text::path_key("/"), "/");
  EXPECT_TRUE(text::path_less("/a/b", "/a-b"));
  EXPECT_FALSE(text::path_less("/a-b", "/a/b"));
  EXPECT_FALSE(text::path_less("/a/b/", "/a/./b"));
}

TEST(Text, Hex) {
  EXPECT_EQ(text::hex_lower(std::string("\x00\xab\x10", 3)), "00ab10");
  EXPECT_EQ(*text::hex_decode("00AB10"), std::string("\x00\xab\x10", 3));
  EXPECT_FALSE(text::hex_decode("0g"));
  EXPECT_FALSE(text::hex_decode("abc"));
  EXPECT_TRUE(text::is_hex_digit('F') && text::is_hex_digit('a') && text::is_hex_digit('0'));
  EXPECT_FALSE(text::is_hex_digit('g') || text::is_hex_digit('/') || text::is_hex_digit('\xe1'));
  // The lowercase form only: an object id in capitals is another text.
  EXPECT_TRUE(text::is_lower_hex("0123456789abcdef"));
  EXPECT_TRUE(text::is_lower_hex(""));
  EXPECT_FALSE(text::is_lower_hex("00AB"));
  EXPECT_FALSE(text::is_lower_hex("0g"));
}

TEST(Text, JoinPutsTheSeparatorBetweenEveryTwoParts) {
  EXPECT_EQ(text::join({}, ", "), "");
  EXPECT_EQ(text::join(std::vector<std::string>{"a"}, ", "), "a");
  EXPECT_EQ(text::join(std::vector<std::string>{"a", "b", "c"}, "; "), "a; b; c");
  // Empty parts keep their places, the first one included.
  EXPECT_EQ(text::join(std::vector<std::string>{"", "a", ""}, ","), ",a,");
  EXPECT_EQ(text::join(std::vector<std::string>{"a", "b"}, std::string_view("\0", 1)), std::string("a\0b", 3));
}

TEST(Text, PercentDecode) {
  EXPECT_EQ(text::percent_decode("/a%20b%2Fc%3c"), "/a b/c<");
  EXPECT_EQ(text::percent_decode("%ff%FE"), "\xff\xfe");
  EXPECT_EQ(text::percent_decode("100%"), "100%");
  EXPECT_EQ(text::percent_decode("%4"), "%4");
  EXPECT_EQ(text::percent_decode("%g1%%41"), "%g1%A");
  EXPECT_EQ(text::percent_decode("a+b"), "a+b");
}

}  // namespace

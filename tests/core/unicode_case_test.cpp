#include "core/unicode_case.hpp"

#include <gtest/gtest.h>

namespace {

TEST(UnicodeCase, FullMappings) {
  EXPECT_EQ(text::unicode_upper("po\xc5\xbft"), "POST");  // long s
  EXPECT_EQ(text::unicode_upper("stra\xc3\x9f" "e"), "STRASSE");
  EXPECT_EQ(text::unicode_upper("get"), "GET");
  EXPECT_EQ(text::unicode_lower("ID_RSA"), "id_rsa");
  EXPECT_EQ(text::unicode_lower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");          // ÉTÉ
  EXPECT_EQ(text::unicode_lower("\xe2\x84\xaa"), "k");                              // Kelvin sign
  EXPECT_EQ(text::unicode_lower("a\xff"), "a\xef\xbf\xbd");
}

}  // namespace

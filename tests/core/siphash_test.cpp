#include "core/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Key 00 01 .. 0f as the two little-endian words.
constexpr uint64_t kK0 = 0x0706050403020100ULL;
constexpr uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

std::string counting_bytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(char(i));
  return s;
}

TEST(SipHash, ReferenceVectorsWithTwoAndFourRounds) {
  // The reference vectors of SipHash-2-4; the round counts are the only
  // difference from SipHash-1-3, so they check the whole construction.
  struct Case {
    size_t length;
    uint64_t hash;
  };
  for (auto [length, hash] : {Case{0, 0x726fdb47dd0e0e31ULL}, Case{15, 0xa129ca6149be45e5ULL}}) {
    core::SipHasher h(kK0, kK1, 2, 4);
    h.write(counting_bytes(length));
    EXPECT_EQ(h.finish(), hash) << length;
  }
}

TEST(SipHash, PiecesHashLikeTheWhole) {
  std::string bytes = counting_bytes(37);
  for (size_t cut : {0, 1, 7, 8, 9, 16, 36, 37}) {
    core::SipHasher h;
    h.write(std::string_view(bytes).substr(0, cut));
    h.write(std::string_view(bytes).substr(cut));
    EXPECT_EQ(h.finish(), core::siphash13(bytes)) << cut;
  }
  EXPECT_NE(core::siphash13("ab"), core::siphash13("ba"));
  EXPECT_NE(core::siphash13(""), core::siphash13(std::string(1, '\0')));
}

}  // namespace

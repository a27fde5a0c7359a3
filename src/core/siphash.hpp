#pragma once
// SipHash-1-3 with a 64-bit result: a fast keyed hash for in-process
// fingerprints (never for anything an attacker must not forge).
#include <bit>
#include <cstdint>
#include <string_view>

namespace core {

// One SipRound over the four state words (every SipHash variant uses it).
inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

// SipHash-c-d; the defaults are SipHash-1-3.
class SipHasher {
 public:
  explicit SipHasher(uint64_t k0 = 0, uint64_t k1 = 0, int c_rounds = 1, int d_rounds = 3);
  // Feeding bytes in pieces gives the same hash as feeding them at once.
  void write(std::string_view bytes);
  void write_byte(uint8_t b) { write(std::string_view(reinterpret_cast<const char*>(&b), 1)); }
  uint64_t finish() const;

 private:
  void compress(uint64_t m);
  uint64_t v0_, v1_, v2_, v3_;
  int c_rounds_, d_rounds_;
  uint64_t tail_ = 0;   // pending bytes, little-endian
  unsigned ntail_ = 0;  // how many are pending (0..7)
  uint64_t length_ = 0;
};

inline uint64_t siphash13(std::string_view bytes, uint64_t k0 = 0, uint64_t k1 = 0) {
  SipHasher h(k0, k1);
  h.write(bytes);
  return h.finish();
}

}  // namespace core

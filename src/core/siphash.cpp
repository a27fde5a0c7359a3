/*
 * Gathers input into little-endian 64-bit words, mixes each into four state words, and folds the
 * leftover bytes and the length in at the end. write may be called repeatedly; finish works on
 * copies, so more can be written after it.
 */
#include "core/siphash.hpp"

namespace core {

SipHasher::SipHasher(uint64_t k0, uint64_t k1, int c_rounds, int d_rounds)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL),
      c_rounds_(c_rounds),
      d_rounds_(d_rounds) {}

void SipHasher::compress(uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < c_rounds_; ++i) sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher::write(std::string_view bytes) {
  length_ += bytes.size();
  size_t i = 0;
  while (ntail_ != 0 && i < bytes.size()) {
    tail_ |= uint64_t(uint8_t(bytes[i++])) << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t m = 0;
    for (int b = 7; b >= 0; --b) m = (m << 8) | uint8_t(bytes[i + b]);
    compress(m);
  }
  // The tail is empty here or the input is used up, and at most seven bytes remain, so ntail_
  // stays below 8.
  for (; i < bytes.size(); ++i) tail_ |= uint64_t(uint8_t(bytes[i])) << (8 * ntail_++);
}

uint64_t SipHasher::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  uint64_t b = ((length_ & 0xff) << 56) | tail_;
  v3 ^= b;
  for (int i = 0; i < c_rounds_; ++i) sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < d_rounds_; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace core

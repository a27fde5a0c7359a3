#pragma once
// The perfect-hash maps of the embedded asset table: a keyed SipHash-1-3
// with 128-bit output picks a displacement pair, and the pair places the key
// on exactly one entry. The build-time packer and the run-time lookup share
// this file, so both always agree on where a key lives.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace context {

struct SipHash128 {
  uint64_t h1 = 0;  // the first 8 output bytes, little-endian
  uint64_t h2 = 0;  // the last 8
};

// SipHash with one compression and three finalisation rounds, 128-bit output
// form, keys k0 and k1 (the 16-byte key is k0 then k1, each little-endian).
SipHash128 siphash13_128(uint64_t k0, uint64_t k1, std::string_view bytes);

struct Displacement {
  uint32_t d1 = 0;
  uint32_t d2 = 0;
};

// The entry a key can only be at, or nothing when the map is empty. The
// caller still compares the entry's key: an absent key lands somewhere too.
std::optional<size_t> perfect_hash_slot(std::string_view key, uint64_t hash_key,
                                        std::span<const Displacement> displacements, size_t entry_count);

// Keys per displacement pair: one pair for every five entries, rounded up.
inline constexpr size_t kKeysPerDisplacement = 5;

struct PerfectHashLayout {
  uint64_t hash_key = 0;
  std::vector<Displacement> displacements;
  // order[slot] is the index (into the keys given) of the key at that entry.
  std::vector<size_t> order;
};

// Chooses a hash key and displacement pairs that give every key its own
// entry. The keys are tried from a fixed seed, so the same keys always give
// the same layout. Repeated keys are refused.
Result<PerfectHashLayout> build_perfect_hash(std::span<const std::string> keys);

}  // namespace context

/*
 * Searches for a layout that gives each key of a fixed set its own slot, and computes that slot
 * again at lookup. A key's hash yields three 32-bit numbers: g picks a bucket, and the bucket's
 * displacement pair combines with f1 and f2 into the slot. build_perfect_hash tries one hash key
 * after another until try_layout can place all buckets. Building and lookup share slot_hashes and
 * displace, so changing either makes tables built earlier unusable.
 */
#include "context/perfect_hash.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_set>

#include "core/siphash.hpp"

namespace context {

namespace {

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() { core::sip_round(v0, v1, v2, v3); }
  void compress(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
  uint64_t finish_word() {
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// Assembled byte by byte, so the result is little-endian on any host and p needs no alignment.
uint64_t load_le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct SlotHashes {
  uint32_t g;
  uint32_t f1;
  uint32_t f2;
};

SlotHashes slot_hashes(std::string_view key, uint64_t hash_key) {
  SipHash128 h = siphash13_128(0, hash_key, key);
  return {static_cast<uint32_t>(h.h1 >> 32), static_cast<uint32_t>(h.h1), static_cast<uint32_t>(h.h2)};
}

// Wrapping at 32 bits is part of the layout. With f1 = 7, f2 = 3 and the pair {2, 1} the sum is 14
// + 1 + 3 = 18, which is slot 8 in a table of 10.
uint32_t displace(const SlotHashes& h, Displacement d) { return d.d1 * h.f1 + d.d2 + h.f2; }

// splitmix64: a fixed sequence of candidate hash keys.
uint64_t next_candidate(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::optional<PerfectHashLayout> try_layout(std::span<const std::string> keys, uint64_t hash_key) {
  const size_t n = keys.size();
  const size_t bucket_count = (n + kKeysPerDisplacement - 1) / kKeysPerDisplacement;
  std::vector<SlotHashes> hashes;
  hashes.reserve(n);
  for (const auto& k : keys) hashes.push_back(slot_hashes(k, hash_key));

  std::vector<std::vector<size_t>> buckets(bucket_count);
  for (size_t i = 0; i < n; ++i) buckets[hashes[i].g % bucket_count].push_back(i);
  std::vector<size_t> by_size(bucket_count);
  for (size_t b = 0; b < bucket_count; ++b) by_size[b] = b;
  // The fullest buckets are the hardest to fit, so they go first while most slots are free. The
  // stable sort keeps equal buckets in index order, which makes the layout reproducible.
  std::stable_sort(by_size.begin(), by_size.end(),
                   [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });

  constexpr size_t kFree = SIZE_MAX;
  PerfectHashLayout layout{hash_key, std::vector<Displacement>(bucket_count), std::vector<size_t>(n, kFree)};
  // A slot taken by the pair under trial carries that trial's generation.
  std::vector<uint64_t> trial(n, 0);
  uint64_t generation = 0;
  std::vector<size_t> placed;
  for (size_t b : by_size) {
    const auto& bucket = buckets[b];
    // The buckets are sorted by size, so the rest are empty too; they keep the pair {0, 0}.
    if (bucket.empty()) break;
    bool found = false;
    for (uint32_t d1 = 0; d1 < n && !found; ++d1) {
      for (uint32_t d2 = 0; d2 < n && !found; ++d2) {
        // Raised before each trial, so the initial zeros never match and marks of failed trials
        // expire without clearing the vector.
        ++generation;
        placed.clear();
        bool fits = true;
        for (size_t i : bucket) {
          size_t slot = displace(hashes[i], {d1, d2}) % n;
          if (layout.order[slot] != kFree || trial[slot] == generation) {
            fits = false;
            break;
          }
          trial[slot] = generation;
          placed.push_back(slot);
        }
        if (!fits) continue;
        // Slots are claimed only once the whole bucket fits, so a failed trial leaves the layout
        // untouched.
        for (size_t k = 0; k < bucket.size(); ++k) layout.order[placed[k]] = bucket[k];
        layout.displacements[b] = {d1, d2};
        found = true;
      }
    }
    // One bucket that fits nowhere gives up this hash key; the caller goes on to the next
    // candidate.
    if (!found) return std::nullopt;
  }
  return layout;
}

}  // namespace

SipHash128 siphash13_128(uint64_t k0, uint64_t k1, std::string_view bytes) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL ^ 0xee, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t len = bytes.size();
  const size_t whole = len - len % 8;
  for (size_t i = 0; i < whole; i += 8) s.compress(load_le64(p + i));
  // The last block carries the length modulo 256 in its top byte and the leftover bytes below it.
  // A 10-byte key fills one whole block, then puts 10 on top and its last two bytes at the bottom.
  uint64_t last = static_cast<uint64_t>(len & 0xff) << 56;
  for (size_t i = 0; i < len % 8; ++i) last |= static_cast<uint64_t>(p[whole + i]) << (8 * i);
  s.compress(last);
  s.v2 ^= 0xee;
  SipHash128 out;
  out.h1 = s.finish_word();
  s.v1 ^= 0xdd;
  out.h2 = s.finish_word();
  return out;
}

std::optional<size_t> perfect_hash_slot(std::string_view key, uint64_t hash_key,
                                        std::span<const Displacement> displacements, size_t entry_count) {
  // Also keeps both modulo operations below from dividing by zero.
  if (displacements.empty() || entry_count == 0) return std::nullopt;
  SlotHashes h = slot_hashes(key, hash_key);
  Displacement d = displacements[h.g % displacements.size()];
  return displace(h, d) % entry_count;
}

Result<PerfectHashLayout> build_perfect_hash(std::span<const std::string> keys) {
  std::unordered_set<std::string_view> seen;
  for (const auto& k : keys) {
    // Equal keys hash alike under any hash key, so no displacement pair could part them and all
    // attempts would be wasted.
    if (!seen.insert(k).second) return fail("repeated key in perfect-hash map: " + k);
  }
  if (keys.empty()) return PerfectHashLayout{};
  uint64_t seed = 0x7465737369766172ULL;
  for (int attempt = 0; attempt < 256; ++attempt) {
    if (auto layout = try_layout(keys, next_candidate(seed))) return std::move(*layout);
  }
  return fail("no perfect-hash layout found for " + std::to_string(keys.size()) + " keys");
}

}  // namespace context

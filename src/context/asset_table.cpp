/*
 * Finds a web file by path in constant tables, unpacks it and checks it before handing it out. A
 * key first gains its leading slash, then perfect_hash_slot names the one entry it could be at,
 * and comparing the stored path decides whether it is there. get decompresses that entry's range
 * of the blob and accepts the result only if size and digest both match. The constructor checks
 * the blob and pool ranges once, so later lookups slice without checking again.
 */
#include "context/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "core/crypto.hpp"
#include "core/panic.hpp"

namespace context {

std::string normalize_asset_key(std::string_view key) {
  if (key.starts_with('/')) return std::string(key);
  std::string out;
  out.reserve(key.size() + 1);
  out.push_back('/');
  out.append(key);
  return out;
}

std::optional<std::string> brotli_decompress(std::string_view compressed, size_t limit) {
  constexpr size_t kBuffer = 4096;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  std::string out;
  out.reserve(compressed.size());
  const auto* data = reinterpret_cast<const uint8_t*>(compressed.data());
  size_t consumed = 0;  // bytes handed to the decoder so far
  const uint8_t* next_in = nullptr;
  size_t avail_in = 0;
  uint8_t buffer[kBuffer];
  for (;;) {
    // A new piece is handed over only when the decoder has used up the last one: 10000 compressed
    // bytes go in as 4096, 4096 and 1808.
    if (avail_in == 0 && consumed < compressed.size()) {
      next_in = data + consumed;
      avail_in = std::min(kBuffer, compressed.size() - consumed);
      consumed += avail_in;
    }
    uint8_t* next_out = buffer;
    size_t avail_out = kBuffer;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    size_t produced = static_cast<size_t>(next_out - buffer);
    // Checked before appending, so out never exceeds limit and the subtraction cannot wrap. With a
    // limit of 5000 and 4096 bytes held, 904 more are accepted and 905 are refused.
    if (produced > limit - out.size()) return std::nullopt;
    out.append(reinterpret_cast<const char*>(buffer), produced);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not what was
        // packed.
        if (avail_in != 0 || consumed != compressed.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (avail_in == 0 && consumed == compressed.size()) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

EmbeddedAssets::EmbeddedAssets(const EmbeddedAssetTable& table) : table_(table) {
  for (const auto& e : table_.assets) {
    // The second test subtracts because offset + size could wrap in 64 bits. In a blob of 100
    // bytes, offset 90 with size 10 passes and size 11 panics.
    if (e.offset > table_.blob_size || e.size > table_.blob_size - e.offset) {
      core::panic("embedded asset table: entry outside the blob: " + std::string(e.path));
    }
  }
  for (const auto& p : table_.pages) {
    if (p.first > table_.page_hash_pool.size() || p.count > table_.page_hash_pool.size() - p.first) {
      core::panic("embedded asset table: page hashes outside the pool: " + std::string(p.path));
    }
  }
}

void EmbeddedAssets::setup(const framework::AppHandle&) {}

std::string_view EmbeddedAssets::stored_bytes(const AssetEntry& e) const {
  return {reinterpret_cast<const char*>(table_.blob) + e.offset, static_cast<size_t>(e.size)};
}

const AssetEntry* EmbeddedAssets::find(std::string_view key) const {
  std::string k = normalize_asset_key(key);
  auto slot = perfect_hash_slot(k, table_.asset_hash_key, table_.asset_displacements, table_.assets.size());
  if (!slot) return nullptr;
  const AssetEntry& e = table_.assets[*slot];
  // The pointer leads into the array behind the span, not into this object, so it stays valid as
  // long as that array does.
  return e.path == k ? &e : nullptr;
}

std::optional<std::string> EmbeddedAssets::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e) return std::nullopt;
  // The recorded size doubles as the limit, which stops a damaged entry once it outgrows it; the
  // size comparison below catches one that ends short.
  auto content = brotli_decompress(stored_bytes(*e), static_cast<size_t>(e->content_size));
  if (!content || content->size() != e->content_size || crypto::sha256_hex(*content) != e->content_sha256) {
    return std::nullopt;
  }
  return content;
}

std::vector<framework::AssetView> EmbeddedAssets::iter() const {
  std::vector<framework::AssetView> out;
  out.reserve(table_.assets.size());
  for (const auto& e : table_.assets) out.push_back({e.path, stored_bytes(e)});
  return out;
}

std::vector<framework::CspHash> EmbeddedAssets::csp_hashes(std::string_view key) const {
  std::vector<framework::CspHash> out(table_.global_hashes.begin(), table_.global_hashes.end());
  std::string k = normalize_asset_key(key);
  auto slot = perfect_hash_slot(k, table_.page_hash_key, table_.page_displacements, table_.pages.size());
  if (slot && table_.pages[*slot].path == k) {
    auto own = table_.page_hash_pool.subspan(table_.pages[*slot].first, table_.pages[*slot].count);
    out.insert(out.end(), own.begin(), own.end());
  }
  return out;
}

}  // namespace context

#pragma once
// The embedded web asset table and the provider over it. Every file of the
// web export is stored Brotli-compressed in the program's constant data
// (packed at build time by tools/asset_packer.cpp); a request decompresses
// the one file it asks for.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/perfect_hash.hpp"
#include "framework/assets.hpp"

namespace context {

// One file of the export: its path, where its compressed bytes lie in the
// blob, and the size and SHA-256 (lower-case hex) of the file itself. Brotli
// carries no checksum, so the digest is what tells a damaged entry from the
// file that was packed.
struct AssetEntry {
  std::string_view path;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t content_size = 0;
  std::string_view content_sha256;
};

// One page's own script hashes: a range of the page hash pool.
struct PageHashes {
  std::string_view path;
  uint32_t first = 0;
  uint32_t count = 0;
};

// Constant data, built at build time. The asset map and the page hash map
// are perfect-hash maps: entry tables in slot order, with their hash key and
// displacement pairs.
struct EmbeddedAssetTable {
  const unsigned char* blob = nullptr;
  size_t blob_size = 0;

  uint64_t asset_hash_key = 0;
  std::span<const Displacement> asset_displacements;
  std::span<const AssetEntry> assets;

  // Hashes of every script that any page may load.
  std::span<const framework::CspHash> global_hashes;

  uint64_t page_hash_key = 0;
  std::span<const Displacement> page_displacements;
  std::span<const PageHashes> pages;
  std::span<const framework::CspHash> page_hash_pool;
};

// The table of this build's web export (generated at build time).
const EmbeddedAssetTable& embedded_asset_table();

// A key that does not begin with "/" gets one in front.
std::string normalize_asset_key(std::string_view key);

// Streaming Brotli decompression through 4 KiB buffers. Nothing when the
// data is damaged, truncated, followed by anything after its end, or would
// grow beyond `limit` bytes.
std::optional<std::string> brotli_decompress(std::string_view compressed, size_t limit = SIZE_MAX);

class EmbeddedAssets final : public framework::Assets {
 public:
  // Panics when an entry points outside the blob or a page's range outside
  // the pool: the table is generated, so that is a build fault.
  explicit EmbeddedAssets(const EmbeddedAssetTable& table);

  void setup(const framework::AppHandle& app) override;
  // Nothing when the entry fails to decompress or is not the packed file.
  std::optional<std::string> get(std::string_view key) const override;
  // Entry-table order; the bytes are the stored, compressed ones.
  std::vector<framework::AssetView> iter() const override;
  // The global hashes, then the page's own when the key is a page.
  std::vector<framework::CspHash> csp_hashes(std::string_view key) const override;

  // The stored entry for a key, if the table has exactly this path.
  const AssetEntry* find(std::string_view key) const;

 private:
  std::string_view stored_bytes(const AssetEntry& e) const;
  EmbeddedAssetTable table_;
};

}  // namespace context

// Packs the web export into the program at build time.
//
//   tessivar-asset-packer <web export folder> <output folder>
//
// Writes three files into the output folder:
//   web_assets.bin        every file, Brotli-compressed, one after another
//   web_assets_blob.S     embeds web_assets.bin by ".incbin" as the symbol
//                         tessivar_web_assets_blob
//   web_assets_index.cpp  the asset table: the perfect-hash map of paths to
//                         ranges of the blob (with each file's size and
//                         SHA-256), the global script hashes (one
//                         per ".js" file) and the perfect-hash map of pages
//                         to the hashes of their inline scripts
// A file whose content would not change is left alone, so an unchanged
// export rebuilds nothing.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "context/asset_table.hpp"
#include "context/perfect_hash.hpp"
#include "context/script_hashes.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/result.hpp"

namespace fs = std::filesystem;

namespace {

struct SourceFile {
  std::string key;  // "/setup/seats.html"
  std::string content;
};

Result<std::vector<SourceFile>> read_export(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return fail("web export folder not found: " + root.string());
  std::vector<SourceFile> files;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return fail("cannot read " + root.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return fail("cannot read " + root.string() + ": " + ec.message());
    const fs::directory_entry& e = *it;
    auto st = e.symlink_status(ec);
    if (ec) return fail("cannot read " + e.path().string() + ": " + ec.message());
    if (fs::is_directory(st)) continue;
    // Only plain files are packed: a link could pull in anything on the
    // build machine.
    if (!fs::is_regular_file(st)) return fail("not a plain file in the web export: " + e.path().string());
    auto content = files::read_file(e.path());
    if (!content) return fail(content.error());
    files.push_back({"/" + e.path().lexically_relative(root).generic_string(), std::move(*content)});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return files;
}

Result<std::string> compress(const SourceFile& f) {
  size_t size = BrotliEncoderMaxCompressedSize(f.content.size());
  if (size == 0) size = f.content.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, f.content.size(),
                             reinterpret_cast<const uint8_t*>(f.content.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return fail("Brotli compression failed for " + f.key);
  }
  out.resize(size);
  return out;
}

// A C++ string literal that reads back as exactly these bytes.
std::string cpp_literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  out.push_back('"');
  return out;
}

std::string hex64(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016llxULL", static_cast<unsigned long long>(v));
  return buf;
}

// A span member of the table: an array of its own, or an empty span (C++
// has no empty arrays).
struct ArrayText {
  std::string definition;
  std::string reference;
};

ArrayText array_text(const std::string& type, const std::string& name, const std::vector<std::string>& items) {
  if (items.empty()) return {"", "{}"};
  std::string def = "constexpr " + type + " " + name + "[] = {\n";
  for (const auto& item : items) def += "    " + item + ",\n";
  def += "};\n";
  return {def, name};
}

std::vector<std::string> displacement_items(const context::PerfectHashLayout& layout) {
  std::vector<std::string> items;
  for (auto d : layout.displacements) items.push_back("{" + std::to_string(d.d1) + "u, " + std::to_string(d.d2) + "u}");
  return items;
}

std::string hash_item(const std::string& source) {
  return "{framework::CspHashKind::Script, " + cpp_literal(source) + "}";
}

// Each hash once, first occurrence kept.
void add_unique(std::vector<std::string>& list, std::set<std::string>& seen, std::string source) {
  if (seen.insert(source).second) list.push_back(std::move(source));
}

Status write_if_changed(const fs::path& path, std::string_view content) {
  if (auto old = files::read_file(path); old && *old == content) return {};
  return files::write_atomic(path, content, 0644);
}

Status pack(const fs::path& web, const fs::path& out_dir) {
  auto sources = read_export(web);
  if (!sources) return fail(sources.error());

  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return fail("cannot create " + out_dir.string() + ": " + ec.message());
  fs::path blob_path = fs::absolute(out_dir / "web_assets.bin");
  std::string blob_name = blob_path.string();
  if (blob_name.find_first_of("\"\\\n") != std::string::npos) {
    return fail("the output folder's path cannot be named in an assembler file: " + blob_name);
  }

  // The blob, and the global and per-page hash lists.
  std::string blob;
  // In the order of the sources (sorted by key); the views point into
  // `sources` and `digests`, which outlive them.
  std::vector<context::AssetEntry> packed;
  std::vector<std::string> digests;
  digests.reserve(sources->size());
  std::vector<std::string> global;
  std::set<std::string> global_seen;
  std::vector<std::string> page_keys;
  std::vector<std::vector<std::string>> page_lists;
  for (const auto& f : *sources) {
    auto compressed = compress(f);
    if (!compressed) return fail(compressed.error());
    digests.push_back(crypto::sha256_hex(f.content));
    packed.push_back({f.key, blob.size(), compressed->size(), f.content.size(), digests.back()});
    blob += *compressed;
    if (f.key.ends_with(".js")) add_unique(global, global_seen, context::csp_sha256_source(f.content));
    if (f.key.ends_with(".html")) {
      std::vector<std::string> own;
      std::set<std::string> seen;
      for (auto script : context::inline_scripts(f.content)) add_unique(own, seen, context::csp_sha256_source(script));
      page_keys.push_back(f.key);
      page_lists.push_back(std::move(own));
    }
  }

  std::vector<std::string> asset_keys;
  for (const auto& f : *sources) asset_keys.push_back(f.key);
  auto assets = context::build_perfect_hash(asset_keys);
  if (!assets) return fail(assets.error());
  auto pages = context::build_perfect_hash(page_keys);
  if (!pages) return fail(pages.error());

  std::vector<std::string> asset_items;
  for (size_t index : assets->order) {
    const context::AssetEntry& e = packed[index];
    asset_items.push_back("{" + cpp_literal(e.path) + ", " + std::to_string(e.offset) + "u, " + std::to_string(e.size) +
                          "u, " + std::to_string(e.content_size) + "u, " + cpp_literal(e.content_sha256) + "}");
  }
  std::vector<std::string> global_items;
  for (const auto& h : global) global_items.push_back(hash_item(h));
  std::vector<std::string> page_items, pool_items;
  for (size_t index : pages->order) {
    page_items.push_back("{" + cpp_literal(page_keys[index]) + ", " + std::to_string(pool_items.size()) + "u, " +
                         std::to_string(page_lists[index].size()) + "u}");
    for (const auto& h : page_lists[index]) pool_items.push_back(hash_item(h));
  }

  ArrayText asset_disps = array_text("Displacement", "kAssetDisplacements", displacement_items(*assets));
  ArrayText asset_entries = array_text("AssetEntry", "kAssets", asset_items);
  ArrayText globals = array_text("framework::CspHash", "kGlobalHashes", global_items);
  ArrayText page_disps = array_text("Displacement", "kPageDisplacements", displacement_items(*pages));
  ArrayText page_entries = array_text("PageHashes", "kPages", page_items);
  ArrayText pool = array_text("framework::CspHash", "kPageHashPool", pool_items);

  std::string index =
      "// Generated by tessivar-asset-packer from the web export. Do not edit.\n"
      "#include \"context/asset_table.hpp\"\n\n"
      "extern \"C\" const unsigned char tessivar_web_assets_blob[];\n\n"
      "namespace context {\n\nnamespace {\n\n" +
      asset_disps.definition + asset_entries.definition + globals.definition + page_disps.definition +
      page_entries.definition + pool.definition +
      "\n}  // namespace\n\n"
      "const EmbeddedAssetTable& embedded_asset_table() {\n"
      "  static constexpr EmbeddedAssetTable table{\n"
      "      tessivar_web_assets_blob,\n"
      "      " + std::to_string(blob.size()) + "u,\n"
      "      " + hex64(assets->hash_key) + ",\n"
      "      " + asset_disps.reference + ",\n"
      "      " + asset_entries.reference + ",\n"
      "      " + globals.reference + ",\n"
      "      " + hex64(pages->hash_key) + ",\n"
      "      " + page_disps.reference + ",\n"
      "      " + page_entries.reference + ",\n"
      "      " + pool.reference + ",\n"
      "  };\n"
      "  return table;\n"
      "}\n\n"
      "}  // namespace context\n";

  std::string assembly =
      "/* Generated by tessivar-asset-packer. Do not edit. */\n"
      "    .section .rodata.tessivar_web_assets,\"a\",@progbits\n"
      "    .balign 16\n"
      "    .globl tessivar_web_assets_blob\n"
      "    .type tessivar_web_assets_blob, @object\n"
      "tessivar_web_assets_blob:\n"
      "    .incbin \"" + blob_name + "\"\n"
      "    .byte 0\n"
      "    .size tessivar_web_assets_blob, . - tessivar_web_assets_blob\n"
      "    .section .note.GNU-stack,\"\",@progbits\n";

  TRY_STATUS(write_if_changed(blob_path, blob));
  TRY_STATUS(write_if_changed(out_dir / "web_assets_blob.S", assembly));
  TRY_STATUS(write_if_changed(out_dir / "web_assets_index.cpp", index));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <web export folder> <output folder>\n", argv[0]);
    return 2;
  }
  if (auto s = pack(argv[1], argv[2]); !s) {
    std::fprintf(stderr, "tessivar-asset-packer: %s\n", s.error().c_str());
    return 1;
  }
  return 0;
}

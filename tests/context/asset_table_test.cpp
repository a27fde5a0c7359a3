// The embedded asset table of this build's web export, checked against the
// files in web/ with the real brotli and openssl programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "context/asset_table.hpp"
#include "context/perfect_hash.hpp"
#include "context/script_hashes.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Every file of web/, by asset key.
std::map<std::string, std::string> export_files() {
  fs::path root = fs::path(TESSIVAR_SOURCE_DIR) / "web";
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out["/" + e.path().lexically_relative(root).generic_string()] = read_text(e.path());
  }
  return out;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
  // is added and the quoting is opened again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// openssl's own answer for the hash source of a script.
std::string openssl_source(const std::string& script) {
  fs::path f = make_temp_dir("script") / "script";
  write_text(f, script);
  // The digest must reach base64 as its 32 raw bytes; without -binary the hex text would be
  // encoded instead.
  auto r = sh("openssl dgst -sha256 -binary " + shell_quote(f.string()) + " | base64");
  EXPECT_EQ(r.code, 0);
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return "'sha256-" + r.out + "'";
}

// Writes the lowest byte first, each byte as two digits: 0x0123456789ABCDEF becomes
// EFCDAB8967452301. That is the byte order in which SipHash reads its key and writes its result.
std::string upper_hex_le(uint64_t v) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    uint8_t b = static_cast<uint8_t>(v >> (8 * i));
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::vector<std::string> texts(const std::vector<framework::CspHash>& hashes) {
  std::vector<std::string> out;
  for (const auto& h : hashes) out.emplace_back(h.text);
  return out;
}

}  // namespace

TEST(EmbeddedAssetTable, IterYieldsEveryExportFileCompressedAsTheBrotliProgramReadsIt) {
  context::EmbeddedAssets assets(context::embedded_asset_table());
  auto files = export_files();
  auto entries = assets.iter();
  // Equal counts, together with the checks below that each key is a known file and none comes
  // twice, mean that the table and the folder hold the same files.
  ASSERT_EQ(entries.size(), files.size());

  fs::path dir = make_temp_dir("blobs");
  std::set<std::string> seen;
  for (const auto& e : entries) {
    std::string key(e.key);
    ASSERT_TRUE(files.contains(key)) << key;
    EXPECT_TRUE(seen.insert(key).second) << key;
    fs::path blob = dir / "blob.br";
    write_text(blob, e.bytes);
    auto r = sh("brotli -d -c " + shell_quote(blob.string()));
    ASSERT_EQ(r.code, 0) << key;
    EXPECT_EQ(r.out, files[key]) << key;
    // The stored bytes are the compressed form, not the file.
    if (files[key].size() > 64) {
      EXPECT_NE(e.bytes, files[key]) << key;
    }
  }
}

TEST(EmbeddedAssetTable, GetAnswersExactKeysOnlyWithLeadingSlashNormalised) {
  context::EmbeddedAssets assets(context::embedded_asset_table());
  auto files = export_files();
  for (const auto& [key, content] : files) {
    auto got = assets.get(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, content) << key;
  }
  EXPECT_EQ(assets.get("index.html"), files["/index.html"]);
  // This lookup has no fallbacks: "/" and "" find nothing here, although serving a request for
  // them answers with the index page. Letter case and a trailing slash matter too.
  for (const char* absent : {"/INDEX.html", "/Index.html", "/setup.HTML", "/index.htm", "/index.html/", "", "/",
                             "/_assets", "/nope.html"}) {
    EXPECT_FALSE(assets.get(absent)) << absent;
  }
}

TEST(EmbeddedAssetTable, ScriptHashesAreOpensslDigestsOfTheExportScripts) {
  context::EmbeddedAssets assets(context::embedded_asset_table());
  auto files = export_files();

  // Global: one per script file of the export.
  std::vector<std::string> expected_global;
  for (const auto& [key, content] : files) {
    // A source map ends in .js.map and therefore does not count as a script.
    if (key.ends_with(".js")) expected_global.push_back(openssl_source(content));
  }
  ASSERT_FALSE(expected_global.empty());
  const auto& table = context::embedded_asset_table();
  std::vector<std::string> global;
  for (const auto& h : table.global_hashes) {
    EXPECT_EQ(h.kind, framework::CspHashKind::Script);
    // 53 is the 8 characters of 'sha256- with its quote, the 44 that base64 needs for 32 bytes,
    // and the closing quote.
    EXPECT_EQ(h.text.size(), 53u) << h.text;
    EXPECT_TRUE(h.text.starts_with("'sha256-") && h.text.ends_with("='")) << h.text;
    global.emplace_back(h.text);
  }
  // The table may list the hashes in another order than the files come in, so sorted copies are
  // compared. The unsorted list is kept for the page checks, where order counts.
  std::vector<std::string> sorted_global = global, sorted_expected = expected_global;
  std::sort(sorted_global.begin(), sorted_global.end());
  std::sort(sorted_expected.begin(), sorted_expected.end());
  EXPECT_EQ(sorted_global, sorted_expected);

  // Per page: the global list, then the page's inline scripts.
  size_t pages = 0;
  for (const auto& [key, content] : files) {
    if (!key.ends_with(".html")) continue;
    ++pages;
    // A page's list must begin with the global hashes in table order and go on with its inline
    // scripts in page order; the vectors are compared without sorting.
    std::vector<std::string> expected = global;
    for (auto script : context::inline_scripts(content)) expected.push_back(openssl_source(std::string(script)));
    auto got = texts(assets.csp_hashes(key));
    EXPECT_EQ(got, expected) << key;
    for (const auto& t : got) EXPECT_EQ(t.size(), 53u) << key;
  }
  EXPECT_EQ(table.pages.size(), pages);

  // Not a page: the global list only.
  EXPECT_EQ(texts(assets.csp_hashes("/_assets/app.js")), global);
  EXPECT_EQ(texts(assets.csp_hashes("/no/such/page.html")), global);
  EXPECT_EQ(texts(assets.csp_hashes("index.html")), texts(assets.csp_hashes("/index.html")));
}

TEST(EmbeddedAssetTable, DamagedEntriesAnswerNothing) {
  const auto& real = context::embedded_asset_table();
  context::EmbeddedAssets pristine(real);
  const context::AssetEntry* entry = pristine.find("/index.html");
  ASSERT_NE(entry, nullptr);
  // Keeps the three flip positions below distinct and inside the entry; a size of 17 would give 5,
  // 8 and 15.
  ASSERT_GT(entry->size, 16u);

  std::string blob(reinterpret_cast<const char*>(real.blob), real.blob_size);
  std::vector<context::AssetEntry> entries(real.assets.begin(), real.assets.end());
  // Subtracting the pointers is valid because find answers with an element of the table's own
  // array, not with a copy.
  size_t index = static_cast<size_t>(entry - real.assets.data());
  // Builds a provider over a changed blob and one changed entry. The table only points at its
  // data, so the shared holder owns both and is returned along with the provider; callers must
  // keep it for as long as they use the assets.
  auto provider_with = [&](std::string b, context::AssetEntry changed) {
    struct Held {
      std::string blob;
      std::vector<context::AssetEntry> entries;
    };
    auto held = std::make_shared<Held>(Held{std::move(b), entries});
    held->entries[index] = changed;
    // The copy keeps the hash keys and displacements, so a lookup still lands on the same entry
    // and just the bytes behind it differ.
    context::EmbeddedAssetTable t = real;
    t.blob = reinterpret_cast<const unsigned char*>(held->blob.data());
    t.blob_size = held->blob.size();
    t.assets = held->entries;
    return std::make_pair(held, context::EmbeddedAssets(t));
  };

  {  // every byte of the entry overwritten
    std::string b = blob;
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(entry->offset), entry->size, '\xff');
    auto [held, assets] = provider_with(b, *entry);
    EXPECT_FALSE(assets.get("/index.html"));
    // Damage to one entry must not spread: the other page still decodes from the same blob.
    EXPECT_TRUE(assets.get("/setup.html"));
  }
  {  // one byte flipped in the middle: no body that differs from the file
    // The XOR value is not zero, so the byte really changes. Brotli streams carry no checksum, so
    // a damaged one may still decode, to other text; even then the lookup has to answer nothing.
    for (size_t at : {entry->size / 3, entry->size / 2, entry->size - 2}) {
      std::string b = blob;
      b[entry->offset + at] = static_cast<char>(b[entry->offset + at] ^ 0x5a);
      auto [held, assets] = provider_with(b, *entry);
      EXPECT_FALSE(assets.get("/index.html")) << at;
    }
  }
  {  // truncated
    // The blob is untouched; the entry merely claims one byte less, so the stream breaks off
    // before its end.
    context::AssetEntry e = *entry;
    e.size -= 1;
    auto [held, assets] = provider_with(blob, e);
    EXPECT_FALSE(assets.get("/index.html"));
  }
  {  // followed by a stray byte
    std::string b = blob;
    context::AssetEntry e = *entry;
    // The entry is pointed at a second copy of its stream at the end of the blob, with a zero byte
    // after it. The stream itself is whole, so the extra byte alone must cause the refusal.
    e.offset = b.size();
    b.append(reinterpret_cast<const char*>(real.blob) + entry->offset, entry->size);
    b.push_back('\0');
    e.size += 1;
    auto [held, assets] = provider_with(b, e);
    EXPECT_FALSE(assets.get("/index.html"));
  }
}

TEST(BrotliDecompress, RoundTripsThroughSmallBuffersAndRefusesBadStreams) {
  fs::path dir = make_temp_dir("brotli");
  std::string big;
  // The multiplication scatters the numbers (7919, then 5831, and so on), which keeps the
  // compressed form large enough for the size check below.
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i * 7919 % 10007) + "\n";
  write_text(dir / "big", big);
  ASSERT_EQ(sh("brotli -q 5 -c " + shell_quote((dir / "big").string()) + " > " +
               shell_quote((dir / "big.br").string()))
                .code,
            0);
  std::string compressed = read_text(dir / "big.br");
  ASSERT_GT(compressed.size(), 4096u * 2);  // several input buffers

  EXPECT_EQ(context::brotli_decompress(compressed), big);
  EXPECT_FALSE(context::brotli_decompress(compressed.substr(0, compressed.size() / 2)));
  EXPECT_FALSE(context::brotli_decompress(compressed + "x"));
  // The second argument limits the decompressed size. One byte too few refuses the whole text
  // instead of cutting it short, and the exact size is still accepted.
  EXPECT_FALSE(context::brotli_decompress(compressed, big.size() - 1));
  EXPECT_EQ(context::brotli_decompress(compressed, big.size()), big);
  EXPECT_FALSE(context::brotli_decompress(""));
  EXPECT_FALSE(context::brotli_decompress("not brotli at all"));
}

TEST(PerfectHash, SipHashAgreesWithOpensslSiphashMac) {
  fs::path f = make_temp_dir("sip") / "data";
  // Lengths of 7, 8 and 15 lie around the 8-byte words that SipHash reads, and the last input ends
  // in a byte above 127, which would go wrong if characters were taken as signed.
  const std::vector<std::string> inputs = {"", "a", "/index.html", "1234567", "12345678", "123456789abcdef",
                                           "/setup/seats.html", std::string(100, 'x') + "\x01\xff"};
  for (uint64_t k1 : std::vector<uint64_t>{0, 1, 0x0123456789abcdefULL, context::embedded_asset_table().asset_hash_key}) {
    for (const auto& input : inputs) {
      write_text(f, input);
      // The key is 16 bytes: the first half is zero, matching the 0 passed to siphash13_128, and
      // the second is k1 with its low byte first. One compression round, three final rounds and a
      // size of 16 select the 128-bit SipHash-1-3.
      auto r = sh("openssl mac -macopt hexkey:0000000000000000" + upper_hex_le(k1) +
                  " -macopt size:16 -macopt c-rounds:1 -macopt d-rounds:3 -in " + shell_quote(f.string()) +
                  " SIPHASH");
      ASSERT_EQ(r.code, 0);
      while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
      auto h = context::siphash13_128(0, k1, input);
      EXPECT_EQ(upper_hex_le(h.h1) + upper_hex_le(h.h2), r.out) << input.size() << " bytes, key " << k1;
    }
  }
}

TEST(PerfectHash, LayoutPlacesEveryKeyOnItsOwnEntry) {
  // There is one displacement for every five keys, rounded up. The sizes 5 and 6 lie on either
  // side of that step, with 1 and 2 displacements, and 2500 keys need 500.
  for (size_t n : {1u, 2u, 5u, 6u, 97u, 2500u}) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; ++i) keys.push_back("/route/" + std::to_string(i * 31) + ".html");
    auto layout = context::build_perfect_hash(keys);
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->displacements.size(), (n + 4) / 5);
    ASSERT_EQ(layout->order.size(), n);
    std::vector<bool> used(n, false);
    for (size_t slot = 0; slot < n; ++slot) {
      // order maps a slot to the index of its key. With n slots, indexes below n and none used
      // twice, each key has exactly one slot, and the lookup must lead back to it.
      size_t k = layout->order[slot];
      ASSERT_LT(k, n);
      EXPECT_FALSE(used[k]);
      used[k] = true;
      EXPECT_EQ(context::perfect_hash_slot(keys[k], layout->hash_key, layout->displacements, n), slot);
    }
    // The same keys give the same layout.
    auto again = context::build_perfect_hash(keys);
    // The search for a hash key has to be repeatable, so that the same set of files gives the same
    // table.
    EXPECT_EQ(again->hash_key, layout->hash_key);
    EXPECT_EQ(again->order, layout->order);
  }
  auto empty = context::build_perfect_hash({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->displacements.empty());
  // With no entries the lookup must answer nothing; there is no slot to reduce the hash to.
  EXPECT_FALSE(context::perfect_hash_slot("/x", empty->hash_key, empty->displacements, 0));

  // Equal keys have equal hashes, so no displacement could part them. The build reports the key by
  // name instead of searching on.
  std::vector<std::string> repeated = {"/a", "/b", "/a"};
  auto refused = context::build_perfect_hash(repeated);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "repeated key in perfect-hash map: /a");
}

TEST(PerfectHash, EmbeddedMapsFindEveryOwnKey) {
  const auto& t = context::embedded_asset_table();
  EXPECT_EQ(t.asset_displacements.size(), (t.assets.size() + 4) / 5);
  // Entries have to be stored in slot order: the path at position i must hash to i. Sorting or
  // editing the embedded array by hand would break every lookup that relies on this.
  for (size_t i = 0; i < t.assets.size(); ++i) {
    EXPECT_EQ(context::perfect_hash_slot(t.assets[i].path, t.asset_hash_key, t.asset_displacements, t.assets.size()),
              i);
  }
  EXPECT_EQ(t.page_displacements.size(), (t.pages.size() + 4) / 5);
  for (size_t i = 0; i < t.pages.size(); ++i) {
    EXPECT_EQ(context::perfect_hash_slot(t.pages[i].path, t.page_hash_key, t.page_displacements, t.pages.size()), i);
  }
}

TEST(ScriptHashes, InlineScriptsAreTheElementsWithoutSource) {
  struct Case {
    std::string html;
    std::vector<std::string> scripts;
  };
  // The rows fix where a script begins and ends: data-src is not src, a > inside a quoted
  // attribute does not close the tag, </scripts> does not end the element, and tag names match in
  // either case. Scripts in HTML comments and unterminated ones are left out. White space is kept,
  // because the hash covers the exact text.
  const std::vector<Case> cases = {
      {"<p>no scripts</p>", {}},
      {"<script>a()</script>", {"a()"}},
      {"<SCRIPT type=\"module\">b()</ScRiPt >", {"b()"}},
      {"<script src=\"/x.js\"></script><script>c()</script>", {"c()"}},
      {"<script data-src='x' nonce=\"n\">d()</script>", {"d()"}},
      {"<script title='a>b'>e()</script>", {"e()"}},
      {"<script>if (a</b) f('</scripts>')</script>", {"if (a</b) f('</scripts>')"}},
      {"<!-- <script>hidden()</script> --><script>g()</script>", {"g()"}},
      {"<scripts>no</scripts><script>h()</script>", {"h()"}},
      {"<script>\n  i();\n</script>\n<script>j()</script>", {"\n  i();\n", "j()"}},
      {"<script>unterminated()", {}},
      {"<script SRC=/y.js></script>", {}},
  };
  for (const auto& c : cases) {
    auto got = context::inline_scripts(c.html);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.scripts) << c.html;
  }
  EXPECT_EQ(context::csp_sha256_source("alert(1)"), openssl_source("alert(1)"));
}

/*
 * Answers page requests from the bundled assets and gives each HTML page a security policy of its
 * own. serve_asset_request() turns the request path into a few candidate keys and takes the first
 * that exists. For HTML it puts fresh nonces into the page and lists the same nonces, with the
 * page's hashes, in the policy header, so body and header must come from the same call. The policy
 * is parsed into directives, extended and written back as text.
 */
#include "context/asset_protocol.hpp"

#include <array>
#include <optional>

#include "context/asset_table.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"

namespace context {

namespace {

using Directive = std::pair<std::string, std::vector<std::string>>;

// Splits on ";" and then on whitespace; empty pieces, such as the one after a final ";", are
// skipped. Directives keep their order, and each name occurs once, which complete_directive()
// relies on.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  for (auto piece : text::split(policy, ';')) {
    auto words = text::split_whitespace(piece);
    if (words.empty()) continue;
    std::string name(words[0]);
    // A repeated directive is ignored by browsers; keep the first.
    bool seen = false;
    for (const auto& d : out) seen = seen || d.first == name;
    if (seen) continue;
    Directive d{std::move(name), {}};
    for (size_t i = 1; i < words.size(); ++i) d.second.emplace_back(words[i]);
    out.push_back(std::move(d));
  }
  return out;
}

std::string write_policy(const std::vector<Directive>& directives) {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

// Replaces every occurrence of the token with a fresh nonce; answers the
// nonces in order of occurrence.
std::vector<std::string> replace_nonces(std::string& page, std::string_view token, const NonceSource& nonce) {
  std::vector<std::string> made;
  std::string out;
  size_t pos = 0;
  for (size_t at = page.find(token); at != std::string::npos; at = page.find(token, pos)) {
    out.append(page, pos, at - pos);
    made.push_back(std::to_string(nonce()));
    out += made.back();
    pos = at + token.size();
  }
  if (made.empty()) return made;
  out.append(page, pos, std::string::npos);
  page = std::move(out);
  return made;
}

// Adds the nonces and the hashes of one kind to one directive. With nothing to add it returns
// early, so a missing directive keeps falling back to default-src. A directive created here no
// longer has that fallback, so it needs 'self' for the application's own files to load. Browsers
// that know nonces and hashes ignore 'unsafe-inline' in a directive once it lists one.
void complete_directive(std::vector<Directive>& directives, std::string_view name, std::vector<std::string> nonces,
                        std::span<const framework::CspHash> hashes, framework::CspHashKind kind) {
  bool any_hash = false;
  for (const auto& h : hashes) any_hash = any_hash || h.kind == kind;
  if (nonces.empty() && !any_hash) return;
  Directive* d = nullptr;
  for (auto& existing : directives) {
    if (existing.first == name) d = &existing;
  }
  if (!d) d = &directives.emplace_back(std::string(name), std::vector<std::string>{});
  bool has_self = false;
  for (const auto& s : d->second) has_self = has_self || s == "'self'";
  if (!has_self) d->second.emplace_back("'self'");
  for (const auto& n : nonces) d->second.push_back("'nonce-" + n + "'");
  for (const auto& h : hashes) {
    if (h.kind == kind) d->second.emplace_back(h.text);
  }
}

}  // namespace

// Joins 8 random bytes, the first as the highest: bytes ending in 1, 2 after zeros give 1 * 256 +
// 2 = 258.
uint64_t random_nonce() {
  std::array<uint8_t, 8> b{};
  crypto::random_bytes(b);
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

// Changes the page in place as well as answering the policy, so the page must be sent after this
// call. Script nonces are drawn before style nonces, an order that shows when the nonce source is
// a counter.
std::string complete_content_security_policy(std::string_view policy, std::string& page,
                                             std::span<const framework::CspHash> hashes, const NonceSource& nonce) {
  auto directives = parse_policy(policy);
  auto script_nonces = replace_nonces(page, kScriptNoncePlaceholder, nonce);
  complete_directive(directives, "script-src", std::move(script_nonces), hashes, framework::CspHashKind::Script);
  auto style_nonces = replace_nonces(page, kStyleNoncePlaceholder, nonce);
  complete_directive(directives, "style-src", std::move(style_nonces), hashes, framework::CspHashKind::Style);
  return write_policy(directives);
}

// Compares endings with their dot, so the table's order does not matter: "app.json" does not end
// in ".js", and "app.js.map" is taken as ".map". Upper-case endings get the general binary type.
std::string mime_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},       {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"}, {".map", "application/json"},
      {".txt", "text/plain"},       {".svg", "image/svg+xml"},    {".png", "image/png"},
      {".webp", "image/webp"},      {".jpeg", "image/jpeg"},      {".jpg", "image/jpeg"},
      {".gif", "image/gif"},        {".ico", "image/x-icon"},     {".woff2", "font/woff2"},
      {".woff", "font/woff"},       {".ttf", "font/ttf"},         {".wasm", "application/wasm"},
  };
  for (auto [ext, type] : kTypes) {
    if (key.ends_with(ext)) return std::string(type);
  }
  return "application/octet-stream";
}

AssetResponse serve_asset_request(const framework::Assets& assets, std::string_view request_path,
                                  std::string_view csp_policy, const NonceSource& nonce) {
  // Only the path takes part; a query or fragment is not part of a key.
  std::string_view raw = request_path.substr(0, request_path.find_first_of("?#"));
  // Drops one trailing slash, so "/" becomes empty and means index.html, and "/docs/" is looked up
  // like "/docs". Decoding comes after the query is cut off, so an encoded "%3F" stays part of the
  // path.
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = text::utf8_lossy(text::percent_decode(raw));
  if (path.empty()) {
    path = "index.html";
  } else if (path.starts_with('/')) {
    path.erase(0, 1);
  }

  // For "docs" this tries docs, docs.html, docs/index.html and then index.html. The last lets an
  // unknown path open the start page, so a missing file is answered with that page and not with an
  // error.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (const auto& candidate : candidates) {
    std::string key = normalize_asset_key(candidate);
    std::optional<std::string> body = assets.get(key);
    if (!body) continue;
    AssetResponse r;
    r.key = key;
    r.mime_type = mime_type_for(key);
    if (key.ends_with(".html")) {
      // The text is made valid UTF-8 before the nonces go in. Other assets skip this and are
      // passed on byte for byte, since decoding would damage images and fonts.
      r.body = text::utf8_lossy(*body);
      auto hashes = assets.csp_hashes(key);
      r.headers.emplace_back("Content-Security-Policy",
                             complete_content_security_policy(csp_policy, r.body, hashes, nonce));
    } else {
      r.body = std::move(*body);
    }
    return r;
  }
  // Reached only when index.html is missing too. The message shows the decoded path, not the last
  // candidate tried.
  AssetResponse r;
  r.status = 404;
  r.mime_type = "text/plain";
  r.body = "asset not found: " + path;
  return r;
}

}  // namespace context

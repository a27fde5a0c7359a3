// The page-serving protocol and the completion of a page's security policy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/asset_protocol.hpp"
#include "context/asset_table.hpp"
#include "context/map_assets.hpp"
#include "context/static_route_assets.hpp"
#include "core/text.hpp"

namespace {

// The shape of the shipped policy, with deployment hosts left out.
constexpr std::string_view kPolicy =
    "default-src 'self'; connect-src 'self' https://api.example.test http://127.0.0.1:*; "
    "img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "script-src 'self' 'unsafe-inline'";

// Nonces 1, 2, 3, … in order of use.
context::NonceSource counting_nonces() {
  // The count is shared through the pointer, so copies of the returned function go on with one
  // sequence. Each call of counting_nonces starts again at 1.
  auto n = std::make_shared<uint64_t>(0);
  return [n] { return ++*n; };
}

// Gives the first header of exactly this name; an absent header and an empty one both read as "".
std::string header(const context::AssetResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

// The sources of one directive of a policy text.
std::vector<std::string> directive(std::string_view policy, std::string_view name) {
  // Takes the first directive whose leading word is the name: "script-src 'self' 'nonce-1'" gives
  // 'self' and 'nonce-1'. The words are copied into strings, so the result outlives a temporary
  // policy text passed in.
  for (auto piece : text::split(policy, ';')) {
    auto words = text::split_whitespace(piece);
    if (!words.empty() && words[0] == name) return {words.begin() + 1, words.end()};
  }
  return {};
}

}  // namespace

TEST(AssetProtocol, RequestPathsFallBackInOrder) {
  context::EmbeddedAssets assets(context::embedded_asset_table());
  struct Case {
    std::string path;
    std::string key;
  };
  // The rows cover exact keys, a page name without .html or with a trailing slash, an escaped
  // letter (%73 is s), and a query and fragment that are cut off. Whatever matches nothing gets
  // the index page with status 200, including the wrong letter case, escapes that are not UTF-8
  // and a stray percent sign.
  const std::vector<Case> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/setup", "/setup.html"},
      {"/setup/", "/setup.html"},
      {"/setup.html", "/setup.html"},
      {"/%73etup", "/setup.html"},
      {"/setup?step=2#top", "/setup.html"},
      {"/menubar", "/menubar.html"},
      {"/_assets/app.js", "/_assets/app.js"},
      {"/no-such-page", "/index.html"},
      {"/SETUP", "/index.html"},
      {"/%ff%fe", "/index.html"},
      {"/100%", "/index.html"},
  };
  for (const auto& c : cases) {
    // A fresh source for each case, so nonces do not carry over from one row to the next.
    auto r = context::serve_asset_request(assets, c.path, kPolicy, counting_nonces());
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.key, c.key) << c.path;
    // Only the index page carries a nonce placeholder that serving replaces.
    if (c.key != "/index.html") {
      EXPECT_EQ(r.body, assets.get(c.key)) << c.path;
    }
  }

  // A script goes out as stored and without headers; the policy belongs to HTML pages, as the
  // setup page below shows.
  auto js = context::serve_asset_request(assets, "/_assets/app.js", kPolicy);
  EXPECT_EQ(js.mime_type, "text/javascript");
  EXPECT_EQ(js.body, *assets.get("/_assets/app.js"));
  EXPECT_TRUE(js.headers.empty());

  auto page = context::serve_asset_request(assets, "/setup", kPolicy);
  EXPECT_EQ(page.mime_type, "text/html");
  EXPECT_EQ(page.body, *assets.get("/setup.html"));
  EXPECT_FALSE(header(page, "Content-Security-Policy").empty());
}

TEST(AssetProtocol, NothingAnswersIsNotFound) {
  // With no assets even the fallback to the index page finds nothing, and only then is the status
  // 404.
  static_route_assets::EmptyAssets empty;
  auto r = context::serve_asset_request(empty, "/setup", kPolicy);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.key, "");
  EXPECT_TRUE(r.headers.empty());
}

TEST(AssetProtocol, PagesGoOutWithNoncesAndHashesInTheirPolicy) {
  context::EmbeddedAssets assets(context::embedded_asset_table());
  auto r = context::serve_asset_request(assets, "/", kPolicy, counting_nonces());
  ASSERT_EQ(r.key, "/index.html");
  std::string policy = header(r, "Content-Security-Policy");

  // The index page carries one script-nonce placeholder.
  EXPECT_EQ(r.body.find(context::kScriptNoncePlaceholder), std::string::npos);
  EXPECT_NE(r.body.find("nonce=\"1\""), std::string::npos);

  // The order is part of the check: the sources as written in the policy, then the page's nonce,
  // then the hashes in the order csp_hashes lists them.
  std::vector<std::string> expected = {"'self'", "'unsafe-inline'", "'nonce-1'"};
  for (const auto& h : assets.csp_hashes("/index.html")) expected.emplace_back(h.text);
  EXPECT_EQ(directive(policy, "script-src"), expected);
  // No style hashes and no style nonce: the style directive stays as written.
  EXPECT_EQ(directive(policy, "style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  EXPECT_EQ(directive(policy, "default-src"), std::vector<std::string>{"'self'"});
  // Directives that need no addition keep their place and their sources, the connection hosts
  // among them.
  EXPECT_TRUE(policy.starts_with("default-src 'self'; connect-src 'self' https://api.example.test"));

  // The default source gives each page a fresh decimal nonce.
  auto a = context::serve_asset_request(assets, "/", kPolicy);
  auto b = context::serve_asset_request(assets, "/", kPolicy);
  // The nonce is the third source, after 'self' and 'unsafe-inline' of the test policy. Adding a
  // source to script-src in kPolicy would shift this index.
  auto nonce_of = [](const context::AssetResponse& resp) {
    auto sources = directive(header(resp, "Content-Security-Policy"), "script-src");
    return sources.at(2);
  };
  EXPECT_TRUE(nonce_of(a).starts_with("'nonce-"));
  EXPECT_NE(nonce_of(a), nonce_of(b));
  // Cuts the 7 characters before the number and the closing quote after it: 'nonce-42' has 10
  // characters, so 2 are taken from offset 7, giving 42.
  std::string digits = nonce_of(a).substr(7, nonce_of(a).size() - 8);
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
  // The number in the page must equal the one in the header; a browser does not accept an element
  // by its nonce when the two differ.
  EXPECT_NE(a.body.find("nonce=\"" + digits + "\""), std::string::npos);
}

TEST(AssetProtocol, PolicyCompletionCases) {
  const std::string s1 = "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";
  const std::string s2 = "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='";
  const std::string st = "'sha256-CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC='";
  using K = framework::CspHashKind;
  const std::vector<framework::CspHash> scripts = {{K::Script, s1}, {K::Script, s2}};
  // One hash of each kind, to show that each goes to the directive of its own kind.
  const std::vector<framework::CspHash> mixed = {{K::Script, s1}, {K::Style, st}};
  const std::string sn(context::kScriptNoncePlaceholder);
  const std::string yn(context::kStyleNoncePlaceholder);

  struct Case {
    std::string name;
    std::string policy;
    std::string page;
    std::vector<framework::CspHash> hashes;
    std::string want_policy;
    std::string want_page;
  };
  // The first row's page holds the placeholder without its first character, so nothing is replaced
  // and script-src is left without 'self'. Once there is a nonce or hash to add, 'self' is put in
  // too unless present, and an absent directive is appended at the end. Each placeholder gets its
  // own number. In the last row the second script-src is dropped, as browsers heed just the first
  // directive of a name.
  const std::vector<Case> cases = {
      {"nothing to add", "default-src 'self'; script-src 'unsafe-inline'", "<p>" + sn.substr(1) + "</p>", {},
       "default-src 'self'; script-src 'unsafe-inline'", "<p>" + sn.substr(1) + "</p>"},
      {"hashes after self", "script-src 'unsafe-inline'", "", scripts,
       "script-src 'unsafe-inline' 'self' " + s1 + " " + s2, ""},
      {"self not repeated", "script-src 'self'", "", scripts, "script-src 'self' " + s1 + " " + s2, ""},
      {"missing directive created", "default-src 'self'", "", scripts,
       "default-src 'self'; script-src 'self' " + s1 + " " + s2, ""},
      {"nonces in order", "script-src 'self'", "<script nonce=\"" + sn + "\"></script><script nonce=\"" + sn + "\">",
       {}, "script-src 'self' 'nonce-1' 'nonce-2'", "<script nonce=\"1\"></script><script nonce=\"2\">"},
      {"style nonce and hash", "style-src 'self' 'unsafe-inline'; script-src 'self'",
       "<style nonce=\"" + yn + "\"></style>", mixed,
       "style-src 'self' 'unsafe-inline' 'nonce-1' " + st + "; script-src 'self' " + s1, "<style nonce=\"1\"></style>"},
      {"spacing normalised, first repeated directive kept", " script-src  'self' ;; script-src x ", "", scripts,
       "script-src 'self' " + s1 + " " + s2, ""},
  };
  for (const auto& c : cases) {
    // The completion rewrites the page in place, so it works on a copy and the result is compared
    // afterwards.
    std::string page = c.page;
    std::string got = context::complete_content_security_policy(c.policy, page, c.hashes, counting_nonces());
    EXPECT_EQ(got, c.want_policy) << c.name;
    EXPECT_EQ(page, c.want_page) << c.name;
  }
}

TEST(AssetProtocol, MimeTypes) {
  struct Case {
    const char* key;
    const char* type;
  };
  // The last extension decides, so /a.js.map is JSON and not a script; a key without an extension
  // falls back to the general binary type.
  for (auto c : std::initializer_list<Case>{{"/a.html", "text/html"},
                                            {"/a.txt", "text/plain"},
                                            {"/a.js", "text/javascript"},
                                            {"/a.js.map", "application/json"},
                                            {"/a.css", "text/css"},
                                            {"/a.woff2", "font/woff2"},
                                            {"/a.svg", "image/svg+xml"},
                                            {"/a.jpeg", "image/jpeg"},
                                            {"/a", "application/octet-stream"}}) {
    EXPECT_EQ(context::mime_type_for(c.key), c.type) << c.key;
  }
}

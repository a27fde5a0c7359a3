// Dynamic routes: matching, ordering, payload rewriting, and the provider
// over a small in-memory export and over this build's own export.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "context/asset_protocol.hpp"
#include "context/asset_table.hpp"
#include "context/map_assets.hpp"
#include "context/route_payload.hpp"
#include "context/script_hashes.hpp"
#include "context/static_route_assets.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "framework/app.hpp"

using namespace static_route_assets;
using Strings = std::vector<std::string>;

namespace {

ParamValue one(std::string s) { return ParamValue(std::move(s)); }
// Keeps a list apart from a single string: many({}) is a catch-all that took no segment, and
// many({"a"}) is not equal to one("a").
ParamValue many(Strings l) { return ParamValue(std::move(l)); }

// Keeps the provider's order and drops the hash kind, so comparisons made through this are
// sensitive to order but not to kind.
std::vector<std::string> hash_texts(const std::vector<framework::CspHash>& hashes) {
  std::vector<std::string> out;
  for (const auto& h : hashes) out.emplace_back(h.text);
  return out;
}

// Only the haystack is lowered, so the needle must be given in lower case. The search resumes one
// character after a hit, which would count overlapping matches too.
size_t count_ci(std::string_view haystack, std::string_view needle) {
  std::string h = text::ascii_lower(haystack);
  size_t n = 0;
  for (size_t at = h.find(needle); at != std::string::npos; at = h.find(needle, at + 1)) ++n;
  return n;
}

// The route payload of a page of our export: the JSON inside the string
// literal of its inline payload script.
json::Value page_payload(const std::string& html) {
  // Takes the first push call in the page, so the payload script has to come before any other text
  // containing ".push(".
  const std::string open = ".push(";
  size_t start = html.find(open);
  EXPECT_NE(start, std::string::npos);
  start += open.size();
  size_t end = html.find(")</script>", start);
  // Two parses are needed. The first undoes the escaping of the script's string literal, and the
  // second reads the resulting text as JSON.
  auto literal = json::parse(html.substr(start, end - start));
  EXPECT_TRUE(literal) << literal.error();
  auto payload = json::parse(literal->as_string());
  EXPECT_TRUE(payload) << payload.error();
  return *payload;
}

// Builds a JSON array in the same order, for comparing with the "c" member and with catch-all
// parameters.
json::Value strings(const Strings& l) {
  json::Value v = json::Value::array();
  for (const auto& s : l) v.push(s);
  return v;
}

// Each call makes a new provider over the embedded table, so tests share no provider object.
std::shared_ptr<framework::Assets> our_export() {
  return std::make_shared<context::EmbeddedAssets>(context::embedded_asset_table());
}

}  // namespace

TEST(RouteMatching, SplittingAndExtensions) {
  // Empty parts are dropped, so leading and doubled slashes leave no segment, and "/" alone gives
  // an empty list.
  EXPECT_EQ(split_segments("//acme//board/brain"), (Strings{"acme", "board", "brain"}));
  EXPECT_EQ(split_segments("/"), Strings{});
  auto html = split_supported_extension("/a/b.html");
  ASSERT_TRUE(html);
  EXPECT_EQ(html->first, "/a/b");
  EXPECT_EQ(html->second, "html");
  // Only the last extension is cut off: "/a.html.txt" gives "/a.html" and "txt", not "/a".
  auto txt = split_supported_extension("/a.html.txt");
  ASSERT_TRUE(txt);
  EXPECT_EQ(txt->first, "/a.html");
  EXPECT_EQ(txt->second, "txt");
  // Paths without an extension and near misses such as ".htm" give nothing, just as images and
  // scripts do.
  for (const char* none : {"/acme/logo.png", "/acme/board/brain", "/a.htm", "/a.js"}) {
    EXPECT_FALSE(split_supported_extension(none)) << none;
  }
}

TEST(RouteMatching, SegmentsAgainstPatterns) {
  // kinds holds one entry for each "_" of the pattern, from left to right: 0 takes one segment, 1
  // takes one or more, 2 takes none or more. Fixed segments have no entry, so {"docs", "_"} needs
  // just one.
  struct Case {
    Strings pattern;
    std::vector<uint8_t> kinds;
    Strings request;
    bool matches;
    std::vector<ParamValue> params;
  };
  // In the row with two catch-alls, taking "a", "x", "b" and leaving the last one empty would fit
  // too. The expected result is the shorter first part, "a", with "b" and "x" going to the second.
  const std::vector<Case> cases = {
      {{"_"}, {0}, {"acme"}, true, {one("acme")}},
      {{"_", "_", "brain"}, {0, 0}, {"acme", "board", "brain"}, true, {one("acme"), one("board")}},
      {{"_"}, {0}, {"a", "b"}, false, {}},
      {{"_"}, {0}, {}, false, {}},
      {{"docs", "_"}, {1}, {"docs", "a", "b", "c"}, true, {many({"a", "b", "c"})}},
      {{"docs", "_"}, {1}, {"docs"}, false, {}},
      {{"docs", "_"}, {2}, {"docs"}, true, {many({})}},
      {{"_", "edit"}, {1}, {"a", "b", "edit"}, true, {many({"a", "b"})}},
      {{"_", "edit"}, {1}, {"a", "b"}, false, {}},
      // The first catch-all may take at most what the later segments leave.
      {{"_", "x", "_"}, {1, 2}, {"a", "x", "b", "x"}, true, {many({"a"}), many({"b", "x"})}},
      {{"_", "_"}, {0}, {"a", "b"}, true, {one("a"), one("b")}},  // a missing kind counts as single
      {{"static"}, {}, {"Static"}, false, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::vector<ParamValue> params;
    EXPECT_EQ(match_segments(c.pattern, c.kinds, c.request, params), c.matches) << "case " << i;
    // Captured values are compared only after a match, so callers should not rely on what params
    // holds after a failed one.
    if (c.matches) {
      EXPECT_EQ(params, c.params) << "case " << i;
    }
  }
}

// The expected order fits a comparison from left to right, where a fixed segment goes before "_"
// and a longer pattern goes before its own beginning. So "/x/_" leads, "/_/_/deep" precedes
// "/_/_", and "/_" comes last. With equal segments, html comes before txt.
TEST(RouteMatching, PatternsSortMostSpecificFirst) {
  auto inner = std::make_shared<context_test::MapAssets>();
  for (const char* k : {"/_.html", "/_/_.html", "/_/settings.html", "/x/_.html", "/_/_.txt", "/_/_/deep.html",
                        "/index.html", "/_assets/app.js", "/_/logo.png"}) {
    inner->files[k] = "";
  }
  DesktopStaticRouteAssets routes(inner);
  Strings order;
  for (const auto& p : routes.patterns()) order.push_back(p.key);
  // Three of the nine keys give no pattern: "/index.html" and "/_assets/app.js" have no segment
  // that is exactly "_", and "/_/logo.png" has an unsupported extension.
  EXPECT_EQ(order, (Strings{"/x/_.html", "/_/settings.html", "/_/_/deep.html", "/_/_.html", "/_/_.txt", "/_.html"}));

  // "/_/_.html" would fit this path as well, and the sort order is what makes the more specific
  // page win.
  auto r = resolve_route_asset("/acme/settings.html", routes.patterns());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pattern->key, "/_/settings.html");
  // The extension has to agree too, so a txt request skips the html patterns and reaches
  // "/_/_.txt".
  r = resolve_route_asset("/acme/other.txt", routes.patterns());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pattern->key, "/_/_.txt");
  r = resolve_route_asset("//acme//board/deep.html", routes.patterns());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pattern->key, "/_/_/deep.html");
  // The segments are the cleaned ones: doubled slashes are gone and the last segment has lost its
  // extension.
  EXPECT_EQ(r->segments, (Strings{"acme", "board", "deep"}));
  EXPECT_FALSE(resolve_route_asset("/acme/logo.png", routes.patterns()));
}

TEST(RoutePayload, DiscoversParameterSpecs) {
  // A marker is the run of name, "_", kind and null, where "d" stands for a single segment, "c"
  // for a catch-all and "oc" for an optional one. An empty name, a hyphen in the name, another
  // kind or a cut-off null makes it no marker. A repeated name keeps its first kind.
  struct Case {
    std::string text;
    std::vector<ParamSpec> specs;
  };
  const std::vector<Case> cases = {
      {R"({"t":["id","_","d",null]})", {{"id", kSingleSegment}}},
      {R"(["path","_","c",null])", {{"path", kCatchAll}}},
      {R"("[\"slug\",\"_\",\"oc\",null]")", {{"slug", kOptionalCatchAll}}},
      {R"(["b","_","d",null],["a","_","c",null])", {{"b", kSingleSegment}, {"a", kCatchAll}}},
      {R"(["a","_","d",null],["a","_","c",null])", {{"a", kSingleSegment}}},
      {R"(["a-b","_","d",null])", {}},
      {R"(["a","_","x",null])", {}},
      {R"(["a","x","d",null])", {}},
      {R"(["","_","d",null])", {}},
      {R"(["a","_","d",nul])", {}},
      // The escaped opening anywhere switches the whole text to escaped markers.
      {R"("[\"e\",\"_\",\"d\",null]" ["p","_","d",null])", {{"e", kSingleSegment}}},
      {R"({"c":["","projects","_","runs","_"]})", {}},
  };
  // The specs come in text order, "b" before "a" in the fourth row. That matters because values
  // are later paired with names by position.
  for (const auto& c : cases) EXPECT_EQ(discover_param_specs(c.text), c.specs) << c.text;
}

TEST(RoutePayload, RewritesPlainAndEscapedForms) {
  const std::string plain =
      R"({"c":["","_","_","brain"],"t":[["company_slug","_","d",null],["view_id","_","d",null]],)"
      R"("p":{"company_slug":"_"},"o":["slug","","oc",null]})";
  // The three fields are the requested segments, the captured values and the placeholder's own
  // segments. Values go to names in order of discovery, so company_slug gets "acme" and view_id
  // gets "board". The slug marker holds an empty string instead of "_", so it is not counted and
  // stays as it is.
  RouteValues route{{"acme", "board", "brain"}, {one("acme"), one("board")}, {"_", "_", "brain"}};
  EXPECT_EQ(rewrite_route_payload(plain, route),
            R"({"c":["","acme","board","brain"],"t":[["company_slug","acme","d",null],["view_id","board","d",null]],)"
            R"("p":{"company_slug":"acme"},"o":["slug","","oc",null]})");

  // The same payload inside a script's string literal. Its quotes carry a backslash, and the
  // inserted values must carry it as well or the literal would end early.
  const std::string escaped =
      R"(push("{\"c\":[\"\",\"_\",\"_\",\"brain\"],\"t\":[[\"company_slug\",\"_\",\"d\",null],)"
      R"([\"view_id\",\"_\",\"d\",null]],\"p\":{\"company_slug\":\"_\"}}"))";
  EXPECT_EQ(rewrite_route_payload(escaped, route),
            R"(push("{\"c\":[\"\",\"acme\",\"board\",\"brain\"],\"t\":[[\"company_slug\",\"acme\",\"d\",null],)"
            R"([\"view_id\",\"board\",\"d\",null]],\"p\":{\"company_slug\":\"acme\"}}"))");

  // More specs than params: nothing.
  RouteValues short_route{{"acme", "brain"}, {one("acme")}, {"_", "brain"}};
  // Two names with one value refuse the whole rewrite, so no half-filled payload comes out.
  EXPECT_FALSE(rewrite_route_payload(plain, short_route));
  // Extra params are ignored; "_" as a value changes nothing.
  RouteValues same{{"_", "_", "brain"}, {one("_"), one("_"), one("extra")}, {"_", "_", "brain"}};
  EXPECT_EQ(rewrite_route_payload(plain, same), plain);
  // No marker: only the route segments could change.
  EXPECT_EQ(rewrite_route_payload("plain text", route), "plain text");
}

TEST(RoutePayload, ListsAndEmptyCatchAlls) {
  const std::string page = R"({"c":["","docs","_"],"t":["slug","_","c",null],"p":{"slug":"_"}})";
  // The list is used in two ways. In "c" its items are spliced in as separate segments, while in
  // the marker and in "p" the quoted "_" becomes one nested array.
  RouteValues ab{{"docs", "a", "b"}, {many({"a", "b"})}, {"docs", "_"}};
  EXPECT_EQ(rewrite_route_payload(page, ab),
            R"({"c":["","docs","a","b"],"t":["slug",["a","b"],"c",null],"p":{"slug":["a","b"]}})");

  const std::string optional = R"({"c":["","files","_"],"t":["path","_","oc",null],"p":{"path":"_"}})";
  // With no segment taken, "_" disappears from "c", but the marker and "p" keep it as the sign of
  // an empty optional catch-all.
  RouteValues none{{"files"}, {many({})}, {"files", "_"}};
  EXPECT_EQ(rewrite_route_payload(optional, none),
            R"({"c":["","files"],"t":["path","_","oc",null],"p":{"path":"_"}})");
  EXPECT_EQ(route_segments_json({"acme", "board", "brain"}), R"(["","acme","board","brain"])");
  // The leading empty string is present even for the root, so the array is never empty.
  EXPECT_EQ(route_segments_json({}), R"([""])");
}

TEST(RoutePayload, ValuesAreEscapedForJsonStringsAndScripts) {
  const std::string plain = R"({"c":["","_"],"t":["id","_","d",null]})";
  const std::string escaped = R"("{\"c\":[\"\",\"_\"],\"t\":[\"id\",\"_\",\"d\",null]}")";
  // The escaped column is the plain column escaped once more. For a"b the plain literal holds
  // a\"b, and inside the script this becomes a\\\"b, with the outer quotes written as \" too.
  struct Case {
    std::string value;
    std::string in_plain;    // the JSON string literal of the value
    std::string in_escaped;  // the same inside a script's string literal
  };
  const std::vector<Case> cases = {
      {R"(a"b)", R"("a\"b")", R"(\"a\\\"b\")"},
      {R"(a\b)", R"("a\\b")", R"(\"a\\\\b\")"},
      {"</script><script>x()</script>", R"("\u003c/script>\u003cscript>x()\u003c/script>")",
       R"(\"\\u003c/script>\\u003cscript>x()\\u003c/script>\")"},
      {"<!--", R"("\u003c!--")", R"(\"\\u003c!--\")"},
      {"line\nfeed", R"("line\nfeed")", R"(\"line\\nfeed\")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "\\\"caf\xc3\xa9\\\""},
  };
  for (const auto& c : cases) {
    RouteValues route{{c.value}, {one(c.value)}, {"_"}};
    auto p = rewrite_route_payload(plain, route);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, R"({"c":["",)" + c.in_plain + R"(],"t":["id",)" + c.in_plain + R"(,"d",null]})") << c.value;
    // Reading the value back shows that the escaping changed only its spelling, not its content.
    auto parsed = json::parse(*p);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->find("t")->as_array()[1].as_string(), c.value);

    auto e = rewrite_route_payload(escaped, route);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, R"("{\"c\":[\"\",)" + c.in_escaped + R"(],\"t\":[\"id\",)" + c.in_escaped + R"(,\"d\",null]}")")
        << c.value;
    // The template has no "<" of its own, so one found here could only come from the value, where
    // an HTML parser might take it for the start of a tag.
    EXPECT_EQ(e->find('<'), std::string::npos) << c.value;
    // Undoes both layers, the script literal first and then the JSON inside it.
    auto literal = json::parse(*e);
    ASSERT_TRUE(literal);
    auto inner = json::parse(literal->as_string());
    ASSERT_TRUE(inner) << inner.error();
    EXPECT_EQ(inner->find("c")->as_array()[1].as_string(), c.value);
  }
}

TEST(DesktopStaticRouteAssets, WrapsItsProviderAndResolvesOnlyUnlistedKeys) {
  auto inner = std::make_shared<context_test::MapAssets>();
  inner->files = {
      {"/index.html", "index"},
      {"/_.html", R"(["id","_","d",null] "c":["","_"])"},
      {"/_/two.html", R"(["a","_","d",null]["b","_","d",null])"},
      {"/bin/_.html", "\xff\xfe [\"id\",\"_\",\"d\",null]"},
      {"/broken.html", "unreadable"},
      {"/listed/_.html", R"(["id","_","d",null])"},
  };
  inner->broken = {"/broken.html"};
  // The global hash precedes the page's own in the provider's answer, and the expected lists below
  // depend on that order.
  inner->global_hashes = {"'g'"};
  inner->page_hashes = {{"/_.html", {"'single'"}}, {"/_/two.html", {"'two'"}}, {"/bin/_.html", {"'bin'"}}};
  DesktopStaticRouteAssets routes(inner);
  // No page is read (and its digest checked) until a path needs one.
  EXPECT_EQ(inner->gets, 0);

  EXPECT_EQ(routes.get("/index.html"), "index");
  // The leading slash is optional in a requested key.
  EXPECT_EQ(routes.get("index.html"), "index");
  // This key is not in the provider, so "/_.html" answers with its single "_" filled in, both in
  // the marker and in "c".
  EXPECT_EQ(routes.get("/acme.html"), R"(["id","acme","d",null] "c":["","acme"])");
  // A listed key whose bytes cannot be produced is not resolved dynamically.
  EXPECT_FALSE(routes.get("/broken.html"));
  // The placeholder's own key is listed, so its page comes back with the marker unfilled.
  EXPECT_EQ(routes.get("/listed/_.html"), R"(["id","_","d",null])");
  // A placeholder naming more parameters than its "_" segments.
  EXPECT_FALSE(routes.get("/acme/two.html"));
  // Hashes follow the matched pattern, not the content: the placeholder's are given even though
  // get refuses this path.
  EXPECT_EQ(hash_texts(routes.csp_hashes("/acme/two.html")), (Strings{"'g'", "'two'"}));
  // A placeholder that is not UTF-8.
  EXPECT_FALSE(routes.get("/bin/x.html"));
  EXPECT_EQ(hash_texts(routes.csp_hashes("/bin/x.html")), (Strings{"'g'", "'bin'"}));
  // No supported extension, or no pattern: nothing; hashes are the key's own.
  EXPECT_FALSE(routes.get("/acme"));
  EXPECT_FALSE(routes.get("/acme.png"));
  // Three segments fit none of the patterns, the longest of which has two.
  EXPECT_FALSE(routes.get("/a/b/c.html"));
  EXPECT_EQ(hash_texts(routes.csp_hashes("/a/b/c.html")), Strings{"'g'"});
  EXPECT_EQ(hash_texts(routes.csp_hashes("/acme.html")), (Strings{"'g'", "'single'"}));
  EXPECT_EQ(hash_texts(routes.csp_hashes("/_.html")), (Strings{"'g'", "'single'"}));

  // The listing is the inner provider's own and gains no entries for resolved routes.
  EXPECT_EQ(routes.iter().size(), inner->files.size());
  routes.setup(framework::AppHandle{});
  EXPECT_EQ(inner->setups, 1);

  EmptyAssets empty;
  EXPECT_FALSE(empty.get("/index.html"));
  EXPECT_TRUE(empty.iter().empty());
  EXPECT_TRUE(empty.csp_hashes("/index.html").empty());
  DesktopStaticRouteAssets over_empty(std::make_shared<EmptyAssets>());
  EXPECT_TRUE(over_empty.patterns().empty());
  EXPECT_FALSE(over_empty.get("/acme.html"));
  // A null provider behaves like an empty one, so lookups and hashes answer nothing instead of
  // dereferencing it.
  DesktopStaticRouteAssets over_nothing(nullptr);
  EXPECT_FALSE(over_nothing.get("/index.html"));
  EXPECT_TRUE(over_nothing.csp_hashes("/index.html").empty());
}

TEST(DesktopStaticRouteAssets, ServesEveryRouteKindOfOurExport) {
  auto inner = our_export();
  DesktopStaticRouteAssets routes(inner);
  // One pattern per placeholder page or data file of the export.
  size_t placeholders = 0;
  for (const auto& a : inner->iter()) {
    auto split = split_supported_extension(a.key);
    if (!split) continue;
    auto segments = split_segments(split->first);
    // Adds one for a page however many "_" it has, since the comparison yields 0 or 1.
    placeholders += std::count(segments.begin(), segments.end(), "_") > 0;
  }
  EXPECT_EQ(routes.patterns().size(), placeholders);
  EXPECT_EQ(routes.iter().size(), inner->iter().size());

  // c is the expected segment list with its leading empty string, and params holds the values by
  // name. A catch-all is an array even when it took one segment, as "/docs/one" shows.
  struct Case {
    std::string key;
    Strings c;
    std::vector<std::pair<std::string, json::Value>> params;
  };
  const std::vector<Case> cases = {
      {"/projects/acme", {"", "projects", "acme"}, {{"project_id", "acme"}}},
      {"/projects/acme/runs/7", {"", "projects", "acme", "runs", "7"}, {{"project_id", "acme"}, {"run_id", "7"}}},
      {"/docs/getting-started/install",
       {"", "docs", "getting-started", "install"},
       {{"slug", strings({"getting-started", "install"})}}},
      {"/docs/one", {"", "docs", "one"}, {{"slug", strings({"one"})}}},
      {"/files/a/b", {"", "files", "a", "b"}, {{"path", strings({"a", "b"})}}},
      // An optional catch-all that took no segment keeps its placeholder.
      {"/files", {"", "files"}, {{"path", "_"}}},
  };
  // The txt data file and the html page of a route are rewritten separately, in plain and in
  // escaped form, and both have to yield the same values.
  for (const auto& c : cases) {
    auto data = routes.get(c.key + ".txt");
    ASSERT_TRUE(data) << c.key;
    auto from_data = json::parse(*data);
    ASSERT_TRUE(from_data) << from_data.error();
    auto html = routes.get(c.key + ".html");
    ASSERT_TRUE(html) << c.key;
    auto from_page = page_payload(*html);
    for (const json::Value& payload : {*from_data, from_page}) {
      EXPECT_EQ(*payload.find("c"), strings(c.c)) << c.key;
      for (const auto& [name, value] : c.params) EXPECT_EQ(*payload.find("params")->find(name), value) << c.key;
    }
  }

  // A dynamic page runs by its placeholder's hashes.
  EXPECT_EQ(hash_texts(routes.csp_hashes("/projects/acme.html")), hash_texts(inner->csp_hashes("/projects/_.html")));
  EXPECT_EQ(hash_texts(routes.csp_hashes("/docs/a/b/c.html")), hash_texts(inner->csp_hashes("/docs/_.html")));
  // Without this, the two checks above would also pass if all pages shared the same hashes.
  EXPECT_NE(hash_texts(routes.csp_hashes("/projects/acme.html")), hash_texts(inner->csp_hashes("/index.html")));
  // Static pages and assets pass through untouched.
  EXPECT_EQ(routes.get("/menubar.html"), inner->get("/menubar.html"));
  EXPECT_EQ(routes.get("/projects/_.html"), inner->get("/projects/_.html"));
  // An unsupported extension is not resolved, though "/projects/acme" itself is a dynamic route.
  EXPECT_FALSE(routes.get("/projects/acme/logo.png"));
}

TEST(DesktopStaticRouteAssets, ServedThroughThePageProtocol) {
  DesktopStaticRouteAssets routes(our_export());
  const std::string_view policy = "default-src 'self'; script-src 'self' 'unsafe-inline'";

  // The trailing slash is dropped and ".html" added before the lookup. The reported key names the
  // requested page, not the placeholder that supplied it.
  auto page = context::serve_asset_request(routes, "/projects/acme/", policy);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.key, "/projects/acme.html");
  EXPECT_EQ(page.mime_type, "text/html");
  std::string csp;
  // If the header is absent, csp stays empty and the hash searches below fail.
  for (const auto& [k, v] : page.headers) {
    if (k == "Content-Security-Policy") csp = v;
  }
  for (const auto& h : routes.csp_hashes("/projects/_.html")) {
    EXPECT_NE(csp.find(h.text), std::string::npos) << h.text;
  }

  // A path that resolves to no page falls back to the index.
  EXPECT_EQ(context::serve_asset_request(routes, "/no-such-page", policy).key, "/index.html");
  EXPECT_EQ(context::serve_asset_request(routes, "/setup", policy).key, "/setup.html");
  EXPECT_EQ(context::serve_asset_request(routes, "/files", policy).key, "/files.html");
}

TEST(DesktopStaticRouteAssets, NoRequestValueEndsItsScriptElement) {
  auto inner = our_export();
  DesktopStaticRouteAssets routes(inner);
  const std::string policy = "script-src 'self'";
  // An empty joined value marks a row that should match no route and end at the index.
  struct Case {
    std::string path;       // as requested, percent-encoded
    std::string placeholder;
    std::string joined;     // the value as the page reads it back
  };
  const std::vector<Case> cases = {
      {"/docs/%3C%2Fscript%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E", "/docs/_.html",
       "</script><script>alert(1)</script>"},
      {"/projects/%3C!--%3Cscript%3E", "/projects/_.html", "<!--<script>"},
      {"/projects/%3C%2FSCRIPT%20", "/projects/_.html", ""},  // "/" splits: no single-segment match
  };
  for (const auto& c : cases) {
    // The path is decoded before it is split, so %2F separates segments. The docs value therefore
    // arrives as three parts, "<", "script><script>alert(1)<" and "script>", which the catch-all
    // accepts.
    auto r = context::serve_asset_request(routes, c.path, policy);
    if (c.joined.empty()) {
      EXPECT_EQ(r.key, "/index.html") << c.path;
      continue;
    }
    ASSERT_NE(r.key, "/index.html") << c.path;
    auto placeholder = *inner->get(c.placeholder);
    // The placeholder has script tags of its own, so the counts are compared with it, not with
    // zero. An equal number means the value opened and closed no element.
    EXPECT_EQ(context::inline_scripts(r.body).size(), context::inline_scripts(placeholder).size()) << c.path;
    EXPECT_EQ(count_ci(r.body, "</script"), count_ci(placeholder, "</script")) << c.path;
    EXPECT_EQ(count_ci(r.body, "<!--"), count_ci(placeholder, "<!--")) << c.path;
    EXPECT_EQ(count_ci(r.body, "<script"), count_ci(placeholder, "<script")) << c.path;

    auto payload = page_payload(r.body);
    // These routes have a single parameter, so the first member is the one under test.
    const json::Value& value = payload.find("params")->as_object().front().value;
    std::string joined;
    if (value.is_string()) {
      joined = value.as_string();
    } else {
      // Puts back the slashes at which the catch-all value was split, so it can be compared with
      // the decoded text.
      for (const auto& part : value.as_array()) joined += (joined.empty() ? "" : "/") + part.as_string();
    }
    EXPECT_EQ(joined, c.joined) << c.path;
  }
}

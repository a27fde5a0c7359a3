/*
 * Answers requests for concrete paths of dynamic routes from placeholder pages held by a wrapped
 * provider. The constructor records the provider's keys; the first lookup that needs a placeholder
 * builds the sorted pattern list, once. A lookup normalizes the key, gives the provider's own keys
 * precedence and otherwise takes the first pattern that matches the path's segments. get then
 * rewrites that pattern's page with the captured values, while csp_hashes asks the provider for
 * the placeholder's hashes.
 */
#include "context/static_route_assets.hpp"

#include <algorithm>

#include "context/asset_table.hpp"
#include "core/text.hpp"

namespace static_route_assets {

namespace {

constexpr std::string_view kPlaceholder = "_";

// A param under construction: a stretch of the request's segments.
struct Taken {
  bool list = false;
  size_t start = 0;
  size_t length = 0;
};

// A backtracking matcher. In visit, k indexes the pattern, j the request and p the "_" segments
// passed so far. Each attempt pushes one Taken and pops it again on failure, so after a successful
// visit `taken` holds one entry per "_", in path order.
struct Matcher {
  const std::vector<std::string>& pattern;
  const std::vector<uint8_t>& kinds;
  const std::vector<std::string>& request;
  std::vector<Taken> taken;

  bool visit(size_t k, size_t j, size_t p) {
    // The pattern is used up: this is a match only if no request segment is left over.
    if (k == pattern.size()) return j == request.size();
    if (pattern[k] != kPlaceholder) {
      return j < request.size() && request[j] == pattern[k] && visit(k + 1, j + 1, p);
    }
    uint8_t kind = p < kinds.size() ? kinds[p] : kSingleSegment;
    if (kind != kCatchAll && kind != kOptionalCatchAll) {
      if (j >= request.size()) return false;
      taken.push_back({false, j, 1});
      if (visit(k + 1, j + 1, p + 1)) return true;
      taken.pop_back();
      return false;
    }
    size_t left = request.size() - j;
    size_t after = pattern.size() - k - 1;
    // Leaves one request segment for each later pattern segment. For docs/_/edit against
    // docs/a/b/edit, left is 3 and after is 1, so bound is 2 and the "_" first tries a and b.
    size_t bound = left > after ? left - after : 0;
    size_t shortest = kind == kCatchAll ? 1 : 0;
    // Longest first. The test runs before the decrement, so the body sees lengths from bound down
    // to shortest: with bound 0 a catch-all gets no try, and an optional one tries length 0.
    for (size_t length = bound + 1; length-- > shortest;) {
      taken.push_back({true, j, length});
      if (visit(k + 1, j + length, p + 1)) return true;
      taken.pop_back();
    }
    return false;
  }
};

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> split_supported_extension(std::string_view path) {
  if (path.ends_with(".html")) return std::pair{path.substr(0, path.size() - 5), std::string_view("html")};
  if (path.ends_with(".txt")) return std::pair{path.substr(0, path.size() - 4), std::string_view("txt")};
  return std::nullopt;
}

std::vector<std::string> split_segments(std::string_view text) {
  std::vector<std::string> out;
  for (auto piece : text::split(text, '/')) {
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

bool more_specific(const RouteAssetPattern& a, const RouteAssetPattern& b) {
  const auto& ma = a.static_mask;
  const auto& mb = b.static_mask;
  size_t common = std::min(ma.size(), mb.size());
  for (size_t i = 0; i < common; ++i) {
    if (ma[i] != mb[i]) return ma[i];
  }
  if (ma.size() != mb.size()) return ma.size() > mb.size();
  if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
  // The keys come from a set and are distinct, so this last test makes the sorted order
  // independent of the set's iteration order.
  return a.key < b.key;
}

std::vector<RouteAssetPattern> build_patterns(const framework::Assets& inner,
                                              const std::unordered_set<std::string>& keys) {
  std::vector<RouteAssetPattern> patterns;
  for (const auto& key : keys) {
    auto split = split_supported_extension(key);
    if (!split) continue;
    auto segments = split_segments(split->first);
    if (std::find(segments.begin(), segments.end(), kPlaceholder) == segments.end()) continue;

    std::vector<ParamSpec> specs;
    // A page that is absent or not UTF-8 leaves specs empty, and each of its "_" segments then
    // counts as single.
    if (auto page = inner.get(key); page && text::is_valid_utf8(*page)) specs = discover_param_specs(*page);

    RouteAssetPattern p;
    p.key = key;
    p.extension = std::string(split->second);
    for (const auto& s : segments) {
      bool is_static = s != kPlaceholder;
      p.static_mask.push_back(is_static);
      if (!is_static) {
        size_t i = p.param_kinds.size();
        // Paired by position, not by name.
        p.param_kinds.push_back(i < specs.size() ? specs[i].kind : kSingleSegment);
      }
    }
    p.segments = std::move(segments);
    patterns.push_back(std::move(p));
  }
  std::stable_sort(patterns.begin(), patterns.end(), more_specific);
  return patterns;
}

bool match_segments(const std::vector<std::string>& pattern, const std::vector<uint8_t>& param_kinds,
                    const std::vector<std::string>& request, std::vector<ParamValue>& params) {
  Matcher m{pattern, param_kinds, request, {}};
  if (!m.visit(0, 0, 0)) return false;
  for (const auto& t : m.taken) {
    // An empty list at the path's end starts at request.size(), so `first` may be the end
    // iterator. Only single entries are dereferenced, and visit has checked that those cover a
    // real segment.
    auto first = request.begin() + static_cast<std::ptrdiff_t>(t.start);
    if (t.list) {
      params.emplace_back(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(t.length)));
    } else {
      params.emplace_back(*first);
    }
  }
  return true;
}

std::optional<ResolvedRouteAsset> resolve_route_asset(std::string_view path,
                                                      const std::vector<RouteAssetPattern>& patterns) {
  auto split = split_supported_extension(path);
  if (!split) return std::nullopt;
  auto segments = split_segments(split->first);
  for (const auto& p : patterns) {
    if (p.extension != split->second) continue;
    std::vector<ParamValue> params;
    if (match_segments(p.segments, p.param_kinds, segments, params)) {
      // The result points into `patterns`, so that vector must outlive it unchanged.
      return ResolvedRouteAsset{std::move(segments), std::move(params), &p};
    }
  }
  return std::nullopt;
}

DesktopStaticRouteAssets::DesktopStaticRouteAssets(std::shared_ptr<framework::Assets> inner)
    : inner_(std::move(inner)) {
  // The other methods call inner_ without a null check and rely on this.
  if (!inner_) inner_ = std::make_shared<EmptyAssets>();
  for (const auto& a : inner_->iter()) keys_.emplace(a.key);
}

const std::vector<RouteAssetPattern>& DesktopStaticRouteAssets::patterns() const {
  // Concurrent first callers wait for the one build. Afterwards the list does not change, which
  // keeps resolved pattern pointers valid.
  std::call_once(patterns_built_, [this] { patterns_ = build_patterns(*inner_, keys_); });
  return patterns_;
}

void DesktopStaticRouteAssets::setup(const framework::AppHandle& app) { inner_->setup(app); }

std::optional<std::string> DesktopStaticRouteAssets::get(std::string_view key) const {
  std::string k = context::normalize_asset_key(key);
  if (auto own = inner_->get(k)) return own;
  // A listed key is never served from a placeholder, even when its own
  // bytes cannot be produced.
  if (keys_.contains(k)) return std::nullopt;
  auto resolved = resolve_route_asset(k, patterns());
  if (!resolved) return std::nullopt;
  auto page = inner_->get(resolved->pattern->key);
  if (!page || !text::is_valid_utf8(*page)) return std::nullopt;
  RouteValues values{std::move(resolved->segments), std::move(resolved->params), resolved->pattern->segments};
  return rewrite_route_payload(*page, values);
}

std::vector<framework::AssetView> DesktopStaticRouteAssets::iter() const { return inner_->iter(); }

std::vector<framework::CspHash> DesktopStaticRouteAssets::csp_hashes(std::string_view key) const {
  std::string k = context::normalize_asset_key(key);
  if (!keys_.empty() && keys_.contains(k)) return inner_->csp_hashes(k);
  auto resolved = resolve_route_asset(k, patterns());
  // No placeholder fits, so the provider answers for the normalized key itself.
  if (!resolved) return inner_->csp_hashes(k);
  return inner_->csp_hashes(resolved->pattern->key);
}

}  // namespace static_route_assets

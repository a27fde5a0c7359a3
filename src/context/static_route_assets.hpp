#pragma once
// Dynamic routes of the static web export. Each page of a dynamic route is
// exported once, with every dynamic segment written as "_" ("/projects/_.html"
// and its data file "/projects/_.txt"). DesktopStaticRouteAssets wraps the
// embedded provider and serves every concrete path of such a route from its
// placeholder, with the request's values written in.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "context/route_payload.hpp"
#include "framework/assets.hpp"

namespace static_route_assets {

// One placeholder page or data file.
struct RouteAssetPattern {
  std::string key;        // "/projects/_.html", as the wrapped provider lists it
  std::string extension;  // "html" or "txt"
  std::vector<std::string> segments;
  std::vector<uint8_t> param_kinds;  // one per "_" segment, in path order
  std::vector<bool> static_mask;     // one per segment: true unless "_"
};

struct ResolvedRouteAsset {
  std::vector<std::string> segments;  // the request's
  std::vector<ParamValue> params;     // one per "_" segment of the pattern
  const RouteAssetPattern* pattern = nullptr;
};

// (stem, "html") for ".html", (stem, "txt") for ".txt", nothing otherwise.
std::optional<std::pair<std::string_view, std::string_view>> split_supported_extension(std::string_view path);
// Split on "/", empty pieces dropped: "//acme//board/brain" gives acme, board, brain.
std::vector<std::string> split_segments(std::string_view text);

// The patterns of every placeholder among `keys`, sorted most specific first.
std::vector<RouteAssetPattern> build_patterns(const framework::Assets& inner,
                                              const std::unordered_set<std::string>& keys);
// Most specific first: static mask descending (a static segment before "_";
// of two masks where one is a prefix, the longer), then more segments, then
// key ascending.
bool more_specific(const RouteAssetPattern& a, const RouteAssetPattern& b);

// Matches the pattern's segments against the request's; on a match, the
// params hold one value per "_" segment. A catch-all takes as many segments
// as it can.
bool match_segments(const std::vector<std::string>& pattern, const std::vector<uint8_t>& param_kinds,
                    const std::vector<std::string>& request, std::vector<ParamValue>& params);

// The first pattern, with the request's extension, that matches.
std::optional<ResolvedRouteAsset> resolve_route_asset(std::string_view path,
                                                      const std::vector<RouteAssetPattern>& patterns);

class DesktopStaticRouteAssets final : public framework::Assets {
 public:
  // Reads every key of `inner` at once, and the text of each placeholder
  // once, when a path first needs it: reading a page checks its digest,
  // which a program that never serves a page (a headless run) need not
  // start. A missing provider serves nothing.
  explicit DesktopStaticRouteAssets(std::shared_ptr<framework::Assets> inner);

  void setup(const framework::AppHandle& app) override;
  // The wrapped provider's answer; nothing for any other of its own keys;
  // otherwise the matching placeholder rewritten for the request.
  std::optional<std::string> get(std::string_view key) const override;
  std::vector<framework::AssetView> iter() const override;
  // A dynamic path uses the hashes of its placeholder page.
  std::vector<framework::CspHash> csp_hashes(std::string_view key) const override;

  const std::vector<RouteAssetPattern>& patterns() const;

 private:
  std::shared_ptr<framework::Assets> inner_;
  std::unordered_set<std::string> keys_;
  mutable std::once_flag patterns_built_;
  mutable std::vector<RouteAssetPattern> patterns_;
};

// A provider without assets.
class EmptyAssets final : public framework::Assets {
 public:
  void setup(const framework::AppHandle&) override {}
  std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
  std::vector<framework::AssetView> iter() const override { return {}; }
  std::vector<framework::CspHash> csp_hashes(std::string_view) const override { return {}; }
};

}  // namespace static_route_assets

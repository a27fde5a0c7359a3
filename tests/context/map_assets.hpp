#pragma once
// An in-memory asset provider for tests: content by key, hash texts by key
// (besides a list that applies to every key), and keys whose content cannot
// be produced.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/assets.hpp"

namespace context_test {

class MapAssets final : public framework::Assets {
 public:
  std::map<std::string, std::string> files;
  std::set<std::string> broken;  // listed, but get answers nothing
  std::vector<std::string> global_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;

  void setup(const framework::AppHandle&) override { ++setups; }
  std::optional<std::string> get(std::string_view key) const override {
    ++gets;
    auto it = files.find(std::string(key));
    if (it == files.end() || broken.contains(it->first)) return std::nullopt;
    return it->second;
  }
  std::vector<framework::AssetView> iter() const override {
    std::vector<framework::AssetView> out;
    for (const auto& [k, v] : files) out.push_back({k, v});
    return out;
  }
  std::vector<framework::CspHash> csp_hashes(std::string_view key) const override {
    std::vector<framework::CspHash> out;
    for (const auto& h : global_hashes) out.push_back({framework::CspHashKind::Script, h});
    if (auto it = page_hashes.find(std::string(key)); it != page_hashes.end()) {
      for (const auto& h : it->second) out.push_back({framework::CspHashKind::Script, h});
    }
    return out;
  }

  mutable int gets = 0;
  int setups = 0;
};

}  // namespace context_test

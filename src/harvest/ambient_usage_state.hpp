#pragma once
// The usage harvest's read cache, shared and empty at start-up.
#include <map>
#include <memory>
#include <string>

#include "core/guarded.hpp"
#include "core/json.hpp"

namespace ambient_usage {
struct ReadCache {
  std::map<std::string, json::Value> entries;
};
struct AmbientUsageState {
  std::shared_ptr<core::Guarded<ReadCache>> cache = std::make_shared<core::Guarded<ReadCache>>();
};
}  // namespace ambient_usage

#pragma once
// The usage harvest's shared state: the per-file read cache, empty at
// start-up, kept in memory only.
#include <memory>

#include "core/guarded.hpp"
#include "harvest/ambient_usage.hpp"

namespace ambient_usage {

struct AmbientUsageState {
  std::shared_ptr<core::Guarded<HarvestCache>> cache = std::make_shared<core::Guarded<HarvestCache>>();
};

// The harvest_ambient_usage command: the caller's policy snapshot, then the
// harvest with the cache held (a cache left poisoned by a failed harvest is
// taken over as it stands).
Result<AmbientUsageHarvestResult> harvest_ambient_usage(file_io::FileIoGrantState& grants, AmbientUsageState& state);

}  // namespace ambient_usage

/*
 * Runs one usage harvest at the current time over the shared cache, holding the cache's lock
 * throughout, and turns a thrown standard exception into a reported, failed result.
 */
#include <chrono>

#include "core/panic.hpp"
#include "core/time.hpp"
#include "harvest/ambient_usage_state.hpp"
#include "identity/file_io.hpp"

namespace ambient_usage {

Result<AmbientUsageHarvestResult> harvest_ambient_usage(file_io::FileIoGrantState& grants, AmbientUsageState& state) {
  file_io::FileIoPolicy policy = file_io::current_policy(grants);
  // The copied shared_ptr keeps the cache and its lock alive until this call returns.
  std::shared_ptr<core::Guarded<HarvestCache>> cache = state.cache;
  Result<AmbientUsageHarvestResult> result = fail("");
  try {
    auto lock = cache->lock_ignoring_poison();
    auto now = std::chrono::floor<std::chrono::milliseconds>(timeutil::now().time_since_epoch()).count();
    result = harvest_with_policy(policy, *lock, int64_t(now));
  } catch (const std::exception& e) {
    core::report_panic("ambient-usage", e.what());
    return fail(std::string("Ambient usage harvest failed: ") + e.what());
  }
  return result;
}

}  // namespace ambient_usage

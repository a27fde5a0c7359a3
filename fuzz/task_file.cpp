// The task file (local-harness.json) as the start-up restore reads it. Every
// task it keeps is written and read back unchanged, as the next save and
// restore would.
#include "fuzz_support.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/runtime/local_task.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto state = local_harness::parse_persisted_harness_state(fuzz::text(data, size));
  if (!state) return 0;
  for (const auto& task : state->tasks) {
    auto saved = local_harness::to_json(task);
    if (!saved) continue;
    auto text = saved->dump(2);
    auto reread = json::parse(text);
    FUZZ_CHECK(reread);
    auto again = json::read_as<local_harness::PersistedTask>(*reread);
    FUZZ_CHECK(again);
    FUZZ_CHECK(*again == task);
  }
  return 0;
}

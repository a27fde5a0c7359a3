// The profile reader of tessivar-sandbox: the file names what a confined
// process may read and write.
#include "fuzz_support.hpp"
#include "sandbox/profile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto profile = sandbox::parse_profile(fuzz::text(data, size));
  if (!profile) return 0;
  for (const auto* rules : {&profile->deny_read, &profile->write, &profile->deny_write})
    for (const sandbox::Rule& rule : *rules) FUZZ_CHECK(!rule.path.empty() && rule.path.front() == '/');
  FUZZ_CHECK(profile->proxy_port != 0);
  return 0;
}

/*
 * Copies an allow-listed set of variables out of this process, sets a list on a command, and
 * strips a deny-listed set from an existing list.
 */
#include "local_harness/worktrees/safe_environment.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/text.hpp"

namespace local_harness {

EnvList safe_parent_environment() {
  EnvList out;
  for (std::string_view key : kSafeParentKeys) {
    const char* value = std::getenv(std::string(key).c_str());
    // The null test comes first because an unset variable gives no string to check.
    if (!value || !text::is_valid_utf8(value)) continue;
    out.emplace_back(std::string(key), value);
  }
  return out;
}

void apply_env(proc::Command& cmd, const EnvList& pairs) {
  for (const auto& [key, value] : pairs) cmd.set_env(key, value);
}

void drop_git_redirects(proc::Env& env) {
  std::erase_if(env, [](const auto& kv) {
    return std::ranges::find(kGitRedirectingKeys, std::string_view(kv.first)) != kGitRedirectingKeys.end();
  });
}

}  // namespace local_harness

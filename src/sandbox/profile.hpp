#pragma once
// The sandbox profile as the launcher reads it. The profile text is the one
// the harness writes for a sealed tool (see local_harness/isolation/
// sandbox_profiles.hpp); the launcher accepts exactly that shape and refuses
// any other line, so a profile can never ask for more than the writer can
// express.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace sandbox {

enum class RuleKind { Subpath, Literal };

struct Rule {
  RuleKind kind = RuleKind::Subpath;
  std::string path;  // absolute
  friend bool operator==(const Rule&, const Rule&) = default;
};

struct Profile {
  std::vector<Rule> deny_read;
  // The worktree, the private home, any extra entries, then the five
  // terminal devices, in file order.
  std::vector<Rule> write;
  std::vector<Rule> deny_write;
  uint16_t proxy_port = 0;
};

// Errors name the line: "line 14: expected ...".
Result<Profile> parse_profile(std::string_view text);

}  // namespace sandbox

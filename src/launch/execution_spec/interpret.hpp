#pragma once
// Argument interpretation: one invocation in, the exact argument list of the
// agent tool out (program name first), or one error text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "launch/execution_spec/host_profiles.hpp"
#include "launch/execution_spec/spec_document.hpp"

namespace execution_spec {

// Linux refuses to start a program with an argument longer than this
// (MAX_ARG_STRLEN, 32 pages, less the terminating NUL).
inline constexpr size_t kMaxArgumentBytes = 131071;

// The current item of a repeat node. An MCP server gives all four parts; a
// Grok deny rule gives only `item`.
struct RepeatItem {
  std::string item;
  std::optional<std::string> id;
  std::optional<std::string> url;
  std::optional<std::string> urlJson;
};

// The values of one invocation, built once and read by the walk.
struct BoundContext {
  std::vector<McpServerRef> mcpServers;  // sorted by id
  std::vector<std::string> grokDenyRules;
  std::optional<RepeatItem> item;
  std::vector<std::pair<std::string_view, std::string>> values;  // the 14 context values
  std::vector<std::pair<ProfilePathKey, std::string>> profilePaths;
  const HostProfile* profile = nullptr;
  bool verify = false;
  bool hasModel = false;
  bool hasEffort = false;
  bool hasOutputSchema = false;

  const std::string* value(std::string_view key) const;
};

// Guards, document lookup, context binding and the walk.
Result<std::vector<std::string>> interpret_provider_spec(const ProviderInvocationInput& input);
// The same over a given document (the built-in one above).
Result<std::vector<std::string>> interpret_provider_spec_with(const ProviderExecutionSpecV1& spec,
                                                              const ProviderInvocationInput& input);

// Where the prompt and the model can begin an argument of these nodes (in
// any branch): an interpolated argument that starts with a placeholder and
// holds "{prompt}", or "{model}" / "{modelOrGrokDefault}".
ArgvPlacement argv_placement(const ArgNodes& argv);
// The same for a tool of the built-in document (nothing placed for a tool it
// does not describe).
ArgvPlacement builtin_argv_placement(HarnessKind harness);

// Appends the arguments of the nodes to `out`; the first error ends the walk.
Status walk(const ArgNodes& nodes, const BoundContext& context, std::vector<std::string>& out);

// Expands "{name}" placeholders of a template. A "{" that does not open a
// valid name (an ASCII letter, then letters, digits or ".") stays literal.
Result<std::string> expand_template(std::string_view tmpl, const BoundContext& context);

// {"mcpServers":{"<id>":{"type":"http","url":"<url>"},...}} on the desktop
// host, always {"mcpServers":{}} on the seat runner.
std::string mcp_config_json(const std::vector<McpServerRef>& sortedServers, const HostProfile& profile);
// Codex's inline table of 25 paths it must not touch, each = "deny".
std::string filesystem_deny_map(const ResolvedHostPaths& paths);
// The Grok deny rules of the host; on the desktop the isolation's denied
// paths join the protected paths.
std::vector<std::string> grok_deny_rules_for(const HostProfile& profile, const GrokIsolationOverlay* isolation);
std::vector<RepeatItem> repeat_items(RepeatOver over, const BoundContext& context);

}  // namespace execution_spec

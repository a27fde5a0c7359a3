#pragma once
// The provider execution specification: the built-in document that says, for
// each local coding-agent tool, how its argument list is assembled. No
// tool-specific argument list exists anywhere else; the tools' arguments
// change only by changing "provider-execution-spec.v1.json".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace execution_spec {

// Condition of an optional node, in the order the reader lists them.
enum class OptionalWhen : uint8_t {
  HasModel,
  HasEffort,
  HasOutputSchema,
  Verify,
  Artifact,
  HasMcpServers,
  SeatRunnerLinux,
  DesktopMacos,
  LeadTurnMcp,
  NoLeadTurnMcp,
};

// Collection of a repeat node.
enum class RepeatOver : uint8_t { McpServers, GrokDenyRules };

// Host path named by a profilePath node.
enum class ProfilePathKey : uint8_t { Cwd, ClaudeSettingsPath, Home, CodexHome, GrokAuthPath };

std::string_view profile_path_key_name(ProfilePathKey key);

struct ArgNode;
using ArgNodes = std::vector<ArgNode>;

// One argument node, tagged in the document by its "type".
struct ArgNode {
  struct Const {
    std::string value;
  };
  struct ModeSwitch {
    ArgNodes artifact;
    ArgNodes verify;
  };
  struct Optional {
    OptionalWhen when;
    ArgNodes nodes;
  };
  struct Repeat {
    RepeatOver over;
    ArgNodes nodes;
  };
  struct ProfilePath {
    ProfilePathKey key;
  };
  struct Interpolate {
    std::string template_text;
  };
  std::variant<Const, ModeSwitch, Optional, Repeat, ProfilePath, Interpolate> node;
};

// The entry of one tool.
struct ProviderArgvSpec {
  ArgNodes argv;
  // "acp" for devin; the record keeps it, nothing consults it.
  std::optional<std::string> stdinProtocol;
};

// The parsed document, immutable once parsed.
struct ProviderExecutionSpecV1 {
  uint32_t version = 0;
  // Keyed by provider key: "claude", "codex", "cursor", "grok", "opencode", "devin".
  std::unordered_map<std::string, ProviderArgvSpec> providers;

  const ProviderArgvSpec* find(std::string_view provider_key) const;
};

// The exact built-in texts, as compiled into the program.
std::string_view builtin_spec_text();
std::string_view builtin_opencode_permission_floor_text();
std::string_view builtin_opencode_config_fixture_text();

// Reads a document. Keys a record does not list are skipped at every level;
// a listed key given twice, a missing required key, a tag or condition
// outside the accepted values, a version outside 0..4294967295, a value of
// the wrong kind or text after the document are refused, the message ending
// in " at line L column C".
Result<ProviderExecutionSpecV1> parse_provider_spec(std::string_view text);

// The built-in document, parsed once on first use and shared read-only for
// the rest of the process. A built-in text that does not parse is a
// programming error: the process panics with
// "provider-execution-spec.v1.json must parse: " and the reader's message.
const ProviderExecutionSpecV1& builtin_spec();

}  // namespace execution_spec

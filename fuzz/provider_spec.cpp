// The provider execution document, and the argument lists a document that
// reads gives for one invocation of every tool, on both hosts, in both modes.
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "launch/execution_spec/interpret.hpp"

namespace {

using namespace execution_spec;

// Interprets one document 24 times: six harnesses, each with the desktop host on and off and with
// verify on and off. Everything else is fixed, so differences between runs of the fuzzer come from
// the document alone.
void interpret_all(const ProviderExecutionSpecV1& spec) {
  HostRuntimeOverlay overlay;
  overlay.userHome = "/home/ada";
  overlay.appDataRoot = "/home/ada/.local/share/com.tessivar.desktop";
  // Built from appDataRoot, which must therefore be set first; the settings path below depends on
  // it in the same way.
  overlay.cwd = overlay.appDataRoot + "/managed-worktrees/acme/task-1";
  overlay.taskId = "task-1";
  overlay.claudeSettingsPath = overlay.appDataRoot + "/claude-guardrails/task-1/settings.json";
  // Both isolation overlays are filled in for every harness, not just the one they are named
  // after, so a document may refer to either from any provider entry.
  overlay.grokIsolation =
      GrokIsolationOverlay{"/iso/grok-home", "/iso/home", "/iso/grok-home/auth.json", {"/home/ada/.grok"}};
  overlay.openCodeIsolation = OpenCodeIsolationOverlay{"/iso/home", "/iso/auth.json", "anthropic", "anthropic/m"};
  const std::vector<McpServerRef> servers = {{"docs", "http://127.0.0.1:43111/mcp/docs"},
                                             {"tessivar_mission", "http://127.0.0.1:43111/mcp/tessivar_mission"}};
  for (auto harness : {HarnessKind::claude, HarnessKind::codex, HarnessKind::cursor, HarnessKind::grok,
                       HarnessKind::opencode, HarnessKind::devin})
    for (bool desktop : {true, false})
      for (bool verify : {false, true}) {
        // The settings path is left empty here although the overlay has one, so the two sources
        // differ. The braces in the prompt put template-like text inside a value.
        ProviderInvocationInput input{.model = "anthropic/m",
                                      .effort = "high",
                                      .outputSchemaPath = "/tmp/schema.json",
                                      .outputSchemaJson = "{}",
                                      .claudeSettingsPath = std::nullopt,
                                      .prompt = "Fix {the} test",
                                      .cwd = overlay.cwd,
                                      .mcpServers = servers,
                                      .overlay = overlay,
                                      .harness = harness,
                                      .desktopHost = desktop,
                                      .verify = verify};
        (void)interpret_provider_spec_with(spec, input);
      }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto spec = parse_provider_spec(fuzz::text(data, size));
  if (!spec) return 0;
  interpret_all(*spec);
  // Walks the document's own entries instead of the fixed harness list, so each argument list is
  // placed whatever its key.
  for (const auto& [key, entry] : spec->providers) (void)argv_placement(entry.argv);
  return 0;
}

#pragma once
// Visual self-review of a front end: which browser channel an agent can use,
// the browser helper scripts placed in a task's worktree, and the
// screenshots the agent saved there, returned as Base64. The desktop runs no
// browser itself.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "local_harness/records.hpp"

namespace local_harness {

class LocalHarnessState;

inline constexpr size_t kMaxBrowserScriptBytes = 400000;
inline constexpr size_t kMaxScreenshotBytes = 2097152;
inline constexpr size_t kMaxScreenshots = 8;

struct BrowserToolingProbe {
  LocalHarnessKind harness = LocalHarnessKind::Codex;
  bool native_browser = false;
  bool playwright_cli = false;
  bool node = false;
  bool npx = false;
  std::string channel;  // "native", "playwright-cli" or "none"
  std::string detail;
};
// Keys "harness", "native_browser", "playwright_cli", "node", "npx",
// "channel", "detail" in this order.
json::Value to_json(const BrowserToolingProbe& probe);

// Resolves a command name to its absolute path, or nothing.
using CommandLocator = std::function<std::optional<std::string>(std::string_view)>;
BrowserToolingProbe probe_browser_tooling_with(LocalHarnessKind harness, const CommandLocator& locate);
// With command_absolute_path. Launches nothing.
BrowserToolingProbe probe_browser_tooling(LocalHarnessKind harness);

// Writes the helper (and the companion, when given) into ".tessivar" of the
// task's worktree. ".tessivar" must be a real folder there (made when
// missing, never its parents); each script goes through a temporary sibling
// renamed into place, so nothing is written through a link.
Status install_frontend_browser_helper(LocalHarnessState& state, const std::string& task_id,
                                       const std::string& helper_script,
                                       const std::optional<std::string>& companion_script);

struct FrontendScreenshotFile {
  std::string filename;
  std::string caption;
  std::string mime;
  std::string content_base64;
  std::optional<std::string> viewport;
  std::optional<std::string> elements_json;
  friend bool operator==(const FrontendScreenshotFile&, const FrontendScreenshotFile&) = default;
};
// Keys "filename", "caption", "mime", "content_base64", "viewport" and,
// when there is element data, "elements_json", in this order.
json::Value to_json(const FrontendScreenshotFile& file);

// The first 8 captioned screenshots of "{worktree}/.tessivar/screenshots" in
// ascending name order. Nothing below the worktree is reached through a
// link: ".tessivar" and "screenshots" must be real folders (else none), and
// images, captions and element data count only as regular files.
Result<std::vector<FrontendScreenshotFile>> collect_frontend_screenshots_from_worktree(
    const std::filesystem::path& worktree);
// The path is trimmed and must be absolute; it is not compared with the
// task table.
Result<std::vector<FrontendScreenshotFile>> collect_frontend_screenshots(const std::string& worktree_path);

}  // namespace local_harness

/*
 * Writes sh wrappers that stand in front of the real tools on an agent's PATH.
 * prepare_execution_shims drives the work: it readies the queue folder and the shim folder, has
 * resolve_path_binary find each real program, passes that path to one of the two script generators
 * and saves the text through write_shim. The real path is fixed in the script as a quoted word, so
 * the closing exec does not search PATH, where the wrapper itself comes first.
 */
#include "local_harness/isolation/execution_shims.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "local_harness/runtime/private_files.hpp"
#include "local_harness/worktrees/trusted_git.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

std::string quoted_path(const fs::path& p) { return text::shell_quote(text::lossy_path(p)); }

// The mode change must follow the write: a private file is created 0600, and without the execute
// bit the wrapper could not be run as a command.
Status write_shim(const fs::path& path, const std::string& script) {
  TRY_STATUS(write_private_file(path, script));
  return set_private_mode(path, 0700);
}

}  // namespace

// With extra_dirs {"/opt/node/bin"} and PATH "/usr/bin:bin:", the name "npm" is tried as
// /opt/node/bin/npm and then /usr/bin/npm; "bin" and the empty last entry are skipped.
std::optional<fs::path> resolve_path_binary(std::string_view name, const std::vector<fs::path>& extra_dirs) {
  std::vector<fs::path> dirs = extra_dirs;
  if (const char* path = std::getenv("PATH"))
    for (std::string_view entry : text::split(path, ':')) dirs.emplace_back(entry);
  for (const fs::path& dir : dirs) {
    // An empty or relative entry would name a folder of wherever the agent
    // happens to stand, the worktree included.
    if (dir.empty() || !dir.is_absolute()) continue;
    // Joined as text because the path operator "/" would drop dir if name began with a slash.
    fs::path candidate = dir.native() + "/" + std::string(name);
    if (files::is_regular_following_links(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string execution_shim_script(std::string_view tool, const fs::path& real_binary, bool artifact_turn) {
  std::string s;
  s += "#!/bin/sh\n";
  s += "real_binary=" + quoted_path(real_binary) + "\n";
  s += "binary=" + text::shell_quote(tool) + "\n";
  s += std::string("artifact_edit_only=") + (artifact_turn ? "1" : "0") + "\n";
  s += "mutation=\n";
  // A bare "yarn" installs, yet the loop below has no argument to look at, so this case is settled
  // beforehand.
  s += "if [ \"$binary\" = \"yarn\" ] && [ \"$#\" -eq 0 ]; then\n";
  s += "  mutation=install\n";
  s += "fi\n";
  // Every argument is tested until one matches, so options in front do not hide the command: "npm
  // --prefix app install" tests npm:--prefix, npm:app and then npm:install, which matches. The
  // tool name is part of the pattern, so "cargo install" matches nothing and runs.
  s += "for arg in \"$@\"; do\n";
  s += "  case \"$binary:$arg\" in\n";
  s += "    npm:install|npm:i|npm:ci|npm:uninstall|npm:remove|npm:update|npm:dedupe|npm:shrinkwrap|npm:link|"
       "npm:unlink|pnpm:install|pnpm:i|pnpm:add|pnpm:remove|pnpm:rm|pnpm:update|pnpm:up|pnpm:import|pnpm:link|"
       "pnpm:unlink|yarn:install|yarn:add|yarn:remove|yarn:upgrade|yarn:up|yarn:set|yarn:import|yarn:link|"
       "yarn:unlink|bun:install|bun:i|bun:add|bun:remove|bun:update|bun:link|bun:unlink)\n";
  s += "      mutation=$arg\n";
  s += "      break\n";
  s += "      ;;\n";
  s += "  esac\n";
  s += "done\n";
  s += "if [ -n \"$mutation\" ]; then\n";
  // The kind of turn changes only the message; both branches end in the same exit 76.
  s += "  if [ \"$artifact_edit_only\" = \"1\" ]; then\n";
  s += "    printf '%s\\n' 'Tessivar: artifact turns are edit-only; dependency mutations belong to host preflight or "
       "a separately sealed scope' >&2\n";
  s += "  else\n";
  s += "    printf '%s\\n' 'Tessivar: read-only planning/review turns do not install dependencies; route dependency "
       "work to an artifact turn' >&2\n";
  s += "  fi\n";
  s += "  exit 76\n";
  s += "fi\n";
  // exec replaces the shell, so the caller gets the tool's own exit status, and "$@" keeps
  // arguments that contain spaces whole.
  s += "exec \"$real_binary\" \"$@\"\n";
  return s;
}

std::string artifact_delivery_guard_script(std::string_view tool, const fs::path& real_binary) {
  std::string s;
  s += "#!/bin/sh\n";
  s += "real_binary=" + quoted_path(real_binary) + "\n";
  if (tool == "gh") {
    s += "printf '%s\\n' 'Tessivar: artifact turns cannot publish or mutate GitHub; Desktop owns remote delivery "
         "after validation' >&2\n";
    s += "exit 76\n";
    return s;
  }
  s += "command_name=\n";
  // Finds the subcommand as the first word that is neither an option nor an option's value. In
  // "git -C ../app commit", -C raises the flag, ../app is skipped and commit is taken; without the
  // flag, ../app would pass for the subcommand.
  s += "expect_global_value=0\n";
  s += "for arg in \"$@\"; do\n";
  s += "  if [ \"$expect_global_value\" = \"1\" ]; then\n";
  s += "    expect_global_value=0\n";
  s += "    continue\n";
  s += "  fi\n";
  s += "  case \"$arg\" in\n";
  s += "    -C|-c|--git-dir|--work-tree|--namespace|--super-prefix|--config-env)\n";
  s += "      expect_global_value=1\n";
  s += "      ;;\n";
  // Joined forms such as --git-dir=/x carry their value, so the next word is not skipped. This
  // branch must stay below the previous one, because -* would match a lone -C as well.
  s += "    -C?*|-c?*|--git-dir=*|--work-tree=*|--namespace=*|--super-prefix=*|--config-env=*|-*)\n";
  s += "      ;;\n";
  s += "    *)\n";
  s += "      command_name=$arg\n";
  s += "      break\n";
  s += "      ;;\n";
  s += "  esac\n";
  s += "done\n";
  s += "\n";
  // An empty name, as after "git --version", matches nothing here and reaches the exec, as do
  // "status" and "log".
  s += "case \"$command_name\" in\n";
  s += "  init|clone|add|commit|push|pull|fetch|merge|rebase|cherry-pick|revert|reset|restore|checkout|switch|branch|"
       "tag|stash|clean|rm|mv|worktree|submodule|remote|config|notes|replace|update-index|update-ref|symbolic-ref|"
       "sparse-checkout|maintenance|gc)\n";
  s += "    printf '%s\\n' \"Tessivar: artifact turns may inspect Git but cannot run 'git $command_name'; Desktop "
       "owns Git history and remote delivery\" >&2\n";
  s += "    exit 76\n";
  s += "    ;;\n";
  s += "esac\n";
  s += "\n";
  s += "exec \"$real_binary\" \"$@\"\n";
  return s;
}

Result<ExecutionShims> prepare_execution_shims(const fs::path& worktree, const std::optional<fs::path>& node_dir,
                                               bool artifact_turn) {
  auto queue = app_data_subdir("heavy-verification-queue");
  if (!queue) return fail(queue.error());
  struct stat st {};
  // lstat looks at the entry itself, so a link to a folder is refused before any mode is set
  // through it.
  if (::lstat(queue->c_str(), &st) != 0) return fail("inspect heavy-verification queue: " + core::last_os_error());
  if (!S_ISDIR(st.st_mode)) return fail("heavy-verification queue is not a private directory");
  TRY_STATUS(set_private_mode(*queue, 0700));

  auto guards = managed_hook_dir(worktree);
  if (!guards) return fail(guards.error());
  // The separate names keep the git and gh guards, written only in artifact turns, out of the
  // folder that other turns use.
  const fs::path shims = *guards / (artifact_turn ? "artifact-execution-shims" : "heavy-verification-shims");
  if (::stat(shims.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(shims, ec);
    if (ec) return fail("create heavy-verification shims: " + core::os_error(ec.value()));
  } else {
    // The stat above follows links and only tells whether something is there; this second look
    // rejects a link to a folder.
    if (::lstat(shims.c_str(), &st) != 0) return fail("inspect heavy-verification shims: " + core::last_os_error());
    if (!S_ISDIR(st.st_mode)) return fail("heavy-verification shims path is not a private directory");
  }
  TRY_STATUS(set_private_mode(shims, 0700));

  std::vector<fs::path> extra;
  if (node_dir) extra.push_back(*node_dir);
  for (std::string_view tool : kShimmedTools) {
    auto real = resolve_path_binary(tool, extra);
    // An absent tool is no error, since a task may need only a few of them.
    if (!real) continue;
    TRY_STATUS(write_shim(shims / std::string(tool), execution_shim_script(tool, *real, artifact_turn)));
  }
  if (artifact_turn) {
    for (std::string_view tool : {std::string_view("git"), std::string_view("gh")}) {
      auto real = resolve_path_binary(tool, extra);
      if (!real) continue;
      TRY_STATUS(write_shim(shims / std::string(tool), artifact_delivery_guard_script(tool, *real)));
    }
  }
  return ExecutionShims{shims, *queue};
}

}  // namespace local_harness

#include "local_harness/worktrees/git_snapshot.hpp"

#include <array>

#include "core/text.hpp"
#include "local_harness/worktrees/trusted_git.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> sha_of(const fs::path& dir, const std::vector<std::string>& args) {
  auto out = git_success(dir, args);
  if (!out) return std::nullopt;
  return parse_sha(*out);
}

std::optional<std::string> work_base(const fs::path& dir) {
  for (const char* candidate : {"origin/main", "main", "origin/master", "master"})
    if (auto base = sha_of(dir, {"merge-base", "HEAD", candidate})) return base;
  auto roots = git_success(dir, {"rev-list", "--max-parents=0", "HEAD"});
  if (!roots || roots->empty()) return std::nullopt;
  std::string_view first = *roots;
  if (size_t lf = first.find('\n'); lf != std::string_view::npos) first = first.substr(0, lf);
  if (first.ends_with('\r')) first.remove_suffix(1);
  return parse_sha(first);
}

}  // namespace

json::Value to_json(const WorktreeGitSnapshot& s) {
  json::Value paths = json::Value::array();
  for (const auto& p : s.changed_paths) paths.push(p);
  return json::obj({{"task_id", s.task_id},
                    {"branch", s.branch},
                    {"head_sha", json::Value(s.head_sha)},
                    {"base_sha", json::Value(s.base_sha)},
                    {"changed_paths", std::move(paths)}});
}

Result<WorktreeGitSnapshot> inspect_worktree_git_state(LocalHarnessState& state, std::string_view task_id) {
  auto task = state.get_task(task_id);
  if (!task) return fail(task.error());
  const fs::path dir = (*task)->worktree_path;
  WorktreeGitSnapshot out{std::string(task_id), (*task)->branch, sha_of(dir, {"rev-parse", "HEAD"}), std::nullopt, {}};
  out.base_sha = work_base(dir);
  if (!out.head_sha || !out.base_sha) return out;
  auto listed = git_success(dir, {"diff", "--name-only", *out.base_sha + "...HEAD"});
  if (!listed) return out;
  for (std::string_view line : text::split(*listed, '\n')) {
    std::string_view name = text::trim(line);
    if (name.empty()) continue;
    if (out.changed_paths.size() == kSnapshotPathLimit) break;
    out.changed_paths.emplace_back(name);
  }
  return out;
}

}  // namespace local_harness

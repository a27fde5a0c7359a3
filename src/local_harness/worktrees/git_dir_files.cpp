#include "local_harness/worktrees/git_dir_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <string_view>

#include "core/files.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

// Whether a link leads to something other than a regular file or nothing
// (a link that leads nowhere, which git passes over like a missing file).
// Nothing is opened.
bool leads_elsewhere(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// Whether `folder` (relative to the Git directory walked; empty for its top)
// is the top of a Git directory host git may use: the one walked, or a
// submodule's below its "modules" folder (one that holds a HEAD).
bool is_git_dir_top(const fs::path& folder, bool holds_head) {
  if (folder.empty()) return true;
  auto part = folder.begin();
  return *part == "modules" && ++part != folder.end() && holds_head;
}

// The places a clone template fills that host git never writes: the hooks
// folder (host git's hooks path is pinned elsewhere, so nothing in it is
// read), "description" (never opened) and "info/exclude" (read as ignore
// patterns only). The last two pass when what they lead to is a regular file
// or nothing. A folder merely named so elsewhere (a branch "hooks" under
// refs/heads) is walked like any other; and every Git directory host git
// works in is walked again from its own top, so a HEAD planted below
// "modules" hides nothing git uses.
files::PassedOver template_places(const fs::path& dir) {
  return [dir](const fs::path& folder, std::string_view name, std::span<const std::string> names) {
    if (name == "hooks" || name == "description") {
      if (!is_git_dir_top(folder, std::ranges::find(names, "HEAD") != names.end())) return false;
      return name == "hooks" || !leads_elsewhere(dir / folder / name);
    }
    if (name != "exclude" || folder.filename() != "info") return false;
    const fs::path top = folder.parent_path();
    struct stat st{};
    if (!is_git_dir_top(top, ::lstat((dir / top / "HEAD").c_str(), &st) == 0)) return false;
    return !leads_elsewhere(dir / folder / name);
  };
}

}  // namespace

Result<std::optional<GitDirFinding>> unsafe_git_dir_files(const fs::path& dir) {
  using Found = std::optional<GitDirFinding>;
  auto found = files::first_link_below(dir, template_places(dir));
  if (!found) return fail("inspect " + found.error());
  if (!*found) return Found();
  if ((*found)->kind == files::BelowFound::Kind::TooDeep)
    return Found(GitDirFinding{GitDirFinding::Kind::TooDeep, dir});
  return Found(GitDirFinding{GitDirFinding::Kind::Link, dir / (*found)->path});
}

std::string describe_git_dir_finding(const GitDirFinding& finding,
                                     const std::function<std::string(const fs::path&)>& show) {
  if (finding.kind == GitDirFinding::Kind::TooDeep)
    return show(finding.path) + " nests folders more than " + std::to_string(files::kMaxLinkWalkDepth) + " deep";
  return show(finding.path) + " is a link";
}

}  // namespace local_harness

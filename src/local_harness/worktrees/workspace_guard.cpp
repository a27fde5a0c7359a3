#include "local_harness/worktrees/workspace_guard.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/folder_walk.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "local_harness/worktrees/git_dir_files.hpp"
#include "local_harness/worktrees/index_listing.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "local_harness/worktrees/write_scope.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRefusing = "; refusing host-owned Git";

bool one_of(std::string_view value, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// A value git reads as false for a boolean setting.
bool git_reads_false(std::optional<std::string_view> value) {
  if (!value) return false;
  const std::string v = text::ascii_lower(*value);
  return one_of(v, {"", "false", "no", "off", "0"});
}

// How a path of a finding is shown: inside the workspace's ".git" as
// ".git/…", anywhere else in full.
std::string shown_below(const fs::path& worktree, const fs::path& path) {
  const fs::path normal = path.lexically_normal();
  const fs::path dot_git = (worktree / ".git").lexically_normal();
  if (!text::path_starts_with(normal, dot_git)) return text::lossy_path(normal);
  fs::path shown = ".git";
  if (!text::path_equal(normal, dot_git)) shown /= normal.lexically_relative(dot_git);
  return text::lossy_path(shown);
}

// The refusal that names the one file to delete, when only that file stands
// in the way in the workspace's own ".git": a FIFO, socket or device (or a
// link to one) where git opens a file there, or what a configuration file
// there includes. An include that leads out of the workspace, or to what
// must not simply be deleted (a device, a folder), is to be removed from the
// configuration instead.
std::optional<std::string> own_file_refusal(const fs::path& worktree, const GitDirFinding& found) {
  const auto show = [&](const fs::path& p) { return shown_below(worktree, p); };
  const auto below = [](const fs::path& p, const fs::path& top) {
    return text::path_starts_with(p.lexically_normal(), top.lexically_normal());
  };
  const fs::path dot_git = worktree / ".git";
  const std::string start = "task workspace " + worktree.string();
  switch (found.kind) {
    case GitDirFinding::Kind::Special:
      if (!below(found.path, dot_git)) return std::nullopt;
      return start + " holds " + show(found.path) + ", " + found.what + " where Git reads" +
             std::string(waits_for(found.what)) + "; delete it, then retry";
    case GitDirFinding::Kind::Include:
    case GitDirFinding::Kind::Includes: {
      if (!below(found.config, dot_git)) return std::nullopt;
      const std::string found_text = start + ": " + describe_git_dir_finding(found, show);
      const bool deletable = found.kind == GitDirFinding::Kind::Include && below(found.path, worktree) &&
                             (found.what.ends_with("FIFO") || found.what.ends_with("socket"));
      if (deletable) return found_text + "; delete " + show(found.path) + ", then retry";
      return found_text + "; remove " + (found.kind == GitDirFinding::Kind::Include ? "that include" : "its includes") +
             " from " + show(found.config) + ", then retry";
    }
    case GitDirFinding::Kind::Costly:
      return start + ": " + describe_git_dir_finding(found, show) + "; " + costly_read_way_out(found.costly);
    default: return std::nullopt;
  }
}

// Why host git must not work in the Git directory `dot_git` of the
// workspace, looked at before any git runs there (unsafe_git_dir_files).
Result<std::optional<GitDirProblem>> unsafe_git_files_problem(const fs::path& worktree, const fs::path& dot_git) {
  auto found = unsafe_git_dir_files(dot_git, worktree);
  if (!found) return fail(found.error());
  if (!*found) return std::optional<GitDirProblem>();
  return GitDirProblem{describe_git_dir_finding(**found, [&](const fs::path& p) { return shown_below(worktree, p); }),
                       own_file_refusal(worktree, **found)};
}

// What git resolves as a folder's Git directory and common directory:
// absolute, with links resolved as git resolves them. No git_dir when git
// reads no repository there, with git's message.
struct ResolvedGitDirs {
  std::optional<fs::path> git_dir;
  fs::path common_dir;
  std::string message;
};

Result<ResolvedGitDirs> resolved_git_dirs(const fs::path& folder) {
  auto out = git(folder, {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"});
  if (!out) return fail(out.error());
  if (!out->status.success()) return ResolvedGitDirs{std::nullopt, {}, text::lossy_trimmed(out->stderr_bytes)};
  const auto lines = text::split(out->stdout_bytes, '\n');
  if (lines.size() < 2 || lines[0].empty() || lines[1].empty())
    return ResolvedGitDirs{std::nullopt, {}, "git named no Git directory"};
  return ResolvedGitDirs{fs::path(std::string(lines[0])), fs::path(std::string(lines[1])), {}};
}

// The folder a core.worktree value makes git work in, by components: git
// enters the Git directory (which it holds with its links resolved) and
// then the value. A ".." there undoes a component of the Git directory
// exactly; after the first name the value itself brings, it would undo a
// component that may be a link, and the place then cannot be told without
// following links (nullopt), nor can a value git would not take.
std::optional<fs::path> configured_worktree(const fs::path& git_dir, std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  const fs::path written{std::string(*value)};
  std::vector<std::string> place =
      written.is_absolute() ? std::vector<std::string>{"/"} : text::path_components(git_dir);
  bool named = false;
  for (const std::string& part : text::path_components(written)) {
    if (part == "/") continue;
    if (part == "..") {
      if (named) return std::nullopt;
      if (place.size() > 1) place.pop_back();
      continue;
    }
    place.push_back(part);
    named = true;
  }
  fs::path out;
  for (const std::string& part : place) out /= part;
  return out;
}

// A nested repository as the guard reads it: where git keeps its Git
// directory and where its checkout folder lies inside the workspace.
struct NestedPlace {
  fs::path git_dir;
  fs::path checkout;
};

// A setting of the repository's own scopes that the guard refuses.
struct RefusedSetting {
  enum class Kind {
    Program,    // is_refused_workspace_config names it
    Pattern,    // a diff driver's hunk-header pattern
    Algorithm,  // a diff driver's algorithm
    Tree,       // attr.tree: attributes read from a tree
    Bare,       // core.bare, read as true
  };
  Kind kind;
  std::string key;     // as git lists it
  std::string origin;  // the file that sets it, as git names it
};

// The settings through which the workspace would have host git spend CPU
// without bound on its files: a diff driver's hunk-header pattern (git runs
// it on every line before a change; the attributes only choose the driver's
// name, and git's built-in drivers' patterns are git's own), a driver's own
// diff algorithm (which newer git honours; "minimal" has no bound), and
// attr.tree, with which newer git matches every path against the
// attributes of a tree the agent may have made rather than those the look
// counts on disk.
std::optional<RefusedSetting::Kind> unbounded_setting(std::string_view key) {
  const std::string k = text::ascii_lower(key);
  const size_t first = k.find('.'), last = k.rfind('.');
  if (first == std::string::npos) return std::nullopt;
  if (first == last && std::string_view(k) == "attr.tree") return RefusedSetting::Kind::Tree;
  if (first == last || std::string_view(k).substr(0, first) != "diff") return std::nullopt;
  const std::string_view var = std::string_view(k).substr(last + 1);
  if (one_of(var, {"xfuncname", "funcname"})) return RefusedSetting::Kind::Pattern;
  if (var == "algorithm") return RefusedSetting::Kind::Algorithm;
  return std::nullopt;
}

// The first refused setting of the repository's own scopes, in the order
// git reads them, else a core.bare that git reads as true from them (git
// takes the last value it lists): git then finds no work tree, and every
// road would fail on git's own words.
Result<std::optional<RefusedSetting>> refused_setting_in(const fs::path& repository, const NestedPlace* nested) {
  using Found = std::optional<RefusedSetting>;
  auto out = git(repository, {"config", "--show-scope", "--show-origin", "--list", "-z"});
  if (!out) return fail(out.error());
  if (!out->status.success())
    return fail("git config --show-scope --show-origin --list -z failed: " + text::lossy_trimmed(out->stderr_bytes));
  // Included files carry the scope of the file that includes them.
  Found bare;
  for (const auto& [scope, origin, key, value] : listed_settings(out->stdout_bytes)) {
    const bool own = scope == "local" || scope == "worktree";
    if (text::ascii_lower(key) == "core.bare") {
      bare.reset();
      if (own && !git_reads_false(value))
        bare = RefusedSetting{RefusedSetting::Kind::Bare, "core.bare", text::utf8_lossy(origin)};
      continue;
    }
    if (!own) continue;
    if (auto kind = unbounded_setting(key))
      return Found(RefusedSetting{*kind, text::utf8_lossy(key), text::utf8_lossy(origin)});
    if (!is_refused_workspace_config(key, value)) continue;
    // git itself writes a submodule's core.worktree, naming its checkout.
    if (nested && text::ascii_lower(key) == "core.worktree") {
      const auto names = configured_worktree(nested->git_dir, value);
      if (names && text::path_equal(*names, nested->checkout)) continue;
    }
    return Found(RefusedSetting{RefusedSetting::Kind::Program, text::utf8_lossy(key), text::utf8_lossy(origin)});
  }
  return bare;
}

// The file of a refused setting as the refusal names it: below the
// workspace relative to it (".git/config", "lib/.git/config"), anywhere else
// in full. git names a repository's own files relative to the repository's
// top folder.
std::string shown_origin(const fs::path& top, const fs::path& repository_top, std::string_view origin) {
  const auto file = listed_file(origin, repository_top);
  if (!file) return text::utf8_lossy(origin);
  const fs::path path = file->lexically_normal();
  if (!text::path_starts_with(path, top)) return text::lossy_path(path);
  return text::lossy_path(path.lexically_relative(top));
}

// The refusal of a setting; `start` names the configuration that holds it.
std::string setting_refusal(const RefusedSetting& refused, const std::string& start, bool nested,
                            const std::string& file) {
  switch (refused.kind) {
    case RefusedSetting::Kind::Program: break;
    case RefusedSetting::Kind::Pattern:
    case RefusedSetting::Kind::Algorithm:
      return start + " sets " + refused.key + ", " +
             (refused.kind == RefusedSetting::Kind::Pattern ? "a pattern" : "a diff algorithm") +
             " host Git would run on the workspace's files; remove it from " + file + ", then retry";
    case RefusedSetting::Kind::Tree:
      return start +
             " sets attr.tree, with which host Git would take attributes from a tree rather than from the "
             "work tree; remove it from " +
             file + ", then retry";
    case RefusedSetting::Kind::Bare:
      return start + " sets core.bare, so Git finds no work tree in " + (nested ? "it" : "the workspace") +
             "; set it to false in " + file + ", then retry";
  }
  return start + " sets " + refused.key + kRefusing;
}

// The paths of the index's gitlinks whose folder holds a ".git" (followed
// through links, as git follows them): the repositories git starts itself
// in to see whether they changed.
// `listing`: the repository's index listing, when the caller has one.
Result<std::vector<std::string>> populated_gitlinks(const fs::path& repository, IndexListing* listing) {
  std::optional<IndexListing> own;
  if (!listing) listing = &own.emplace(repository);
  TRY_STATUS(listing->load());
  std::vector<std::string> found;
  for (std::string_view gitlink : listing->gitlinks()) {
    const std::string path = text::utf8_lossy(gitlink);
    if (!normalize_repo_relative_path(path))
      return fail("worktree index tracks a nested repository at an unsafe path " + path + kRefusing);
    std::error_code ec;
    if (fs::exists(repository / path / ".git", ec)) found.push_back(path);
  }
  return found;
}

// The refusal of a nested repository whose Git directory holds what host
// git must not work with (unsafe_git_dir_files).
std::string nested_refusal(const std::string& shown, const GitDirFinding& found) {
  const std::string start = "worktree nested repository " + shown;
  switch (found.kind) {
    case GitDirFinding::Kind::Link:
      return start + " keeps a link in its Git directory at " + text::lossy_path(found.path) + kRefusing;
    case GitDirFinding::Kind::TooDeep:
      return start + " keeps folders nested more than " + std::to_string(files::kMaxLinkWalkDepth) +
             " deep in its Git directory at " + text::lossy_path(found.path) + kRefusing;
    case GitDirFinding::Kind::Costly:
      return start + ": " + text::lossy_path(found.path.lexically_normal()) + " " + describe_costly_read(found.costly) +
             "; " + costly_read_way_out(found.costly);
    default:
      return start + " keeps its Git directory where host Git cannot read it safely (" +
             describe_git_dir_finding(found, [](const fs::path& p) { return text::lossy_path(p.lexically_normal()); }) +
             ")" + kRefusing;
  }
}

Status refuse_unsafe_git_dir(const fs::path& dir, const fs::path& top, const std::string& shown) {
  auto found = unsafe_git_dir_files(dir, top);
  if (!found) return fail(found.error());
  if (*found) return fail(nested_refusal(shown, **found));
  return {};
}

// Before git runs in a nested repository: the Git directory its ".git"
// names (a folder, or a "gitdir:" file; links followed, which opens
// nothing) is looked at as the workspace's own is, and answered (none where
// it names none: git finds none there either).
Result<std::optional<fs::path>> refuse_unsafe_nested_files(const fs::path& folder, const fs::path& top,
                                                           const std::string& shown) {
  using Looked = std::optional<fs::path>;
  const fs::path dot_git = folder / ".git";
  struct stat st{};
  if (::stat(dot_git.c_str(), &st) != 0) return Looked();
  std::optional<fs::path> dir;
  if (S_ISDIR(st.st_mode)) {
    dir = files::canonical_or_none(dot_git);
  } else if (S_ISREG(st.st_mode)) {
    auto gitfile = files::read_regular(dot_git, PATH_MAX + 16, files::Links::Follow);
    if (!gitfile) return fail("inspect " + text::lossy_path(dot_git) + ": " + gitfile.error());
    std::string_view named = *gitfile;
    if (!named.starts_with("gitdir: ")) return Looked();
    named = git_pointer_path(named.substr(8));
    const fs::path written{std::string(named)};
    dir = files::canonical_or_none(written.is_absolute() ? written : folder / written);
  } else {
    return fail(
        nested_refusal(shown, GitDirFinding{GitDirFinding::Kind::Special, dot_git, {}, kind_of_mode(st.st_mode)}));
  }
  if (dir) TRY_STATUS(refuse_unsafe_git_dir(*dir, top, shown));
  return dir;
}

// A nested repository's Git directories, as git resolved them, are looked
// at again (see foreign_git_directory). Those inside the workspace's own
// ".git" (a submodule's) are walked from their own top: there a folder that
// only a planted HEAD made look like a Git directory's hooks folder is
// walked. The one `looked` at before git ran is not walked again: every
// road holds the workspace while it guards it, so it has not changed.
Status refuse_links_in_git_dirs(const ResolvedGitDirs& dirs, const std::optional<fs::path>& looked, const fs::path& top,
                                const std::string& shown) {
  if (!looked || !text::path_equal(*looked, *dirs.git_dir))
    TRY_STATUS(refuse_unsafe_git_dir(*dirs.git_dir, top, shown));
  if (!text::path_equal(dirs.common_dir, *dirs.git_dir)) TRY_STATUS(refuse_unsafe_git_dir(dirs.common_dir, top, shown));
  return {};
}

// `top` is the workspace with its links resolved; `shown` the nested
// repository's path below it ("" for the workspace itself).
// `listing`: the repository's index listing, when the caller has one.
Status guard_repository(const fs::path& repository, const fs::path& top, const std::string& shown, int depth,
                        IndexListing* listing) {
  std::optional<NestedPlace> nested;
  if (!shown.empty()) {
    auto looked = refuse_unsafe_nested_files(top / shown, top, shown);
    if (!looked) return fail(looked.error());
    auto dirs = resolved_git_dirs(repository);
    if (!dirs) return fail(dirs.error());
    if (!dirs->git_dir) return fail("git rev-parse in nested repository " + shown + " failed: " + dirs->message);
    if (!text::path_starts_with(*dirs->git_dir, top) || !text::path_starts_with(dirs->common_dir, top))
      return fail("worktree nested repository " + shown + " keeps its Git directory outside the workspace" + kRefusing);
    TRY_STATUS(refuse_links_in_git_dirs(*dirs, *looked, top, shown));
    nested = NestedPlace{*dirs->git_dir, top / shown};
  }
  auto refused = refused_setting_in(repository, nested ? &*nested : nullptr);
  if (!refused) return fail(refused.error());
  if (*refused) {
    const std::string start =
        shown.empty() ? "worktree Git configuration" : "worktree Git configuration of nested repository " + shown;
    const fs::path repository_top = shown.empty() ? top : top / shown;
    return fail(
        setting_refusal(**refused, start, !shown.empty(), shown_origin(top, repository_top, (*refused)->origin)));
  }
  auto nested_paths = populated_gitlinks(repository, listing);
  if (!nested_paths) return fail(nested_paths.error());
  for (const std::string& path : *nested_paths) {
    if (depth >= kMaxNestedRepositoryDepth)
      return fail("worktree nests Git repositories more than " + std::to_string(kMaxNestedRepositoryDepth) + " deep" +
                  kRefusing);
    TRY_STATUS(guard_repository(repository / path, top, shown.empty() ? path : shown + "/" + path, depth + 1, nullptr));
  }
  return {};
}

}  // namespace

bool is_refused_workspace_config_key(std::string_view key) {
  const std::string k = text::ascii_lower(key);
  const size_t first = k.find('.'), last = k.rfind('.');
  if (first == std::string::npos) return false;
  const std::string_view section = std::string_view(k).substr(0, first);
  const std::string_view var = std::string_view(k).substr(last + 1);
  const bool has_sub = first != last;
  if (section.starts_with("include")) return true;
  if (one_of(section, {"filter", "credential", "gpg", "http", "url", "protocol", "pager"})) return true;
  if (section == "diff") return has_sub ? one_of(var, {"textconv", "command"}) : var == "external";
  if (section == "merge") return has_sub && var == "driver";
  // The large-file filter's programs (its extensions, run on every clean
  // and smudge, and its transfer agents), its servers and its store.
  if (section == "lfs") {
    const std::string_view sub = has_sub ? std::string_view(k).substr(first + 1, last - first - 1) : "";
    return sub.starts_with("extension.") || sub.starts_with("customtransfer.") ||
           one_of(var, {"url", "pushurl", "storage", "standalonetransferagent"});
  }
  if (has_sub)
    return section == "remote" &&
           one_of(var, {"pushurl", "receivepack", "uploadpack", "proxy", "vcs", "lfsurl", "lfspushurl"});
  if (section == "core")
    return one_of(var, {"sshcommand", "gitproxy", "askpass", "pager", "editor", "alternaterefscommand", "worktree"});
  if (section == "sequence") return var == "editor";
  if (one_of(section, {"commit", "tag", "push"}) && var == "gpgsign") return true;
  if (section == "push") return var == "recursesubmodules";
  if (section == "submodule") return var == "recurse";
  return false;
}

bool is_refused_workspace_config(std::string_view key, std::optional<std::string_view> value) {
  if (!is_refused_workspace_config_key(key)) return false;
  const std::string k = text::ascii_lower(key);
  const bool switch_key =
      one_of(k, {"commit.gpgsign", "tag.gpgsign", "push.gpgsign", "push.recursesubmodules", "submodule.recurse"});
  return !(switch_key && git_reads_false(value));
}

Result<std::optional<GitDirProblem>> git_directory_problem(const fs::path& worktree) {
  using Why = std::optional<GitDirProblem>;
  const auto foreign = [](std::string why) { return Why(GitDirProblem{std::move(why), std::nullopt}); };
  struct stat st{};
  if (::lstat(worktree.c_str(), &st) != 0)
    return fail("inspect task workspace " + worktree.string() + ": " + core::last_os_error());
  if (!S_ISDIR(st.st_mode)) return foreign("the workspace is not a directory");
  const fs::path dot_git = worktree / ".git";
  if (::lstat(dot_git.c_str(), &st) != 0) {
    if (errno == ENOENT) return foreign(".git is missing");
    return fail("inspect " + dot_git.string() + ": " + core::last_os_error());
  }
  if (S_ISLNK(st.st_mode)) return foreign(".git is a link");
  if (!S_ISDIR(st.st_mode)) return foreign(".git is not a directory");
  // A link anywhere inside would let git write refs or objects through it
  // into whatever it names (git renames a ref's lock file into the folder
  // that holds the ref), and a FIFO where git opens a file would hold git.
  // Looked at before git's first start here.
  auto unsafe = unsafe_git_files_problem(worktree, dot_git);
  if (!unsafe || *unsafe) return unsafe;
  auto dirs = resolved_git_dirs(worktree);
  if (!dirs) return fail(dirs.error());
  if (!dirs->git_dir) return foreign("Git reads no repository in it: " + dirs->message);
  std::error_code ec;
  const fs::path own = fs::canonical(dot_git, ec);
  if (ec) return fail("inspect " + dot_git.string() + ": " + core::os_error(ec.value()));
  for (const fs::path& resolved : {*dirs->git_dir, dirs->common_dir})
    if (!text::path_equal(resolved, own)) return foreign("Git resolves it to " + text::lossy_path(resolved));
  return Why();
}

Result<std::optional<std::string>> foreign_git_directory(const fs::path& worktree) {
  auto problem = git_directory_problem(worktree);
  if (!problem) return fail(problem.error());
  if (!*problem) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*problem)->why));
}

std::string git_directory_refusal(const fs::path& worktree, const GitDirProblem& problem) {
  return problem.own_file ? *problem.own_file : foreign_git_refusal(worktree, problem.why);
}

Status require_safe_git_files(const fs::path& worktree) {
  struct stat st{};
  const fs::path dot_git = worktree / ".git";
  if (::lstat(worktree.c_str(), &st) != 0 || ::lstat(dot_git.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail("inspect " + dot_git.string() + ": " + core::last_os_error());
  }
  if (S_ISLNK(st.st_mode)) return fail(foreign_git_refusal(worktree, ".git is a link"));
  if (!S_ISDIR(st.st_mode)) return fail(foreign_git_refusal(worktree, ".git is not a directory"));
  auto unsafe = unsafe_git_files_problem(worktree, dot_git);
  if (!unsafe) return fail(unsafe.error());
  if (*unsafe) return fail(git_directory_refusal(worktree, **unsafe));
  return {};
}

std::string foreign_git_refusal(const fs::path& worktree, std::string_view why) {
  return "task workspace " + worktree.string() + " has no Git directory of its own (" + std::string(why) + ")" +
         kRefusing;
}

Status require_own_git_directory(const fs::path& worktree) {
  auto problem = git_directory_problem(worktree);
  if (!problem) return fail(problem.error());
  if (*problem) return fail(git_directory_refusal(worktree, **problem));
  return {};
}

Status guard_workspace_git(const fs::path& worktree, IndexListing* index) {
  TRY_STATUS(require_own_git_directory(worktree));
  return guard_own_workspace_git(worktree, index);
}

Status guard_kept_module_git_dir(const fs::path& worktree, const fs::path& dir, const std::string& shown) {
  return refuse_unsafe_git_dir(dir, worktree, shown);
}

Status guard_own_workspace_git(const fs::path& worktree, IndexListing* index) {
  std::error_code ec;
  const fs::path top = fs::canonical(worktree, ec);
  if (ec) return fail("inspect task workspace " + worktree.string() + ": " + core::os_error(ec.value()));
  return guard_repository(worktree, top, "", 0, index);
}

}  // namespace local_harness

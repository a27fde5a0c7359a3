#include "local_harness/worktrees/git_dir_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/folder_walk.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "local_harness/worktrees/trusted_git.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

// git stops following includes this deep, before it opens the next one.
constexpr int kMaxIncludeDepth = 10;
// The most of a configuration file looked through for an include.
constexpr size_t kConfigScanBytes = size_t{16} << 20;

// Where a link leads, when that is neither a regular file nor nothing (a
// link that leads nowhere, which git passes over like a missing file):
// "a FIFO", "a folder", ... Nothing is opened.
std::optional<std::string> leads_elsewhere(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  return kind_of_mode(st.st_mode);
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

// The walk of one Git directory (see unsafe_git_dir_files).
Result<std::optional<GitDirFinding>> unsafe_in_walk(const fs::path& dir) {
  using Found = std::optional<GitDirFinding>;
  auto found = files::first_link_below(dir, template_places(dir), files::Specials::Report);
  if (!found) return fail("inspect " + found.error());
  if (!*found) return Found();
  const fs::path at = dir / (*found)->path;
  switch ((*found)->kind) {
    case files::BelowFound::Kind::TooDeep: return Found(GitDirFinding{GitDirFinding::Kind::TooDeep, dir, {}, {}});
    case files::BelowFound::Kind::Link:
      if (auto where = leads_elsewhere(at); where && *where != "a folder")
        return Found(GitDirFinding{GitDirFinding::Kind::Special, at, {}, "a link to " + *where});
      return Found(GitDirFinding{GitDirFinding::Kind::Link, at, {}, {}});
    case files::BelowFound::Kind::Special:
      return Found(GitDirFinding{GitDirFinding::Kind::Special, at, {}, kind_at(at)});
  }
  return Found();
}

// The include paths of the configuration file open as `fd`, as git parses
// it: the trusted git reads the descriptor itself, with no include followed.
// Nothing when the file names no include, or git cannot parse it (then git
// stops at it, opening nothing further).
Result<std::vector<std::string>> include_values(int fd, const fs::path& workspace) {
  auto text = files::read_to_end(fd, kConfigScanBytes);
  if (!text) return fail(text.error());
  // A section's name has no escapes: an include is written "include".
  if (text->size() <= kConfigScanBytes && text::ascii_lower(*text).find("include") == std::string::npos)
    return std::vector<std::string>();
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(core::last_os_error());
  auto out = git_reading(workspace, fd, {"config", "--no-includes", "--file", "-", "--list", "-z"});
  if (!out) return fail(out.error());
  std::vector<std::string> values;
  if (!out->status.success()) return values;
  // Entries come as "key LF value NUL" ("key NUL" for a key without one).
  for (std::string_view entry : text::split(out->stdout_bytes, '\0')) {
    const size_t lf = entry.find('\n');
    if (lf == std::string_view::npos) continue;
    const std::string key = text::ascii_lower(entry.substr(0, lf));
    if (key.starts_with("include") && key.ends_with(".path")) values.emplace_back(entry.substr(lf + 1));
  }
  return values;
}

// The files a configuration file includes, and theirs, must be regular
// files (or missing).
Result<std::optional<GitDirFinding>> unsafe_includes(const fs::path& config, const fs::path& workspace) {
  using Found = std::optional<GitDirFinding>;
  struct Pending {
    fs::path file;
    int depth;
  };
  std::vector<Pending> pending = {{config, 0}};
  size_t included = 0;
  while (!pending.empty()) {
    const Pending at = std::move(pending.back());
    pending.pop_back();
    // Looked at before it is opened: a device is never opened at all.
    struct stat st{};
    if (::stat(at.file.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return fail("inspect " + at.file.string() + ": " + core::last_os_error());
    }
    if (!S_ISREG(st.st_mode))
      return Found(GitDirFinding{GitDirFinding::Kind::Include, at.file, config, kind_of_mode(st.st_mode)});
    auto fd = files::open_regular_if_exists(at.file, at.depth == 0 ? files::Links::NoFollow : files::Links::Follow);
    if (!fd) {
      if (fd.error() != "not a regular file") return fail("inspect " + at.file.string() + ": " + fd.error());
      return Found(GitDirFinding{GitDirFinding::Kind::Include, at.file, config, "not a regular file"});
    }
    if (!*fd) continue;
    // git parses each file whole at every start.
    auto costly = costly_config_file((*fd)->get());
    if (!costly) return fail("inspect " + at.file.string() + ": " + costly.error());
    if (*costly) return Found(GitDirFinding{GitDirFinding::Kind::Costly, at.file, config, {}, **costly});
    auto values = include_values((*fd)->get(), workspace);
    if (!values) return fail(values.error());
    if (at.depth == kMaxIncludeDepth) continue;
    for (const std::string& value : *values) {
      auto target = include_target(value, at.file.parent_path());
      if (!target) continue;
      if (++included > kMaxIncludedConfigFiles)
        return Found(GitDirFinding{GitDirFinding::Kind::Includes, {}, config, {}});
      pending.push_back({*target, at.depth + 1});
    }
  }
  return Found();
}

// The pattern files git reads in a Git directory for every path it walks
// (not info/sparse-checkout: host git keeps sparse checkout off).
// "info/exclude" may be a link a clone template left (the walk let it pass
// only when it leads to a regular file or nothing).
Result<std::optional<GitDirFinding>> costly_info_files(const fs::path& dir) {
  using Found = std::optional<GitDirFinding>;
  for (const char* name : {"exclude", "attributes"}) {
    // The walk has refused anything there git would wait on.
    auto read = read_info_patterns(dir, name);
    if (!read) return fail(read.error());
    if (*read && (*read)->costly)
      return Found(GitDirFinding{GitDirFinding::Kind::Costly, dir / "info" / name, {}, {}, *(*read)->costly});
  }
  return Found();
}

// The configuration files git reads in a Git directory, and its pattern
// files.
Result<std::optional<GitDirFinding>> unsafe_configs(const fs::path& dir, const fs::path& workspace) {
  for (const char* name : {"config", "config.worktree"}) {
    auto found = unsafe_includes(dir / name, workspace);
    if (!found || *found) return found;
  }
  return costly_info_files(dir);
}

}  // namespace

Result<std::optional<PatternFileRead>> read_info_patterns(const fs::path& dir, std::string_view name) {
  using Read = std::optional<PatternFileRead>;
  const fs::path file = dir / "info" / name;
  auto fd = files::open_regular_if_exists(file, files::Links::Follow);
  if (!fd && fd.error() == "not a regular file") return Read();
  if (!fd) return fail("inspect " + file.string() + ": " + fd.error());
  if (!*fd) return Read();
  auto read = read_pattern_file((*fd)->get(), pattern_file_kind(name));
  if (!read) return fail("inspect " + file.string() + ": " + read.error());
  return Read(std::move(*read));
}

std::string kind_of_mode(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a folder";
  return "neither a regular file nor a folder";
}

std::string kind_at(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? kind_of_mode(st.st_mode) : "not a regular file";
}

std::optional<fs::path> include_target(std::string_view value, const fs::path& from) {
  if (value.empty() || value.starts_with("%(prefix)/")) return std::nullopt;
  if (value.front() == '~') {
    const size_t slash = value.find('/');
    const std::string_view user = value.substr(1, slash == std::string_view::npos ? value.npos : slash - 1);
    const std::string_view rest = slash == std::string_view::npos ? std::string_view() : value.substr(slash + 1);
    fs::path home;
    if (user.empty()) {
      const char* env = std::getenv("HOME");
      if (!env) return std::nullopt;
      home = env;
    } else {
      auto named = core::account_home(user);
      if (!named) return std::nullopt;
      home = *named;
    }
    return rest.empty() ? home : home / std::string(rest);
  }
  const fs::path path{std::string(value)};
  return path.is_absolute() ? path : from / path;
}

std::string_view waits_for(std::string_view what) {
  return what.ends_with("FIFO") ? ", on which host Git would wait" : "";
}

std::string_view git_pointer_path(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::optional<fs::path> pointed_folder(const fs::path& file, const fs::path& from, std::string_view prefix,
                                       files::Links links) {
  auto written = files::read_regular(file, PATH_MAX, links);
  if (!written) return std::nullopt;
  std::string_view named = git_pointer_path(*written);
  if (!named.starts_with(prefix)) return std::nullopt;
  named.remove_prefix(prefix.size());
  if (named.empty()) return std::nullopt;
  const fs::path folder{std::string(named)};
  return folder.is_relative() ? from / folder : folder;
}

Result<std::optional<GitDirFinding>> unsafe_git_dir_files(const fs::path& dir, const fs::path& workspace) {
  auto found = unsafe_in_walk(dir);
  if (!found || *found) return found;
  found = unsafe_configs(dir, workspace);
  if (!found || *found) return found;
  // The walk found "commondir" a regular file, if it is there at all.
  auto common = files::read_regular_if_exists(dir / "commondir", PATH_MAX);
  if (!common) return fail("inspect " + (dir / "commondir").string() + ": " + common.error());
  if (!*common) return found;
  std::string_view named = git_pointer_path(**common);
  if (named.empty()) return found;
  fs::path common_dir{std::string(named)};
  if (common_dir.is_relative()) common_dir = dir / common_dir;
  struct stat st{};
  if (::stat(common_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return found;  // git reads nothing there
  found = unsafe_in_walk(common_dir);
  if (!found || *found) return found;
  return unsafe_configs(common_dir, workspace);
}

std::string describe_git_dir_finding(const GitDirFinding& finding,
                                     const std::function<std::string(const fs::path&)>& show) {
  const std::string waits(waits_for(finding.what));
  switch (finding.kind) {
    case GitDirFinding::Kind::Link: return show(finding.path) + " is a link";
    case GitDirFinding::Kind::TooDeep:
      return show(finding.path) + " nests folders more than " + std::to_string(files::kMaxLinkWalkDepth) + " deep";
    case GitDirFinding::Kind::Special: return show(finding.path) + " is " + finding.what + waits;
    case GitDirFinding::Kind::Include:
      return show(finding.config) + " includes " + show(finding.path) + ", " + finding.what + waits;
    case GitDirFinding::Kind::Includes:
      return show(finding.config) + " includes more than " + std::to_string(kMaxIncludedConfigFiles) + " files";
    case GitDirFinding::Kind::Costly: return show(finding.path) + " " + describe_costly_read(finding.costly);
  }
  return {};
}

bool is_git_dir(const fs::path& dir) {
  struct stat st {};
  return ::lstat((dir / "HEAD").c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::lstat((dir / "objects").c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::lstat((dir / "refs").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace local_harness

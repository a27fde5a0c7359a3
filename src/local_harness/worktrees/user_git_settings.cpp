#include "local_harness/worktrees/user_git_settings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <climits>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/guarded.hpp"
#include "core/text.hpp"
#include "local_harness/isolation/isolation_paths.hpp"
#include "local_harness/runtime/private_files.hpp"
#include "local_harness/worktrees/git_dir_files.hpp"
#include "local_harness/worktrees/safe_environment.hpp"
#include "local_harness/worktrees/trusted_git.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

struct PinnedSetting {
  std::string_view key;     // as written on the command line
  std::string_view listed;  // as git lists it
  // The value where the user sets none: the user's own value of the setting
  // git falls back to (`fallback`, as listed), else git's own default file
  // below $XDG_CONFIG_HOME/git (`xdg_file`), else `fixed` (git's default, or
  // /dev/null, which git reads as empty, for a file it opens only when one
  // is named).
  std::string_view xdg_file;
  std::string_view fixed;
  std::string_view fallback = {};
};

constexpr std::array<PinnedSetting, 11> kPinned = {{
    {"core.excludesFile", "core.excludesfile", "ignore", ""},
    {"core.attributesFile", "core.attributesfile", "attributes", ""},
    {"diff.orderFile", "diff.orderfile", "", "/dev/null"},
    {"mailmap.file", "mailmap.file", "", "/dev/null"},
    {"core.filesRefLockTimeout", "core.filesreflocktimeout", "", "100"},
    {"core.packedRefsTimeout", "core.packedrefstimeout", "", "1000"},
    // How much work git puts into a diff (rename detection compares every
    // candidate pair: 0 lifts the limit) and into the packs that a bundle
    // and a push write (each object is tried against `window` others).
    {"diff.renameLimit", "diff.renamelimit", "", "1000"},
    {"status.renameLimit", "status.renamelimit", "", "1000", "diff.renamelimit"},
    {"diff.algorithm", "diff.algorithm", "", "default"},
    {"pack.window", "pack.window", "", "10"},
    {"pack.depth", "pack.depth", "", "50"},
}};

// What a change of the user's configuration changes: a file's identity, size
// and times (links followed), or that there is none. A folder counts by its
// identity alone: its times change whenever git writes a file in it.
struct Stamp {
  std::string path;
  bool whole = true;
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

Stamp stamp_of(const std::string& path, bool whole = true) {
  Stamp s{path, whole};
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return s;
  s.present = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  if (!whole) return s;
  s.size = st.st_size;
  s.mtime_s = st.st_mtim.tv_sec;
  s.mtime_ns = st.st_mtim.tv_nsec;
  s.ctime_s = st.st_ctim.tv_sec;
  s.ctime_ns = st.st_ctim.tv_nsec;
  return s;
}

// The variables that rule where git finds the user's configuration and what
// the environment adds to it.
struct ConfigEnvironment {
  std::string text;  // "KEY=value\0" each, as the environment holds them
  std::optional<std::string> home, xdg_config_home, global, system;
  bool no_system = false;
};

ConfigEnvironment config_environment() {
  ConfigEnvironment env;
  for (auto& [key, value] : proc::current_env()) {
    if (key == "HOME")
      env.home = value;
    else if (key == "XDG_CONFIG_HOME")
      env.xdg_config_home = value;
    else if (key == "GIT_CONFIG_GLOBAL")
      env.global = value;
    else if (key == "GIT_CONFIG_SYSTEM")
      env.system = value;
    else if (key == "GIT_CONFIG_NOSYSTEM")
      env.no_system = !value.empty() && value != "0" && value != "false";
    else if (!key.starts_with("GIT_CONFIG"))
      continue;
    env.text.append(key).append("=").append(value).push_back('\0');
  }
  return env;
}

// A file below the user's git configuration folder, as git finds it; none
// without HOME or XDG_CONFIG_HOME.
std::optional<std::string> xdg_config_file(const ConfigEnvironment& env, std::string_view name) {
  if (env.xdg_config_home && !env.xdg_config_home->empty()) return *env.xdg_config_home + "/git/" + std::string(name);
  if (env.home) return *env.home + "/.config/git/" + std::string(name);
  return std::nullopt;
}

// The usual places of the system and global files, present or not: a file
// made there later is seen.
std::vector<std::string> usual_config_files(const ConfigEnvironment& env, const fs::path& program) {
  std::vector<std::string> out;
  if (!env.no_system) {
    if (env.system) {
      out.push_back(*env.system);
    } else {
      out.emplace_back("/etc/gitconfig");
      out.push_back((program.parent_path().parent_path() / "etc/gitconfig").string());
    }
  }
  if (env.global) {
    out.push_back(*env.global);
  } else {
    if (auto xdg = xdg_config_file(env, "config")) out.push_back(*xdg);
    if (env.home) out.push_back(*env.home + "/.gitconfig");
  }
  return out;
}

// The limit of one read of the user's configuration, when a test has set
// one (0: none set).
std::atomic<uint64_t> config_limit_for_tests{0};

// The user's configuration as the trusted git reads it: entries "scope NUL
// origin NUL key LF value NUL" ("key NUL" for a key written without a
// value).
using SettingValues = std::map<std::string, std::optional<std::string>, std::less<>>;
struct UserValues {
  SettingValues values;  // of the user's scopes, by listed key, the last one
  // With the repository's own scopes too (read with `own_scopes`): the
  // values git applies at the repository's top, and nowhere else (git reads
  // a submodule's own configuration there).
  SettingValues with_own;
  // Every file an entry came from, and every file an include names (one
  // made later is seen).
  std::vector<std::string> files;
  // A file of the user's includes another on a condition (includeIf): which
  // values hold depends on the repository.
  bool conditional = false;
};

// Read outside any repository, or, given `repository` (the top of its work
// tree, or a bare repository's folder), in it: there git evaluates the
// conditional includes as it does for the repository's own commands. The
// values of the user's scopes count, and with `own_scopes` those of the
// repository's own configuration (local, worktree, and what they include)
// too, as git applies them there (`with_own`). A git that cannot read them,
// or not within the limit, is the error.
Result<UserValues> read_user_config(const fs::path& program, const fs::path& trusted_for,
                                    const std::optional<fs::path>& repository, bool own_scopes = false) {
  std::vector<std::string> args = {"config", "--show-scope", "--show-origin", "--list", "-z"};
  if (!repository) args.insert(args.begin(), "--git-dir=/dev/null");
  proc::Command cmd(program.string(), args);
  cmd.env = proc::current_env();
  // Read in the repository itself, never in one the program's environment
  // names; and `git config` would read GIT_CONFIG's one file alone.
  drop_git_redirects(cmd.env);
  cmd.set_env("PATH", repository_child_path({program.parent_path()}, trusted_for));
  cmd.cwd = repository.value_or("/");
  const uint64_t set = config_limit_for_tests.load();
  const uint64_t limit = std::min(set ? set : kUserGitConfigLimitSeconds, git_time_limit_seconds({}));
  const std::string label = "git " + text::join(args, " ");
  auto out = run_git_child(std::move(cmd), limit, "git", label);
  if (!out) return fail(out.error());
  if (!out->status.success()) return fail(label + " failed: " + text::lossy_trimmed(out->stderr_bytes));
  UserValues user;
  for (const auto& [scope, origin, key, value] : listed_settings(out->stdout_bytes)) {
    const auto file = listed_file(origin, repository.value_or("/"));
    if (file) user.files.push_back(file->string());
    if (key.starts_with("include") && key.ends_with(".path") && value && file)
      if (auto target = include_target(*value, file->parent_path())) user.files.push_back(target->string());
    const bool own = scope == "local" || scope == "worktree";
    if (scope != "system" && scope != "global" && scope != "command" && !(own && own_scopes)) continue;
    if (!own && key.starts_with("includeif.")) user.conditional = true;
    if (std::ranges::none_of(kPinned, [&](const PinnedSetting& s) { return s.listed == key; })) continue;
    const auto pinned = value ? std::optional<std::string>(*value) : std::nullopt;
    if (!own) user.values[std::string(key)] = pinned;
    user.with_own[std::string(key)] = pinned;
  }
  return user;
}

// The value of one setting among `values`: the user's, else its fallback's,
// else git's default; nullopt for a key the user wrote without "=".
std::optional<std::string> pinned_value(const ConfigEnvironment& env, const SettingValues& values,
                                        const PinnedSetting& setting) {
  for (std::string_view listed : {setting.listed, setting.fallback}) {
    if (listed.empty()) continue;
    if (auto found = values.find(listed); found != values.end()) return found->second;
  }
  // Without HOME git reads no such file; nor from an empty name.
  if (!setting.xdg_file.empty()) return xdg_config_file(env, setting.xdg_file).value_or("");
  return std::string(setting.fixed);
}

// The pins of `values`.
std::vector<std::string> pins_of(const ConfigEnvironment& env, const SettingValues& values) {
  std::vector<std::string> out;
  for (const PinnedSetting& setting : kPinned) {
    const std::optional<std::string> value = pinned_value(env, values, setting);
    out.emplace_back("-c");
    out.push_back(value ? std::string(setting.key) + "=" + *value : std::string(setting.key));
  }
  return out;
}

// A value as a configuration file writes it: in double quotes, with git's
// escapes for what a quoted value cannot hold as it is.
std::string config_file_value(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// The pinned settings of the user's values with the repository's own
// (`user.with_own`) as a configuration file, those that differ from the
// user's values alone: `excludes`, when given, stands for the excludes file.
std::string config_file_of(const ConfigEnvironment& env, const UserValues& user,
                           const std::optional<std::string>& excludes) {
  std::string out;
  for (const PinnedSetting& setting : kPinned) {
    std::optional<std::string> value = pinned_value(env, user.with_own, setting);
    if (excludes && setting.listed == "core.excludesfile") value = excludes;
    else if (value == pinned_value(env, user.values, setting)) continue;
    const size_t dot = setting.key.find('.');
    out += "[" + std::string(setting.key.substr(0, dot)) + "]\n\t" + std::string(setting.key.substr(dot + 1));
    out += value ? " = " + config_file_value(*value) + "\n" : "\n";
  }
  return out;
}

struct Reading {
  std::string environment;
  std::vector<Stamp> stamps;
  std::vector<std::string> pins;
  bool conditional = false;
  // For a task workspace made from a repository with settings of its own:
  // the file that sets the pinned settings as git applies them at that
  // repository's top, which host git includes for the workspace's top
  // repository alone (workspace_pins).
  std::optional<std::string> top_settings;
};

// The stamps of a reading: the usual places, stamped before git reads (a
// change made meanwhile is seen next time), then every other file the
// reading names.
std::vector<Stamp> stamps_of(std::vector<Stamp> usual, const UserValues& user) {
  for (const std::string& file : user.files)
    if (std::ranges::none_of(usual, [&](const Stamp& s) { return s.path == file; })) usual.push_back(stamp_of(file));
  return usual;
}

std::vector<Stamp> usual_stamps(const ConfigEnvironment& env, const fs::path& program) {
  std::vector<Stamp> stamps;
  for (const std::string& file : usual_config_files(env, program)) stamps.push_back(stamp_of(file));
  return stamps;
}

// A repository as git finds it at the top of a work tree (the folder
// ".git", or the one a "gitdir: " file there names) or as a bare
// repository's own folder: what the user's settings there depend on, and
// the common directory, whose info/exclude git reads (a linked work tree
// shares its repository's).
struct RepositoryPlace {
  std::vector<Stamp> stamps;
  fs::path common_dir;
};

// What a conditional include of the user's and the repository's own
// configuration depend on in a repository: its Git directory (its place:
// gitdir), its HEAD (onbranch) and the configuration files (hasconfig, the
// remotes' addresses), its common directory's for a linked work tree.
// Nothing for a folder that is neither: git would look further up, and
// such a place is read again each time.
std::optional<RepositoryPlace> repository_place(const fs::path& repository) {
  const fs::path dot_git = repository / ".git";
  std::vector<Stamp> stamps;
  std::optional<fs::path> git_dir;
  struct stat st{};
  if (::lstat(dot_git.c_str(), &st) == 0) {
    stamps.push_back(stamp_of(dot_git.string(), !S_ISDIR(st.st_mode)));
    git_dir = S_ISDIR(st.st_mode) ? std::optional(dot_git) : pointed_folder(dot_git, repository, "gitdir: ");
  } else if (::stat((repository / "HEAD").c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
             ::stat((repository / "objects").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    git_dir = repository;
  }
  if (!git_dir) return std::nullopt;
  stamps.push_back(stamp_of(git_dir->string(), false));
  for (const char* name : {"HEAD", "config", "config.worktree", "commondir"})
    stamps.push_back(stamp_of((*git_dir / name).string()));
  fs::path common_dir = *git_dir;
  if (auto common = pointed_folder(*git_dir / "commondir", *git_dir)) {
    stamps.push_back(stamp_of((*common / "config").string()));
    common_dir = *common;
  }
  return RepositoryPlace{std::move(stamps), std::move(common_dir)};
}

// The most of one file of ignore patterns read for them.
constexpr size_t kMaxUserPatternBytes = size_t{16} << 20;

// One file of the user's ignore patterns, read as git reads it: through a
// link, never waiting on a FIFO; nothing where there is none, as git passes
// a missing file over; without a UTF-8 byte order mark at its start, which
// git passes over at the start of each file only (joined after another,
// the mark would spoil the first pattern). Errors: "{file}: {os error}",
// "{file}: larger than {n} bytes".
Result<std::string> user_patterns(const fs::path& file) {
  if (file == "/dev/null") return std::string();
  auto text = files::read_regular_if_exists(file, kMaxUserPatternBytes, files::Links::Follow);
  if (!text) return fail(text::lossy_path(file) + ": " + text.error());
  if (!*text) return std::string();
  if ((*text)->size() > kMaxUserPatternBytes)
    return fail(text::lossy_path(file) + ": larger than " + std::to_string(kMaxUserPatternBytes) + " bytes");
  if ((*text)->starts_with("\xEF\xBB\xBF")) (*text)->erase(0, 3);
  return std::move(**text);
}

// `text` as the program's file of the repository at `place` with the
// extension given, in the private folder of host git's excludes files
// (rewritten only when it changed), stamped into `stamps`. Answers its path.
Result<std::string> written_for(const fs::path& place, std::string_view extension, const std::string& text,
                                std::vector<Stamp>& stamps) {
  auto folder = app_data_subdir(kUserGitExcludesFolder);
  if (!folder) return fail(folder.error());
  TRY_STATUS(create_isolation_dir(*folder, "create the folder of host Git's excludes files"));
  const fs::path written =
      *folder / (crypto::sha256_hex(text::path_key(place.lexically_normal())) + std::string(extension));
  auto current = files::read_regular(written, text.size() + 1);
  if (!current || *current != text) {
    auto wrote = files::write_atomic(written, text);
    if (!wrote) return fail("write " + text::lossy_path(written) + ": " + wrote.error());
  }
  stamps.push_back(stamp_of(written.string()));
  return written.string();
}

// The ignore patterns git reads in the repository at `place` besides those
// of its work tree: the excludes file the settings name (`value`, resolved
// as git resolves it there: "~", "~user", git's own prefix, a relative path
// from the repository's folder), then the repository's info/exclude, which
// git weighs above it (of two matching lines, the later one holds). Written
// together, one file a repository, into a private folder of the program's
// (rewritten only when they changed), for host git to take as its excludes
// file: a task workspace has neither the repository's info/exclude nor its
// configuration, and its agent writes its own. The two files read and the
// one written are stamped into `stamps`. Answers the written file's path.
Result<std::string> excludes_in_place(const std::string& value, const fs::path& place, const RepositoryPlace& repo,
                                      const fs::path& program, std::vector<Stamp>& stamps) {
  std::string patterns;
  if (!value.empty()) {
    std::optional<fs::path> file;
    if (value.starts_with("%(prefix)/"))
      file = program.parent_path().parent_path() / value.substr(10);
    else
      file = include_target(value, place);
    if (!file) return fail("core.excludesFile " + value + " names no file git can find");
    stamps.push_back(stamp_of(file->string()));
    auto read = user_patterns(*file);
    if (!read) return fail(read.error());
    patterns = std::move(*read);
  }
  const fs::path info_exclude = repo.common_dir / "info" / "exclude";
  stamps.push_back(stamp_of(info_exclude.string()));
  auto own = user_patterns(info_exclude);
  if (!own) return fail(own.error());
  if (!patterns.empty() && patterns.back() != '\n') patterns.push_back('\n');
  patterns += *own;
  return written_for(place, ".exclude", patterns, stamps);
}

// Repositories whose reading is kept, at most.
constexpr size_t kKeptRepositoryReadings = 64;

struct LastReading {
  std::mutex mutex;
  std::optional<Reading> reading;
  // The reads outside any repository so far, and why the last one failed:
  // a caller that waited while it ran takes that answer, a later one reads
  // again.
  std::atomic<uint64_t> reads{0};
  std::optional<std::string> failure;
  // Where a file of the user's sets a conditional include: by repository.
  std::map<std::string, Reading> by_repository;
};
LastReading& last_reading() {
  static auto* last = new LastReading;  // read by host git until the program ends
  return *last;
}

bool still_current(const Reading& r, const ConfigEnvironment& env) {
  if (r.environment != env.text) return false;
  return std::ranges::all_of(r.stamps, [](const Stamp& s) { return stamp_of(s.path, s.whole) == s; });
}

// The reading outside any repository, read again once it is stale. Held
// while git reads: callers that come meanwhile take its answer, a failure
// too, so that a slow read holds each of them once at most; a failure is
// never kept for those that come later.
Result<Reading> outside_reading(const ConfigEnvironment& env, const fs::path& repository) {
  LastReading& last = last_reading();
  const uint64_t reads_before = last.reads.load();
  std::lock_guard lock(last.mutex);
  if (last.reading && still_current(*last.reading, env)) return *last.reading;
  if (last.failure && last.reads.load() != reads_before) return fail(*last.failure);
  last.reading.reset();
  auto program = trusted_git_program(repository);
  if (!program) return fail(program.error());
  std::vector<Stamp> usual = usual_stamps(env, *program);
  const auto user = read_user_config(*program, repository, std::nullopt);
  ++last.reads;
  last.failure.reset();
  if (!user) {
    last.failure = "read the user's Git settings: " + user.error();
    return fail(*last.failure);
  }
  last.reading =
      Reading{env.text, stamps_of(std::move(usual), *user), pins_of(env, user->values), user->conditional, {}};
  // The user's files changed: what was read in each repository may no
  // longer hold.
  last.by_repository.clear();
  return *last.reading;
}

// The task workspaces by path_key, each with the repository it was made
// from. A leaf lock.
core::Guarded<std::unordered_map<std::string, fs::path>>& workspace_sources() {
  static auto* sources = new core::Guarded<std::unordered_map<std::string, fs::path>>;  // read until the end
  return *sources;
}

// A task workspace and the repository it was made from.
struct WorkspaceSource {
  fs::path workspace;
  fs::path source;
};

// The task workspace `repository` is or lies in, for the workspace and every
// folder below it; nothing for a folder of no task workspace.
std::optional<WorkspaceSource> workspace_source(const fs::path& repository) {
  std::string key = text::path_key(repository.lexically_normal());
  auto sources = workspace_sources().lock_ignoring_poison();
  if (sources->empty()) return std::nullopt;
  while (!key.empty()) {
    if (auto found = sources->find(key); found != sources->end()) return WorkspaceSource{key, found->second};
    const size_t cut = key.rfind('/');
    if (cut == std::string::npos || key == "/") break;
    key.resize(cut == 0 ? 1 : cut);
  }
  return std::nullopt;
}

// The path of `workspace`'s Git directory as a pattern of git's "gitdir:"
// condition, which git matches against the Git directory it works in with
// its links resolved (and as an absolute path besides): the workspace's
// folder resolved, "/.git", wildcards escaped. A character git would take
// for the end of the key on its command line ("=") or of a line matches as
// any one character.
std::string git_dir_condition(const fs::path& workspace) {
  const fs::path git_dir = files::canonical_or_none(workspace).value_or(workspace.lexically_normal()) / ".git";
  std::string pattern;
  for (const char c : git_dir.native()) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += '\\';
    pattern += c == '=' || c == '\n' ? '?' : c;
  }
  return pattern;
}

// A reading's pins for host git in a task workspace (`workspace`, none for
// another repository): the user's own scopes, which git applies in every
// repository there, submodules included; then the settings of the
// repository the workspace was made from at its top, included on the
// condition that git works in the workspace's own Git directory, so that
// they apply to the workspace's top repository alone, as the user's git
// applies them to the checkout's, not to its submodules.
std::vector<std::string> workspace_pins(const Reading& reading, const fs::path* workspace) {
  std::vector<std::string> pins = reading.pins;
  if (workspace && reading.top_settings) {
    pins.emplace_back("-c");
    pins.push_back("includeIf.gitdir:" + git_dir_condition(*workspace) + ".path=" + *reading.top_settings);
  }
  return pins;
}

}  // namespace

void set_user_git_config_limit_for_tests(std::optional<uint64_t> seconds) {
  config_limit_for_tests.store(seconds.value_or(0));
}

void note_workspace_settings_source(const fs::path& workspace, const fs::path& source) {
  auto sources = workspace_sources().lock_ignoring_poison();
  sources->insert_or_assign(text::path_key(workspace.lexically_normal()), source);
}

Result<std::vector<std::string>> user_setting_pins_outside_repositories(const fs::path& repository) {
  auto outside = outside_reading(config_environment(), repository);
  if (!outside) return fail(outside.error());
  return std::move(outside->pins);
}

Result<std::vector<std::string>> user_setting_pins(const fs::path& repository) {
  const ConfigEnvironment env = config_environment();
  // Where the user's settings for host git in `repository` are read: the
  // repository a task workspace was made from, for the workspace and every
  // folder below it; the repository itself otherwise.
  const auto source = workspace_source(repository);
  const fs::path place = source ? source->source : repository;
  // Stamped before git reads, so that a change made meanwhile is seen next
  // time.
  auto kept = repository_place(place);
  // What the user's git keeps out in the repository a workspace was made
  // from by that repository's own settings (its configuration and
  // info/exclude), which the workspace lacks, counts for the workspace;
  // never where that repository is the workspace or lies in it, which its
  // agent writes. Elsewhere host git keeps to the user's scopes: a
  // repository's own configuration never names a file host git opens there.
  const bool own = source && kept && !text::path_starts_with(place.lexically_normal(), source->workspace);
  // The reading in that repository holds the user's scopes as git applies
  // them there: a task workspace's roads need no reading outside any
  // repository besides.
  if (!own) {
    auto outside = outside_reading(env, repository);
    if (!outside) return fail(outside.error());
    if (!outside->conditional) return std::move(outside->pins);
  }
  LastReading& last = last_reading();
  const std::string key = (own ? "source " : "") + text::path_key(place.lexically_normal());
  {
    std::lock_guard lock(last.mutex);
    if (auto found = last.by_repository.find(key);
        found != last.by_repository.end() && still_current(found->second, env))
      return workspace_pins(found->second, own ? &source->workspace : nullptr);
  }
  // Read without the lock: a repository whose git is slow to read holds no
  // other repository's git.
  auto program = trusted_git_program(place);
  if (!program) return fail(program.error());
  std::vector<Stamp> usual = usual_stamps(env, *program);
  const std::string failed = "read the user's Git settings in " + text::lossy_path(place) + ": ";
  const auto user = read_user_config(*program, place, place, own);
  if (!user) return fail(failed + user.error());
  Reading reading{env.text, stamps_of(std::move(usual), *user), pins_of(env, user->values), true, std::nullopt};
  if (own) {
    // At the top of the repository git applies its own settings too, and
    // its info/exclude; in a submodule, which git judges by the submodule's
    // own, only the user's scopes.
    std::optional<std::string> excludes;
    static_assert(kPinned.front().listed == "core.excludesfile");
    const auto value = pinned_value(env, user->with_own, kPinned.front());
    // A key without a value is passed on as it is: git refuses it there.
    if (value) {
      auto file = excludes_in_place(*value, place, *kept, *program, reading.stamps);
      if (!file) return fail(failed + file.error());
      excludes = std::move(*file);
    }
    auto top = written_for(place, ".config", config_file_of(env, *user, excludes), reading.stamps);
    if (!top) return fail(failed + top.error());
    reading.top_settings = std::move(*top);
  }
  if (kept) {
    std::ranges::move(kept->stamps, std::back_inserter(reading.stamps));
    std::lock_guard lock(last.mutex);
    if (last.by_repository.size() >= kKeptRepositoryReadings) last.by_repository.clear();
    last.by_repository[key] = reading;
  }
  return workspace_pins(reading, own ? &source->workspace : nullptr);
}

namespace {

// A value quoted for git's shell-like lists: in single quotes, each quote
// and exclamation mark closed out and escaped, as git writes them.
std::string git_single_quoted(std::string_view value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'' || c == '!') {
      out += "'\\";
      out += c;
      out += '\'';
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

void pin_git_config_in_env(proc::Command& cmd, const std::vector<std::string>& config_args) {
  std::string parameters = proc::env_value(cmd.env, "GIT_CONFIG_PARAMETERS").value_or("");
  size_t count = 0;
  if (auto given = proc::env_value(cmd.env, "GIT_CONFIG_COUNT")) {
    const auto [end, ec] = std::from_chars(given->data(), given->data() + given->size(), count);
    if (ec != std::errc() || end != given->data() + given->size()) count = 0;
  }
  for (size_t i = 0; i < config_args.size(); ++i) {
    // git's own switch for it, which reaches the gits it starts the same way.
    if (config_args[i] == "--no-replace-objects") cmd.set_env("GIT_NO_REPLACE_OBJECTS", "1");
    if (config_args[i] != "-c" || i + 1 == config_args.size()) continue;
    const std::string& pair = config_args[++i];
    const size_t eq = pair.find('=');
    cmd.set_env("GIT_CONFIG_KEY_" + std::to_string(count), pair.substr(0, eq));
    cmd.set_env("GIT_CONFIG_VALUE_" + std::to_string(count), eq == std::string::npos ? "" : pair.substr(eq + 1));
    ++count;
    if (!parameters.empty()) parameters += ' ';
    parameters += git_single_quoted(pair);
  }
  cmd.set_env("GIT_CONFIG_COUNT", std::to_string(count));
  cmd.set_env("GIT_CONFIG_PARAMETERS", parameters);
}

}  // namespace local_harness

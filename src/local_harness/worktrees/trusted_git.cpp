#include "local_harness/worktrees/trusted_git.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <iterator>

#include "core/crypto.hpp"
#include "core/exit_kill.hpp"
#include "core/files.hpp"
#include "core/os.hpp"
#include "core/process.hpp"
#include "core/process_cpu.hpp"
#include "core/text.hpp"
#include "core/tree_reaper.hpp"
#include "local_harness/worktrees/safe_environment.hpp"
#include "local_harness/worktrees/search_dirs.hpp"
#include "local_harness/worktrees/user_git_settings.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<uint64_t> time_limit_override{0};
std::atomic<uint64_t> road_limit_override{0};
// The CPU time host git has used on this thread (its own and its
// descendants', user and system), network commands aside: a road counts
// only this, never the program's own work between its gits (a deletion on
// a busy disk, a walk of the work tree), nor the time the user's other
// programs keep the CPU from git.
thread_local Clock::duration git_time_spent{0};
// The road this thread runs, when one is set: the git time it may take, and
// what git_time_spent was when it began.
thread_local std::optional<HostGitDeadline::Budget> road;

uint64_t road_limit_seconds() {
  const uint64_t o = road_limit_override.load();
  return o ? o : kHostGitRoadLimitSeconds;
}

Clock::duration left_of(const HostGitDeadline::Budget& budget) {
  return budget.limit - (git_time_spent - budget.spent_before);
}

std::string road_timeout(std::string_view label) {
  return std::string(label) + " ran past the " + std::to_string(road_limit_seconds()) +
         "s that host Git may take for one command in a task workspace; retry, and if it happens again remove what "
         "makes Git slow there";
}

std::string timed_out(std::string_view label, uint64_t seconds) {
  return std::string(label) + " timed out after " + std::to_string(seconds) + "s";
}

// The directory whose content is untrusted when git runs in `directory`: the
// nearest folder at or above it that holds a ".git" entry (git works on that
// whole checkout, so a subfolder is no smaller boundary), else the directory.
fs::path repository_scope(const fs::path& directory) {
  std::error_code ec;
  fs::path dir = directory.is_absolute() ? directory : fs::absolute(directory, ec);
  if (ec) return directory;
  for (fs::path p = dir.lexically_normal();; p = p.parent_path()) {
    if (fs::symlink_status(p / ".git", ec).type() != fs::file_type::not_found && !ec) return p;
    if (!p.has_relative_path()) break;
  }
  return directory;
}

// The first trusted program of that name in the directories: a regular file,
// trusted for the repository, and outside every known checkout root both as
// found and canonicalised.
std::optional<fs::path> find_trusted_program(std::string_view name, const std::vector<fs::path>& dirs,
                                             const fs::path& repository) {
  const auto known = checkout_root_pairs(known_checkout_roots());
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    fs::path candidate = dir / name;
    if (!files::is_regular_following_links(candidate)) continue;
    if (!trusted_executable(candidate, repository) || !trusted_executable(candidate, repository_scope(repository)))
      continue;
    if (!path_dir_is_outside_checkouts(dir, known)) continue;
    auto canonical = files::canonical_or_none(candidate);
    if (!canonical || !path_dir_is_outside_checkouts(*canonical, known)) continue;
    return candidate;
  }
  return std::nullopt;
}

uint64_t limit_or_override(uint64_t limit) {
  uint64_t o = time_limit_override.load();
  return o ? o : limit;
}

bool is_global_option_with_value(std::string_view a) {
  static constexpr std::array<std::string_view, 7> kWithValue = {
      "-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix"};
  return std::find(kWithValue.begin(), kWithValue.end(), a) != kWithValue.end();
}

// Options that keep git from running the repository's diff programs, by
// subcommand.
std::vector<std::string> read_only_diff_flags(std::string_view subcommand) {
  static constexpr std::array<std::string_view, 8> kDiffing = {
      "diff", "diff-files", "diff-index", "diff-tree", "log", "show", "whatchanged", "format-patch"};
  static constexpr std::array<std::string_view, 3> kTextconvOnly = {"blame", "annotate", "grep"};
  if (std::find(kDiffing.begin(), kDiffing.end(), subcommand) != kDiffing.end())
    return {"--no-ext-diff", "--no-textconv"};
  if (std::find(kTextconvOnly.begin(), kTextconvOnly.end(), subcommand) != kTextconvOnly.end())
    return {"--no-textconv"};
  return {};
}

// Settings of a workspace that would have git see less of its work tree
// than the disk holds: case folding (a new "README.md" beside a tracked
// "readme.md" passes for it), the untracked cache (a stale one hides new
// files), and the stat checks that let an edit of the same size go unseen
// (checkStat "minimal", trustctime off; ignoreStat marks what git writes
// assume-unchanged). And sparse checkout, which the program's own commits
// never need: with it on, git matches every path it adds against the
// patterns of info/sparse-checkout, which the agent writes (and a costly
// few held a road to git's time limit), refuses to add a file they leave
// out, and clears a skip-worktree mark it finds a file for on disk.
std::vector<std::string> work_tree_pins() {
  return {"-c", "core.ignoreCase=false",        "-c", "core.untrackedCache=false", "-c", "core.checkStat=default",
          "-c", "core.trustctime=true",         "-c", "core.ignoreStat=false",     "-c", "core.sparseCheckout=false",
          "-c", "core.sparseCheckoutCone=false"};
}

// Hooks come only from the task's guards directory, and only for a
// worktree's top level that has one (a real directory, not a link);
// everywhere else from /dev/null, below which nothing can ever exist.
std::string pinned_hooks_path(const fs::path& repository) {
  std::error_code ec;
  if (fs::symlink_status(repository / ".git", ec).type() != fs::file_type::not_found && !ec) {
    if (auto guards = managed_hook_dir(repository)) {
      if (fs::symlink_status(*guards, ec).type() == fs::file_type::directory && !ec) return guards->string();
    }
  }
  return "/dev/null";
}

}  // namespace

// A git's limits: `seconds` of its own CPU time, cut to what is left of the
// road's (`cut` when that is the nearer), and as long without using any;
// and kHostGitWaitFactor times that in all, working or not.
struct GitLimit {
  uint64_t seconds;
  Clock::duration cpu;
  bool cut = false;
  uint64_t wall_seconds() const { return seconds * kHostGitWaitFactor; }
};

// One host git's work while it is waited for. Its CPU time (its own and
// its descendants', user and system: what git itself does, never what the
// user's other programs take of the CPU) ends it at its limit, or at what
// is left of the road's; so does waiting as long as its limit without
// using any while none of its processes waits for the CPU (on a FIFO, a
// lock, a stopped process, I/O that never comes), and being waited for
// kHostGitWaitFactor times its limit in all. What it uses counts as host
// git's on the thread as it is seen.
class GitWork {
 public:
  // `pid`: git's, unreaped.
  GitWork(pid_t pid, const GitLimit& limit, std::string_view label) : pid_(pid), limit_(limit), label_(label) {
    if (const auto stat = proc::read_process_stat(pid)) start_ = stat->start_time;
  }

  // Why git must end now, if it must; `waited`: how long it has been
  // waited for so far.
  std::optional<std::string> over(Clock::duration waited) {
    if (Clock::now() - sampled_ >= spacing()) sample(waited);
    if (cpu_ >= limit_.cpu) return limit_.cut ? road_timeout(label_) : timed_out(label_, limit_.seconds);
    if (waited - progressed_ >= std::chrono::seconds(limit_.seconds)) return timed_out(label_, limit_.seconds);
    return std::nullopt;
  }

  // Reads git's use now.
  void sample(Clock::duration waited) {
    sampled_ = Clock::now();
    // Once git is reaped its number may name another process.
    const auto use = start_ ? proc::tree_cpu_use(pid_, *start_) : std::nullopt;
    if (!use) return;
    if (use->cpu > cpu_ || use->runnable) progressed_ = waited;
    count(use->cpu);
  }

  // At git's end: its CPU time as its reaping told it, when it did.
  void ended(std::optional<std::chrono::nanoseconds> cpu) {
    if (cpu) count(*cpu);
  }

 private:
  static Clock::duration spacing() {
    static const bool cheap = proc::tree_cpu_use_is_cheap();
    return cheap ? std::chrono::milliseconds(100) : std::chrono::seconds(1);
  }
  void count(Clock::duration cpu) {
    if (cpu <= cpu_) return;
    git_time_spent += cpu - cpu_;
    cpu_ = cpu;
  }

  pid_t pid_;
  std::optional<uint64_t> start_;  // git's start time
  GitLimit limit_;
  std::string label_;
  Clock::duration cpu_{0};         // seen so far, and counted
  // When git's use was last read; its start stands for the first reading,
  // so a git that ends within one spacing costs no look at /proc.
  Clock::time_point sampled_ = Clock::now();
  Clock::duration progressed_{0};  // how long git had been waited for when it last used CPU or waited for it
};

namespace {

// Error: road_timeout, when nothing of the road's time is left.
Result<GitLimit> within_road(uint64_t limit, std::string_view label) {
  const GitLimit own{limit, std::chrono::seconds(limit)};
  if (!road) return own;
  const auto left = left_of(*road);
  if (left <= Clock::duration::zero()) return fail(road_timeout(label));
  if (left >= own.cpu) return own;
  return GitLimit{limit, left, true};
}

}  // namespace

namespace {
// A git child is noted for the exit hooks while it runs: one that waits on
// something (a file an agent made) never outlives the program, although it
// leads a process group of its own. It is ended with SIGTERM first, on which
// git removes the lock files it holds (the index's, a ref's), so that an end
// of the program half-way through a write leaves the repository usable; so is
// a git that runs past its time limit.
class NotedForExit {
 public:
  explicit NotedForExit(pid_t pid) : pid_(pid) { proc::note_exit_kill(pid_, proc::ExitEnd::TermFirst); }
  ~NotedForExit() { (void)proc::forget_exit_kill(pid_); }
  NotedForExit(const NotedForExit&) = delete;
  NotedForExit& operator=(const NotedForExit&) = delete;

 private:
  pid_t pid_;
};

// Standard input from /dev/null unless the command already reads a
// descriptor the caller holds.
Result<proc::Child> spawn_git_child(proc::Command& cmd, std::string_view what, bool ends_with_program = true) {
  if (cmd.in != proc::Stdio::Fd) cmd.in = proc::Stdio::Null;
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Pipe;
  // Waited for on this thread: a crash of the program leaves no git
  // running (on a file an agent made, or beside a paused agent that the
  // next start lets run again), nor a lock file of one (git gets SIGTERM).
  cmd.ends_with_program = ends_with_program;
  auto child = proc::spawn(cmd);
  for (auto& kv : cmd.env) crypto::secure_zero(kv.second);
  cmd.env.clear();
  if (!child) return fail("failed to spawn " + std::string(what) + ": " + child.error());
  return std::move(*child);
}
}  // namespace

namespace {
// Waits for a started host git within its limits (GitWork), more than
// `stdout_cap` bytes of its standard output ending it with `cap_error`.
Result<ChildOutput> wait_for_git(proc::Child child, const GitLimit& limit, std::string_view label,
                                 size_t stdout_cap = SIZE_MAX, std::string_view cap_error = {}) {
  GitWork work(child.pid(), limit, label);
  const auto began = Clock::now();
  auto out = wait_child_output_watched(std::move(child), limit.wall_seconds(), label, stdout_cap, cap_error,
                                       proc::kExitTermGrace, [&] { return work.over(Clock::now() - began); });
  work.ended(out ? out->cpu_time : std::nullopt);
  return out;
}

// run_git_child, or, not `ends_with_program`, the same for a git that must
// run to its end whatever ends the program: neither noted for the exit hooks
// nor given the parent-death signal.
Result<ChildOutput> run_git(proc::Command cmd, uint64_t limit, std::string_view what, std::string_view label,
                            bool ends_with_program) {
  if (what == "gh" || git_args_are_network(cmd.args)) {
    // A push or fetch (or gh, which talks to the service) waits on the
    // network, not on what the workspace holds: it keeps its own limit, and
    // its time is not the road's.
    auto child = spawn_git_child(cmd, what);
    if (!child) return fail(child.error());
    NotedForExit noted(child->pid());
    return wait_child_output(std::move(*child), limit, label, proc::kExitTermGrace);
  }
  auto within = within_road(limit, label);
  if (!within) return fail(within.error());
  // A bundle's pack is written by git's own child, pack-objects, which the
  // signal that ends git with the program never reaches: the reaper ends it
  // too.
  if (const size_t sub = git_subcommand_index(cmd.args);
      what == "git" && sub + 1 < cmd.args.size() && cmd.args[sub] == "bundle" && cmd.args[sub + 1] == "create")
    (void)proc::ended_with_program_by_reaper(cmd);
  auto child = spawn_git_child(cmd, what, ends_with_program);
  if (!child) return fail(child.error());
  std::optional<NotedForExit> noted;
  if (ends_with_program) noted.emplace(child->pid());
  return wait_for_git(std::move(*child), *within, label);
}
}  // namespace

Result<ChildOutput> run_git_child(proc::Command cmd, uint64_t limit, std::string_view what, std::string_view label) {
  return run_git(std::move(cmd), limit, what, label, true);
}

HostGitDeadline::HostGitDeadline() : previous_(road) {
  const Budget budget{std::chrono::seconds(road_limit_seconds()), git_time_spent};
  if (!road || left_of(budget) < left_of(*road)) road = budget;
}

HostGitDeadline::HostGitDeadline(HostGitDeadline&& other) noexcept
    : previous_(other.previous_), active_(std::exchange(other.active_, false)) {}

// The git time spent meanwhile stays counted against the road that was set
// before (git_time_spent only grows).
HostGitDeadline::~HostGitDeadline() {
  if (active_) road = previous_;
}

void set_host_git_road_limit_for_tests(std::optional<uint64_t> seconds) {
  road_limit_override.store(seconds.value_or(0));
}

Result<fs::path> trusted_git_program_from_dirs(const std::vector<fs::path>& dirs, const fs::path& repository) {
  if (auto found = find_trusted_program("git", dirs, repository)) return *found;
  return fail("no trusted Git executable resolves outside the repository");
}

Result<fs::path> trusted_git_program(const fs::path& repository) {
  return trusted_git_program_from_dirs(command_search_dirs(), repository);
}

std::string repository_child_path(const std::vector<fs::path>& preferred, const fs::path& repository) {
  std::vector<fs::path> candidates = preferred;
  if (const char* path = std::getenv("PATH"))
    for (std::string_view entry : text::split(path, ':')) candidates.emplace_back(entry);
  const fs::path scope = repository_scope(repository);
  const auto pairs = checkout_root_pairs(text::path_equal(scope, repository) ? std::vector<fs::path>{repository}
                                                                              : std::vector<fs::path>{repository, scope});
  std::vector<fs::path> kept;
  for (const auto& c : candidates) {
    if (!path_dir_is_outside_checkouts(c, pairs)) continue;
    if (std::any_of(kept.begin(), kept.end(), [&](const fs::path& k) { return text::path_equal(k, c); })) continue;
    kept.push_back(c);
  }
  std::string out;
  for (const auto& k : kept) {
    if (!out.empty()) out += ':';
    out += k.string();
  }
  return text::utf8_lossy(out);
}

bool git_args_are_network(const std::vector<std::string>& args) {
  static constexpr std::array<std::string_view, 5> kNetwork = {"fetch", "clone", "push", "pull", "ls-remote"};
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return std::find(kNetwork.begin(), kNetwork.end(), a) != kNetwork.end();
  });
}

uint64_t git_time_limit_seconds(const std::vector<std::string>& args) {
  return limit_or_override(git_args_are_network(args) ? 90 : 120);
}

void set_git_time_limit_override_for_tests(std::optional<uint64_t> seconds) {
  time_limit_override.store(seconds.value_or(0));
}

Result<fs::path> managed_hook_dir(const fs::path& worktree) {
  auto comps = text::path_components(worktree);
  const bool absolute = worktree.is_absolute();
  if (comps.empty() || (absolute && comps.size() < 2))
    return fail("worktree has no parent: " + text::lossy_path(worktree));
  if (comps.back() == "..") return fail("worktree has no task directory: " + text::lossy_path(worktree));
  fs::path parent;
  for (size_t i = 0; i + 1 < comps.size(); ++i) parent /= comps[i];
  return parent / ".tessivar-guards" / comps.back();
}

size_t git_subcommand_index(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size() && !args[i].empty() && args[i][0] == '-') i += is_global_option_with_value(args[i]) ? 2 : 1;
  return std::min(i, args.size());
}

namespace {
// git_command_args with the user's settings given. No replacement object
// (refs/replace, which an agent can write) is read: git would read another
// object wherever one is named, so that what the task's base records (its
// .gitmodules, its trees) would be the agent's to choose. git hands that
// on to the gits it starts.
std::vector<std::string> command_args(const fs::path& repository, std::vector<std::string> user_pins,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> out = {"--no-replace-objects", "-c", "core.fsmonitor=false", "-c",
                                  "core.hooksPath=" + pinned_hooks_path(repository)};
  std::ranges::move(user_pins, std::back_inserter(out));
  const size_t i = git_subcommand_index(args);
  out.insert(out.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
  for (std::string& pin : work_tree_pins()) out.push_back(std::move(pin));
  if (i < args.size()) {
    out.push_back(args[i]);
    for (auto& flag : read_only_diff_flags(args[i])) out.push_back(std::move(flag));
    out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  }
  return out;
}
}  // namespace

Result<std::vector<std::string>> git_command_args(const fs::path& repository, const std::vector<std::string>& args) {
  auto pins = user_setting_pins(repository);
  if (!pins) return fail(pins.error());
  return command_args(repository, std::move(*pins), args);
}

Result<std::vector<std::string>> git_command_args_outside_repositories(const fs::path& directory,
                                                                       const std::vector<std::string>& args) {
  auto pins = user_setting_pins_outside_repositories(directory);
  if (!pins) return fail(pins.error());
  return command_args(directory, std::move(*pins), args);
}

std::string first_chars(std::string_view s, size_t limit) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < limit; ++count) {
    uint32_t cp = 0;
    const size_t n = text::utf8_decode_at(s, i, cp);
    i += n ? n : 1;
  }
  return std::string(s.substr(0, i));
}

namespace {
// `in_repository`: git reads the repository's configuration (it runs there),
// so the user's settings are read as they hold there.
Result<proc::Command> plain_git_command(const fs::path& repository, const std::vector<std::string>& args,
                                        bool in_repository = true) {
  auto program = trusted_git_program(repository);
  if (!program) return fail(program.error());
  auto full =
      in_repository ? git_command_args(repository, args) : git_command_args_outside_repositories(repository, args);
  if (!full) return fail(full.error());
  proc::Command cmd(program->string(), std::move(*full));
  cmd.env = proc::current_env();
  // git answers for the folder it is run for, never for a repository the
  // program's own environment names.
  drop_git_redirects(cmd.env);
  cmd.set_env("PATH", repository_child_path({program->parent_path()}, repository));
  cmd.cwd = repository;
  return cmd;
}
}  // namespace

Result<ChildOutput> git(const fs::path& repository, const std::vector<std::string>& args) {
  return git_within(repository, args, git_time_limit_seconds(args));
}

Result<ChildOutput> git_within(const fs::path& repository, const std::vector<std::string>& args,
                               uint64_t limit_seconds) {
  auto cmd = plain_git_command(repository, args);
  if (!cmd) return fail(cmd.error());
  return run_git_child(std::move(*cmd), limit_or_override(limit_seconds), "git", "git " + text::join(args, " "));
}

Result<ChildOutput> git_reading(const fs::path& repository, int input_fd, const std::vector<std::string>& args) {
  // Runs before anything in the repository is looked at: the user's
  // settings are not read there first.
  auto cmd = plain_git_command(repository, args, false);
  if (!cmd) return fail(cmd.error());
  cmd->cwd = "/";
  cmd->in = proc::Stdio::Fd;
  cmd->in_fd = input_fd;
  return run_git_child(std::move(*cmd), git_time_limit_seconds(args), "git", "git " + text::join(args, " "));
}

Result<ChildOutput> git_without_discovery(const fs::path& folder, const std::vector<std::string>& args,
                                          bool address_from_content) {
  // Git compares its ceiling with the folder it runs in as resolved.
  auto real = files::real_path(folder);
  if (!real) return fail("resolve " + folder.string() + ": " + real.error());
  auto cmd = plain_git_command(*real, args, false);
  if (!cmd) return fail(cmd.error());
  cmd->set_env("GIT_CEILING_DIRECTORIES", real->parent_path().string());
  if (address_from_content) cmd->set_env("GIT_PROTOCOL_FROM_USER", "0");
  return run_git_child(std::move(*cmd), git_time_limit_seconds(args), "git", "git " + text::join(args, " "));
}

Result<ChildOutput> git_capped(const fs::path& repository, const std::vector<std::string>& args, size_t stdout_cap,
                               std::string_view cap_error) {
  return git_with(repository, args, {}, stdout_cap, cap_error);
}

std::vector<std::string> private_index_config() { return {"-c", "core.splitIndex=false"}; }

Result<ChildOutput> git_with(const fs::path& repository, const std::vector<std::string>& args, const GitExtras& extras,
                             size_t stdout_cap, std::string_view cap_error) {
  std::vector<std::string> full = extras.config;
  full.insert(full.end(), args.begin(), args.end());
  auto cmd = plain_git_command(repository, full);
  if (!cmd) return fail(cmd.error());
  if (extras.index) cmd->set_env("GIT_INDEX_FILE", extras.index->string());
  if (extras.input_fd >= 0) {
    cmd->in = proc::Stdio::Fd;
    cmd->in_fd = extras.input_fd;
  }
  const std::string label = "git " + text::join(extras.shown ? *extras.shown : args, " ");
  const uint64_t limit = git_time_limit_seconds(args);
  if (stdout_cap == SIZE_MAX) return run_git_child(std::move(*cmd), limit, "git", label);
  auto within = within_road(limit, label);
  if (!within) return fail(within.error());
  auto child = spawn_git_child(*cmd, "git");
  if (!child) return fail(child.error());
  NotedForExit noted(child->pid());
  return wait_for_git(std::move(*child), *within, label, stdout_cap, cap_error);
}

Result<bool> git_probe(const fs::path& repository, const std::vector<std::string>& args) {
  auto out = git(repository, args);
  if (!out) return fail(out.error());
  return out->status.success();
}

namespace {
// A plain git's answer as git_success gives it.
Result<std::string> success_of(const Result<ChildOutput>& out, const std::vector<std::string>& args) {
  if (!out) return fail(out.error());
  if (!out->status.success())
    return fail("git " + text::join(args, " ") + " failed: " + text::lossy_trimmed(out->stderr_bytes));
  return text::lossy_trimmed(out->stdout_bytes);
}
}  // namespace

Result<std::string> git_success(const fs::path& repository, const std::vector<std::string>& args) {
  return success_of(git(repository, args), args);
}

Result<std::string> git_success_to_the_end(const fs::path& repository, const std::vector<std::string>& args) {
  auto cmd = plain_git_command(repository, args);
  if (!cmd) return fail(cmd.error());
  const uint64_t limit = git_time_limit_seconds(args);
  // Without the reaper nothing would bound it once the program is gone: it
  // ends with the program, as any other git.
  const bool bounded = proc::bound_by_reaper(*cmd, limit * kHostGitWaitFactor);
  return success_of(run_git(std::move(*cmd), limit, "git", "git " + text::join(args, " "), !bounded), args);
}

Result<std::string> git_with_index_success(const fs::path& repository, const fs::path& index_file,
                                           const std::vector<std::string>& args, int input_fd) {
  auto program = trusted_git_program(repository);
  if (!program) return fail(program.error());
  std::vector<std::string> full = private_index_config();
  full.insert(full.end(), args.begin(), args.end());
  auto command = git_command_args(repository, full);
  if (!command) return fail(command.error());
  proc::Command cmd(program->string(), std::move(*command));
  apply_env(cmd, safe_parent_environment());
  cmd.set_env("PATH", repository_child_path({program->parent_path()}, repository));
  cmd.set_env("GIT_INDEX_FILE", index_file.string());
  cmd.set_env("GIT_AUTHOR_NAME", kCheckpointName);
  cmd.set_env("GIT_COMMITTER_NAME", kCheckpointName);
  cmd.set_env("GIT_AUTHOR_EMAIL", kCheckpointEmail);
  cmd.set_env("GIT_COMMITTER_EMAIL", kCheckpointEmail);
  cmd.set_env("GIT_AUTHOR_DATE", kCheckpointDate);
  cmd.set_env("GIT_COMMITTER_DATE", kCheckpointDate);
  cmd.cwd = repository;
  if (input_fd >= 0) {
    cmd.in = proc::Stdio::Fd;
    cmd.in_fd = input_fd;
  }
  const std::string joined = text::join(args, " ");
  auto out = run_git_child(std::move(cmd), limit_or_override(120), "isolated-index git",
                            "isolated-index git " + joined);
  if (!out) return fail(out.error());
  if (!out->status.success())
    return fail("isolated-index git " + joined + " failed: " + text::lossy_trimmed(out->stderr_bytes));
  return text::lossy_trimmed(out->stdout_bytes);
}

Result<ChildOutput> run_gh(const fs::path& directory, const std::vector<std::string>& args) {
  const auto dirs = command_search_dirs();
  auto program = find_trusted_program("gh", dirs, directory);
  if (!program) return fail("failed to spawn gh: no trusted gh executable resolves outside the repository");
  proc::Command cmd(program->string(), args);
  cmd.env = proc::current_env();
  drop_git_redirects(cmd.env);
  // gh runs git (and other tools) by name: its PATH never points into the
  // directory, whether or not a trusted git exists to put first.
  std::vector<fs::path> preferred;
  if (auto git_program = trusted_git_program_from_dirs(dirs, directory)) preferred.push_back(git_program->parent_path());
  cmd.set_env("PATH", repository_child_path(preferred, directory));
  // The git that gh runs in the directory gets host git's pins. With no
  // trusted git to read the user's settings it gets those that keep the
  // repository's programs from running: gh reads and publishes what is
  // already committed and pushed, and takes nothing from the work tree.
  auto pins = preferred.empty() ? Result<std::vector<std::string>>(command_args(directory, {}, {}))
                                : git_command_args(directory, {});
  if (!pins) return fail(pins.error());
  pin_git_config_in_env(cmd, *pins);
  cmd.cwd = directory;
  return run_git_child(std::move(cmd), limit_or_override(120), "gh", "gh " + text::join(args, " "));
}

namespace {
constexpr size_t kConversationErrorBytes = size_t{64} << 10;
}  // namespace

Result<std::unique_ptr<GitConversation>> GitConversation::start(const fs::path& repository,
                                                                const std::vector<std::string>& args) {
  auto cmd = plain_git_command(repository, args);
  if (!cmd) return fail(cmd.error());
  // Each answer is written out at once, not when git's buffer fills.
  cmd->set_env("GIT_FLUSH", "1");
  // A socket rather than a pipe: a question to a git that has ended fails
  // with an error, never with SIGPIPE.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return fail("failed to spawn git: " + core::last_os_error());
  core::UniqueFd ours(ends[0]);
  core::UniqueFd theirs(ends[1]);
  cmd->in = proc::Stdio::Fd;
  cmd->in_fd = theirs.get();
  const std::string label = "git " + text::join(args, " ");
  auto within = within_road(git_time_limit_seconds(args), label);
  if (!within) return fail(within.error());
  auto child = spawn_git_child(*cmd, "git");
  theirs.reset();
  if (!child) return fail(child.error());
  auto work = std::make_unique<GitWork>(child->pid(), *within, label);
  return std::unique_ptr<GitConversation>(
      new GitConversation(std::move(*child), std::move(ours), label, std::move(work), within->wall_seconds()));
}

GitConversation::GitConversation(proc::Child child, core::UniqueFd input, std::string label,
                                 std::unique_ptr<GitWork> work, uint64_t wall_seconds)
    : child_(std::move(child)),
      input_(std::move(input)),
      label_(std::move(label)),
      work_(std::move(work)),
      wall_seconds_(wall_seconds) {
  proc::note_exit_kill(child_.pid());
}

GitConversation::~GitConversation() {
  // What git used since it last answered counts too.
  work_->sample(waited_);
  input_.reset();
  const pid_t pid = child_.pid();
  if (child_.leads_group())
    (void)proc::signal_group_checked(pid, SIGKILL);
  else
    (void)child_.kill();
  (void)proc::forget_exit_kill(pid);
  proc::reap_in_background(std::move(child_));
}

Result<bool> GitConversation::wait_for(int fd, short events) {
  // Only the time spent waiting for git counts against its limits: never
  // the program's own work between questions. Its CPU time counts, as host
  // git's, against the road's.
  const auto began = Clock::now();
  struct Tally {
    Clock::duration& waited;
    Clock::time_point began;
    ~Tally() { waited += Clock::now() - began; }
  } tally{waited_, began};
  for (;;) {
    if (fd < 0 && !child_.stderr_pipe()) return false;
    const auto waited = waited_ + (Clock::now() - began);
    if (auto why = work_->over(waited)) {
      why_ = std::move(why);
      return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(wall_seconds_) - waited);
    if (left.count() <= 0) {
      why_ = timed_out(label_, wall_seconds_);
      return false;
    }
    pollfd fds[2] = {{fd, events, 0}, {child_.stderr_pipe().get(), POLLIN, 0}};
    const int n = ::poll(fds, child_.stderr_pipe() ? 2 : 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("inspect " + label_ + ": " + core::last_os_error());
    }
    if (n > 0 && child_.stderr_pipe() && fds[1].revents) {
      char buf[4096];
      const ssize_t got = ::read(child_.stderr_pipe().get(), buf, sizeof buf);
      if (got <= 0)
        child_.stderr_pipe().reset();
      else if (errors_.size() < kConversationErrorBytes)
        errors_.append(buf, static_cast<size_t>(got));
    }
    if (n > 0 && fds[0].revents) return true;
  }
}

Result<std::string> GitConversation::ended() {
  // What git said before it ended, as far as the limit allows.
  while (child_.stderr_pipe()) {
    auto ready = wait_for(-1, 0);
    if (!ready || !*ready) break;
  }
  return fail(label_ + " failed: " + text::lossy_trimmed(errors_));
}

Result<std::string> GitConversation::ask(std::string_view question, size_t fields) {
  const auto timed_out = [&] { return fail(why_.value_or(label_ + " timed out")); };
  while (!question.empty()) {
    auto ready = wait_for(input_.get(), POLLOUT);
    if (!ready) return fail(ready.error());
    if (!*ready) return timed_out();
    const ssize_t sent = ::send(input_.get(), question.data(), question.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET) return ended();
      return fail("write " + label_ + " stdin: " + core::last_os_error());
    }
    question.remove_prefix(static_cast<size_t>(sent));
  }
  for (size_t at = 0, nuls = 0;;) {
    for (; at < unread_.size() && nuls < fields; ++at)
      if (unread_[at] == '\0') ++nuls;
    if (nuls == fields) {
      std::string answer = unread_.substr(0, at);
      unread_.erase(0, at);
      return answer;
    }
    auto ready = wait_for(child_.stdout_pipe().get(), POLLIN);
    if (!ready) return fail(ready.error());
    if (!*ready) return timed_out();
    char buf[4096];
    const ssize_t got = ::read(child_.stdout_pipe().get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail("read " + label_ + " stdout: " + core::last_os_error());
    }
    if (got == 0) return ended();
    unread_.append(buf, static_cast<size_t>(got));
  }
}

std::optional<std::string> parse_sha(std::string_view text) {
  std::string s = text::ascii_lower(text::trim(text));
  if (s.size() != 40 || !text::is_lower_hex(s)) return std::nullopt;
  return s;
}

Result<std::string> validate_full_sha(std::string_view text) {
  if (auto sha = parse_sha(text)) return *sha;
  return fail("base SHA must be a full 40-character Git object id");
}

std::vector<ListedSetting> listed_settings(std::string_view bytes) {
  std::vector<ListedSetting> out;
  const auto pieces = text::split(bytes, '\0');
  for (size_t i = 0; i + 2 < pieces.size(); i += 3) {
    ListedSetting setting{pieces[i], pieces[i + 1], pieces[i + 2], std::nullopt};
    if (const size_t lf = setting.key.find('\n'); lf != std::string_view::npos) {
      setting.value = setting.key.substr(lf + 1);
      setting.key = setting.key.substr(0, lf);
    }
    out.push_back(setting);
  }
  return out;
}

std::optional<fs::path> listed_file(std::string_view origin, const fs::path& top) {
  if (!origin.starts_with("file:")) return std::nullopt;
  const fs::path path{std::string(origin.substr(5))};
  return path.is_relative() ? top / path : path;
}

Result<std::vector<std::string>> null_delimited_paths(std::string_view bytes) {
  std::vector<std::string> out;
  for (std::string_view piece : text::split(bytes, '\0')) {
    if (piece.empty()) continue;
    if (!text::is_valid_utf8(piece)) return fail("changed path is not valid UTF-8");
    out.emplace_back(piece);
  }
  return out;
}

}  // namespace local_harness

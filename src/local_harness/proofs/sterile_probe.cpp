/*
 * Builds and runs short version probes of command-line tools. A caller resolves a program, has a
 * command built around a fresh private home, adds arguments and a working directory, and hands
 * both over by value to the runner, so the home lives no longer than the run. The time limit and
 * the clock are process-wide settings behind one mutex. The Corepack probe follows the same path
 * from end to end and passes the user's download cache along when it lies outside the repository.
 */
#include "local_harness/proofs/sterile_probe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "core/files.hpp"
#include "core/remove_tree.hpp"
#include "core/text.hpp"
#include "local_harness/worktrees/safe_environment.hpp"
#include "local_harness/worktrees/trusted_git.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

constexpr size_t kProbeStreamCap = 1 << 20;

std::mutex settings_mutex;
std::chrono::milliseconds probe_limit{30000};
std::function<uint64_t()> probe_clock;

uint64_t nanoseconds_now() {
  {
    std::lock_guard lock(settings_mutex);
    // The clock runs while the lock is held, so it must not call either setter: std::mutex cannot
    // be locked twice by one thread.
    if (probe_clock) return probe_clock();
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // A system time before 1970 gives a negative count, which becomes 0 instead of wrapping to a
  // huge unsigned number.
  return ns.count() < 0 ? 0 : static_cast<uint64_t>(ns.count());
}

// One mkdir of the last component (never its parents): an entry already
// there, a link included, is refused, so nothing is ever written through
// something another user placed.
std::optional<fs::path> make_probe_home(const fs::path& parent) {
  // The process id separates processes and the stamp separates calls within one: id 42 and stamp 7
  // give "tessivar-probe-home-42-7". If that name is still in use, mkdir fails and the caller gets
  // no home.
  fs::path home = parent / ("tessivar-probe-home-" + std::to_string(::getpid()) + "-" + std::to_string(nanoseconds_now()));
  if (::mkdir(home.c_str(), 0700) != 0) return std::nullopt;
  struct stat st{};
  // lstat looks at the entry itself, not at a link's target. The chmod makes the mode exactly
  // 0700, because the umask can take bits away from what mkdir was given.
  if (::lstat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      ::chmod(home.c_str(), 0700) != 0) {
    (void)files::remove_tree(home);
    return std::nullopt;
  }
  // O_EXCL makes the open fail unless this call creates the file. Nothing is written to it, so npm
  // finds an empty user configuration.
  core::UniqueFd npmrc(::open((home / "empty-npmrc").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!npmrc || ::fchmod(npmrc.get(), 0600) != 0) {
    (void)files::remove_tree(home);
    return std::nullopt;
  }
  return home;
}

// Corepack's own cache on Linux: COREPACK_HOME, else
// $XDG_CACHE_HOME/node/corepack, else ~/.cache/node/corepack.
std::optional<fs::path> corepack_cache() {
  // Taken as it stands, whereas XDG_CACHE_HOME counts just when it is absolute.
  // corepack_pinned_manager_version resolves the result and tests it against the repository before
  // use.
  if (const char* set = std::getenv("COREPACK_HOME")) return fs::path(set);
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
    return fs::path(cache) / "node" / "corepack";
  auto home = files::home_dir();
  if (!home) return std::nullopt;
  return *home / ".cache" / "node" / "corepack";
}

}  // namespace

SterileProbeHome::~SterileProbeHome() {
  // The move constructor leaves an empty path behind, so a home that was handed on is removed
  // once, by its last holder.
  if (!path_.empty()) (void)files::remove_tree(path_);
}

void set_version_probe_limit(std::chrono::milliseconds limit) {
  std::lock_guard lock(settings_mutex);
  probe_limit = limit;
}

void set_probe_home_clock(std::function<uint64_t()> clock) {
  std::lock_guard lock(settings_mutex);
  probe_clock = std::move(clock);
}

std::optional<fs::path> repository_command_invocation_path(std::string_view program,
                                                           const std::optional<fs::path>& preferred) {
  if (preferred && files::is_regular_following_links(*preferred / program)) return *preferred / program;
  for (const fs::path& dir : command_search_dirs())
    if (files::is_regular_following_links(dir / program)) return dir / program;
  return std::nullopt;
}

fs::path version_probe_working_directory(const fs::path& repository) {
  // The private base (made and checked on the way), else the system's own
  // temporary folder (TMPDIR).
  auto base = files::private_temp_base();
  std::error_code ec;
  fs::path temp = base ? *base : fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  // Both sides are resolved before the prefix test; otherwise a link could hide that the temporary
  // folder lies inside the repository.
  temp = files::canonical_or_self(temp);
  fs::path repo = files::canonical_or_self(repository);
  if (!text::path_starts_with(temp, repo)) return temp;
  // With the repository at /w/app and the temporary folder at /w/app/tmp this gives /w. The root
  // is its own parent, so a repository at / gives /.
  fs::path parent = repo.parent_path();
  return parent.empty() || parent == repo ? fs::path("/") : parent;
}

void sanitize_probe_command_environment(proc::Command& command) {
  command.env.clear();
  // XDG variables could lead a tool to the user's own configuration folders, past the private HOME
  // that is set later.
  for (const auto& [key, value] : safe_parent_environment())
    if (!key.starts_with("XDG_")) command.set_env(key, value);
}

std::optional<ProbeCommand> repository_std_command_for_program_at(const fs::path& program,
                                                                  const std::optional<fs::path>& preferred,
                                                                  const fs::path& repository) {
  proc::Command cmd(program.string());
  sanitize_probe_command_environment(cmd);
  // Used here just as the parent of the new home. The command's own working directory is left to
  // the caller.
  fs::path workdir = version_probe_working_directory(repository);
  auto made = make_probe_home(workdir);
  if (!made) return std::nullopt;
  // From here on the directory has an owner, so leaving the function early also removes it.
  SterileProbeHome home(*made);
  fs::path npmrc = home.path() / "empty-npmrc";
  cmd.set_env("HOME", home.path().string());
  cmd.set_env("npm_config_userconfig", npmrc.string());
  // npm refuses to load one file as both its user and its global
  // configuration ("double-loading config"), so the global one is an empty
  // file of another name.
  cmd.set_env("npm_config_globalconfig", "/dev/null");
  cmd.set_env("COREPACK_ENV_FILE", "0");
  cmd.set_env("COREPACK_ENABLE_UNSAFE_CUSTOM_URLS", "0");
  cmd.set_env("COREPACK_ENABLE_DOWNLOAD_PROMPT", "0");
  std::vector<fs::path> dirs;
  if (preferred) dirs.push_back(*preferred);
  // The program's own folder is added once: /opt/n/bin as preferred and /usr/bin/corepack give two
  // entries, while /opt/n/bin/corepack gives one.
  if (!preferred || program.parent_path() != *preferred) dirs.push_back(program.parent_path());
  cmd.set_env("PATH", repository_child_path(dirs, repository));
  return ProbeCommand{std::move(cmd), std::move(home)};
}

std::expected<proc::Output, std::string> run_probe_process(ProbeCommand probe) {
  std::chrono::milliseconds limit;
  {
    std::lock_guard lock(settings_mutex);
    // Copied so that the lock is free during the run; a limit changed meanwhile applies from the
    // next probe on.
    limit = probe_limit;
  }
  probe.command.in = proc::Stdio::Null;
  probe.command.out = proc::Stdio::Pipe;
  probe.command.err = proc::Stdio::Pipe;
  auto child = proc::spawn(probe.command);
  // A start-up failure is the one error returned here. A timeout comes back as a killed run, which
  // lets run_version_probe word the two cases differently.
  if (!child) return std::unexpected(child.error());
  auto out = proc::collect_output(*child, limit, kProbeStreamCap);
  // A probe past its bound (or one whose pipes fail) is answered as a
  // failed run; its group is already ended.
  if (!out) return proc::Output{proc::ExitStatus{SIGKILL}, {}, {}, false};
  return std::move(*out);
}

PreflightResult<std::string> run_version_probe(ProbeCommand probe, std::string_view tool) {
  const std::string label(tool);
  auto out = run_probe_process(std::move(probe));
  if (!out)
    return std::unexpected(
        PreflightFailure::new_("Required tool " + label + " is not resolvable on PATH: " + out.error(),
                               "Install the repository's required " + label + " version and retry."));
  if (!out->status.success())
    return std::unexpected(PreflightFailure::new_("Required tool " + label + " failed its version probe.",
                                                  "Repair the local " + label + " installation and retry."));
  // Standard error is tried when standard output does not begin with a version: "warning" on the
  // first and "v20.1.0" on the second give "20.1.0".
  for (const std::string* stream : {&out->out, &out->err})
    if (auto version = normalized_version_text(text::utf8_lossy(*stream))) return *version;
  return std::unexpected(PreflightFailure::new_("Required tool " + label + " did not report a readable version.",
                                                "Repair the local " + label + " installation and retry."));
}

PreflightResult<std::string> corepack_pinned_manager_version(std::string_view manager, std::string_view pinned,
                                                             const fs::path& repository,
                                                             const std::optional<fs::path>& preferred) {
  std::string name(manager);
  auto corepack = repository_command_invocation_path("corepack", preferred);
  if (!corepack || !trusted_executable(*corepack, repository))
    return std::unexpected(PreflightFailure::toolchain(
        name, pinned, std::nullopt,
        "The repository's pinned " + name + " needs corepack, which is not resolvable outside the repository.",
        "Enable corepack (`corepack enable`) or install the repository's pinned " + name + ", then retry."));
  auto probe = repository_std_command_for_program_at(*corepack, preferred, repository);
  if (!probe)
    return std::unexpected(PreflightFailure::toolchain(
        name, pinned, std::nullopt,
        "The repository's pinned " + name +
            " could not be probed: the sterile probe environment could not be prepared.",
        "Free space or repair permissions on the system temp directory, then retry."));
  probe->command.arg(name + "@" + std::string(pinned)).arg("--version");
  probe->command.cwd = version_probe_working_directory(repository);
  if (auto cache = corepack_cache()) {
    // Resolved first, so that a link is judged by its target. A cache that does not resolve or
    // lies inside the repository is not passed on.
    auto canonical = files::canonical_or_none(*cache);
    if (canonical && path_is_outside_repository(*canonical, repository))
      probe->command.set_env("COREPACK_HOME", canonical->string());
  }
  // Keeps Yarn from handing over to the release that the repository's yarnPath names, which would
  // then answer in place of the pinned one.
  if (manager == "yarn") probe->command.set_env("YARN_IGNORE_PATH", "1");
  // Failures therefore name corepack as the tool. The version is returned without being compared
  // with the pin.
  return run_version_probe(std::move(*probe), "corepack");
}

}  // namespace local_harness

// /bin/true under the sandbox launcher beside the same under bubblewrap
// alone with the very mounts the launcher asks for, in one run: the
// launcher's own cost (its two starts, the profile, the relay and Landlock
// inside) over the namespaces' cost; and the confined start with homes of
// growing size beside plain bubblewrap. The two alternate run by run, so a
// machine whose load changes treats both alike; the figures are medians of
// the wall time (and of the CPU time of all the processes of one launch).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "brokers/opencode_egress.hpp"
#include "core/files.hpp"
#include "core/os.hpp"
#include "core/process.hpp"
#include "local_harness/isolation/devin_isolation.hpp"
#include "local_harness/isolation/sandbox_profiles.hpp"
#include "median.hpp"
#include "sandbox/bwrap_plan.hpp"
#include "sandbox/profile.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A profile of the harness's shape with its folders in a temporary place.
fs::path bench_profile() {
  static fs::path path = [] {
    fs::path dir = fs::temp_directory_path() / ("tessivar-sandbox-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "wt");
    fs::create_directories(dir / "home");
    std::string text =
        "(version 1)\n(deny default)\n(allow process*)\n(allow signal)\n(allow sysctl-read)\n(allow mach*)\n"
        "(deny mach-lookup (global-name \"com.apple.securityd\") (global-name \"com.apple.secd\"))\n"
        "(allow pseudo-tty)\n(allow ipc*)\n(allow file-read*)\n"
        "(deny file-read* (subpath \"" + (dir / "home/.ssh").string() + "\") (literal \"" +
        (dir / "home/.netrc").string() + "\"))\n"
        "(allow file-write*\n  (subpath \"" + (dir / "wt").string() + "\")\n  (subpath \"" +
        (dir / "home").string() + "\")\n"
        "  (literal \"/dev/null\")\n  (literal \"/dev/tty\")\n  (literal \"/dev/stdout\")\n"
        "  (literal \"/dev/stderr\")\n  (literal \"/dev/ptmx\"))\n(allow file-ioctl)\n"
        "(allow network-outbound (remote tcp \"localhost:9\"))\n";
    (void)files::write_atomic(dir / "p.sb", text, 0644);
    return dir / "p.sb";
  }();
  return path;
}

// bubblewrap's command line as the launcher makes it for this profile and
// /bin/true (its environment names no data folder, so the default one under
// the profile's home is hidden where it exists), running /bin/true itself.
std::optional<proc::Command> bwrap_alone() {
  auto text = files::read_regular(bench_profile(), 1 << 20, files::Links::Follow);
  if (!text) return std::nullopt;
  auto profile = sandbox::parse_profile(*text);
  if (!profile) return std::nullopt;
  sandbox::PlanInputs inputs;
  inputs.uid = ::getuid();
  inputs.app_data = sandbox::app_data_from_profile(*profile);
  if (!inputs.app_data) {
    const std::string& ssh = profile->deny_read.front().path;
    inputs.app_data = ssh.substr(0, ssh.size() - 5) + "/.local/share/com.tessivar.desktop";
  }
  inputs.kind_of = sandbox::kind_on_disk;
  inputs.program = {"/bin/true"};
  if (auto real = files::real_path("/bin/true")) inputs.program.push_back(real->string());
  proc::Command cmd(sandbox::kBwrap, sandbox::plan_launch(*profile, inputs).bwrap);
  cmd.args.insert(cmd.args.end(), {"--", "/bin/true"});
  cmd.env = {{"PATH", "/usr/bin:/bin"}};
  return cmd;
}

double children_cpu_ms() {
  rusage use{};
  ::getrusage(RUSAGE_CHILDREN, &use);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(use.ru_utime) + ms(use.ru_stime);
}

struct Cost {
  double wall_ms = 0;
  double cpu_ms = 0;
};

std::optional<Cost> launch(const proc::Command& cmd) {
  double cpu = children_cpu_ms();
  auto start = std::chrono::steady_clock::now();
  auto out = proc::run(cmd, 300s);
  if (!out || !out->status.success()) return std::nullopt;
  return Cost{std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
              children_cpu_ms() - cpu};
}

// The wall times of `ours` and `peer`, launched once each per iteration in
// turns, so that a machine whose load changes treats both alike; why the
// run stopped when a launch failed.
struct Alternated {
  std::vector<double> ours_wall, peer_wall, ratio;
  std::optional<std::string> failed;
};

Alternated alternate(benchmark::State& state, const proc::Command& ours, const proc::Command& peer,
                     std::string_view peer_name) {
  Alternated run;
  bool ours_first = true;
  for (auto _ : state) {
    std::optional<Cost> a, b;
    if (ours_first) {
      a = launch(ours);
      b = launch(peer);
    } else {
      b = launch(peer);
      a = launch(ours);
    }
    ours_first = !ours_first;
    if (!a || !b) {
      auto out = proc::run(a ? peer : ours, 300s);
      std::string why = out ? out->status.describe() + ": " + out->err.substr(0, 200) : "did not run";
      run.failed = (a ? std::string(peer_name) : std::string("the launcher")) + " failed: " + why;
      return run;
    }
    run.ours_wall.push_back(a->wall_ms);
    run.peer_wall.push_back(b->wall_ms);
    run.ratio.push_back(a->wall_ms / b->wall_ms);
  }
  return run;
}

void BM_SandboxLauncherBesideBwrap(benchmark::State& state) {
  if (::access(sandbox::kBwrap, X_OK) != 0) return state.SkipWithError("/usr/bin/bwrap is not installed");
  proc::Command ours(TESSIVAR_BENCH_SANDBOX, {"-f", bench_profile().string(), "/bin/true"});
  ours.env = {{"PATH", "/usr/bin:/bin"}};
  auto peer = bwrap_alone();
  if (!peer) return state.SkipWithError("cannot read the bench profile");
  std::vector<double> ours_wall, ours_cpu, bwrap_wall, bwrap_cpu, wall_ratio, cpu_ratio;
  bool ours_first = true;
  for (auto _ : state) {
    std::optional<Cost> a, b;
    if (ours_first) {
      a = launch(ours);
      b = launch(*peer);
    } else {
      b = launch(*peer);
      a = launch(ours);
    }
    ours_first = !ours_first;
    if (!a || !b) return state.SkipWithError(a ? "bubblewrap alone failed" : "the launcher failed");
    ours_wall.push_back(a->wall_ms);
    ours_cpu.push_back(a->cpu_ms);
    bwrap_wall.push_back(b->wall_ms);
    bwrap_cpu.push_back(b->cpu_ms);
    wall_ratio.push_back(a->wall_ms / b->wall_ms);
    if (b->cpu_ms > 0) cpu_ratio.push_back(a->cpu_ms / b->cpu_ms);
  }
  state.counters["ours_ms"] = bench_support::median(ours_wall);
  state.counters["bwrap_ms"] = bench_support::median(bwrap_wall);
  state.counters["ours_over_bwrap"] = bench_support::median(wall_ratio);
  state.counters["ours_cpu_ms"] = bench_support::median(ours_cpu);
  state.counters["bwrap_cpu_ms"] = bench_support::median(bwrap_cpu);
  state.counters["cpu_ours_over_bwrap"] = bench_support::median(cpu_ratio);
}
BENCHMARK(BM_SandboxLauncherBesideBwrap)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

// A home of `entries` top-level files and, with `full` > 0, that many
// folders in each of ~/.config and ~/.cache, under /var/tmp (the program's
// /tmp is its own), with the profile a sealed tool gets: the credential
// places of the home denied (among them some in ~/.config, and the
// desktop's own cache in ~/.cache), so that the launcher covers the home
// and enters both folders.
struct BenchHome {
  fs::path base;
  fs::path home;
  fs::path profile;
  BenchHome() = default;
  BenchHome(const BenchHome&) = delete;
  ~BenchHome() {
    std::error_code ec;
    if (!base.empty()) fs::remove_all(base, ec);
  }
};

const BenchHome& bench_home(int entries, int full) {
  static std::map<std::pair<int, int>, BenchHome> made;
  auto& slot = made[{entries, full}];
  if (!slot.base.empty()) return slot;
  std::string pattern = "/var/tmp/tessivar-sandbox-bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) return slot;
  slot.base = pattern;
  slot.home = slot.base / "home";
  fs::create_directories(slot.home / ".config");
  fs::create_directories(slot.home / ".cache");
  fs::create_directories(slot.base / "wt");
  fs::create_directories(slot.base / "private");
  for (int i = 0; i < entries; ++i) (void)files::write_atomic(slot.home / ("file-" + std::to_string(i)), "x\n", 0644);
  for (int i = 0; i < full; ++i) {
    fs::create_directories(slot.home / ".config" / ("app-" + std::to_string(i)));
    fs::create_directories(slot.home / ".cache" / ("app-" + std::to_string(i)));
  }
  std::string deny;
  for (const auto& rule : local_harness::opencode_sandbox_denied_read_paths_in(slot.home))
    deny += " (" + std::string(rule.kind) + " \"" + rule.path.string() + "\")";
  for (std::string_view rel : {".mozilla", ".config/google-chrome", ".config/chromium", ".cache/com.tessivar.desktop",
                               ".local/share/com.tessivar.desktop"})
    deny += " (subpath \"" + (slot.home / rel).string() + "\")";
  const std::string head =
      "(version 1)\n(deny default)\n(allow process*)\n(allow signal)\n(allow sysctl-read)\n(allow mach*)\n"
      "(deny mach-lookup (global-name \"com.apple.securityd\") (global-name \"com.apple.secd\"))\n"
      "(allow pseudo-tty)\n(allow ipc*)\n(allow file-read*)\n";
  const std::string writes = "(allow file-write*\n  (subpath \"" + (slot.base / "wt").string() + "\")\n  (subpath \"" +
                             (slot.base / "private").string() + "\")\n";
  const std::string tail =
      "  (literal \"/dev/null\")\n  (literal \"/dev/tty\")\n  (literal \"/dev/stdout\")\n"
      "  (literal \"/dev/stderr\")\n  (literal \"/dev/ptmx\"))\n(allow file-ioctl)\n"
      "(allow network-outbound (remote tcp \"localhost:40009\"))\n";
  const std::string text = head + "(deny file-read*" + deny + ")\n" + writes + tail;
  slot.profile = slot.base / "p.sb";
  (void)files::write_atomic(slot.profile, text, 0644);
  return slot;
}

// Spawn to the exit of /bin/true under the launcher, for a home of
// state.range(0) top-level entries and state.range(1) folders in each of
// ~/.config and ~/.cache, beside plain bubblewrap (the system read-only,
// /dev and /proc) in the same run. With state.range(2) = 1, on a system
// that refuses the launcher its own mounts, so that bubblewrap makes them
// all (the first refused try included).
void BM_ConfinedStartByHomeSize(benchmark::State& state) {
  if (::access(sandbox::kBwrap, X_OK) != 0) return state.SkipWithError("/usr/bin/bwrap is not installed");
  const BenchHome& home = bench_home(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (home.profile.empty()) return state.SkipWithError("cannot make the bench home");
  proc::Command ours(TESSIVAR_BENCH_SANDBOX, {"-f", home.profile.string(), "/bin/true"});
  if (state.range(2) == 1) {
    ours.args.insert(ours.args.begin(), {std::to_string(EPERM), ours.program});
    ours.program = TESSIVAR_BENCH_RESTRICTED_SYSTEM;
  }
  ours.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", (home.base / "private").string()}};
  ours.err = proc::Stdio::Pipe;
  proc::Command plain(sandbox::kBwrap, {"--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "--dev", "/dev",
                                        "--proc", "/proc", "--", "/bin/true"});
  plain.env = ours.env;
  const Alternated run = alternate(state, ours, plain, "plain bubblewrap");
  if (run.failed) return state.SkipWithError(run.failed->c_str());
  state.counters["ours_ms"] = bench_support::median(run.ours_wall);
  state.counters["plain_bwrap_ms"] = bench_support::median(run.peer_wall);
  state.counters["ours_over_plain"] = bench_support::median(run.ratio);
}
BENCHMARK(BM_ConfinedStartByHomeSize)
    ->ArgNames({"home_entries", "config_and_cache_entries", "bwrap_makes_covers"})
    ->Args({20, 0, 0})
    ->Args({2000, 0, 0})
    ->Args({20000, 0, 0})
    ->Args({20, 500, 0})
    ->Args({2000, 500, 0})
    ->Args({20, 0, 1})
    ->Args({2000, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8)
    ->UseRealTime();

// A user's home with sealed Devin's profile written for it as the harness
// writes it, under /var/tmp, and `cli_files` empty files and a tenth as
// many folders directly in Devin's state folder (~/.local/share/devin/cli),
// as an earlier version's programs may have left them; with `history`, the
// months of logs and transcripts a user's own Devin keeps in the folders it
// shares with a sealed one: 10,000 files in cli/logs and 10,000 in 200
// folders of cli/transcripts.
struct DevinHome : BenchHome {
  fs::path private_home;
};

// Sets the variables the profile writer reads for the time of one write.
struct BenchEnv {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  ~BenchEnv() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
};

const DevinHome& devin_home(int cli_files, bool history = false) {
  static std::map<std::pair<int, bool>, DevinHome> made;
  static auto proxy = opencode_egress::start_devin_egress_proxy();
  auto& slot = made[{cli_files, history}];
  if (!slot.base.empty() || !proxy) return slot;
  std::string pattern = "/var/tmp/tessivar-devin-bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) return slot;
  slot.base = pattern;
  slot.home = slot.base / "home";
  const fs::path& home = slot.home;
  BenchEnv env;
  env.set("HOME", home.string());
  env.set("XDG_DATA_HOME", (home / ".local/share").string());
  env.set("XDG_CONFIG_HOME", (home / ".config").string());
  env.set("XDG_STATE_HOME", (home / ".local/state").string());
  env.set("XDG_CACHE_HOME", (home / ".cache").string());
  local_harness::DevinRuntimeIsolation iso{home / ".local/share/com.tessivar.desktop/provider-homes/devin/t1",
                                           slot.base / "tmp", *proxy};
  fs::create_directories(iso.private_home);
  fs::create_directories(iso.temp_root);
  fs::create_directories(slot.base / "wt");
  const fs::path cli = home / ".local/share/devin/cli";
  fs::create_directories(cli);
  for (int i = 0; i < cli_files; ++i) (void)files::write_atomic(cli / ("left-" + std::to_string(i)), "", 0644);
  for (int i = 0; i < cli_files / 10; ++i) fs::create_directory(cli / ("folder-" + std::to_string(i)));
  if (history) {
    const auto make = [](const fs::path& path) {
      core::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    };
    fs::create_directories(cli / "logs");
    for (int i = 0; i < 10000; ++i) make(cli / "logs" / fmt::format("devin-{}.log", i));
    for (int folder = 0; folder < 200; ++folder) {
      const fs::path session = cli / "transcripts" / fmt::format("session-{}", folder);
      fs::create_directories(session);
      for (int i = 0; i < 50; ++i) make(session / fmt::format("{}.json", i));
    }
  }
  auto written = local_harness::write_devin_sandbox_profile(iso, slot.base / "wt", false);
  if (!written) return slot;
  slot.private_home = iso.private_home;
  slot.profile = *written;
  return slot;
}

// Spawn to the exit of /bin/true under the launcher with sealed Devin's
// profile, for a Devin state folder holding state.range(0) files (and a
// tenth as many folders) left there, beside the same launch with that
// folder clean, in one run: the launch must cost the same whatever that
// folder holds. With state.range(1) = 1, on a system that refuses the
// launcher its own mounts.
void BM_SealedDevinStartByLeftFiles(benchmark::State& state) {
  if (::access(sandbox::kBwrap, X_OK) != 0) return state.SkipWithError("/usr/bin/bwrap is not installed");
  const DevinHome& full = devin_home(static_cast<int>(state.range(0)));
  const DevinHome& clean = devin_home(0);
  if (full.profile.empty() || clean.profile.empty()) return state.SkipWithError("cannot make the bench homes");
  auto command = [&](const DevinHome& home) {
    proc::Command cmd(TESSIVAR_BENCH_SANDBOX, {"-f", home.profile.string(), "/bin/true"});
    if (state.range(1) == 1) {
      cmd.args.insert(cmd.args.begin(), {std::to_string(EPERM), cmd.program});
      cmd.program = TESSIVAR_BENCH_RESTRICTED_SYSTEM;
    }
    cmd.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.private_home.string()}};
    cmd.err = proc::Stdio::Pipe;
    cmd.cwd = home.base / "wt";
    return cmd;
  };
  const Alternated run = alternate(state, command(full), command(clean), "the launcher in a clean home");
  if (run.failed) return state.SkipWithError(run.failed->c_str());
  state.counters["left_files_ms"] = bench_support::median(run.ours_wall);
  state.counters["clean_ms"] = bench_support::median(run.peer_wall);
  state.counters["left_over_clean"] = bench_support::median(run.ratio);
}
BENCHMARK(BM_SealedDevinStartByLeftFiles)
    ->ArgNames({"cli_files", "bwrap_makes_covers"})
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->UseRealTime();

// `program` run in the worktree under sealed Devin's profile, whose file
// places make the launcher act on some of the program's calls, beside the
// same under a profile without file places (or, with
// TESSIVAR_BENCH_SANDBOX_BEFORE, under sealed Devin's profile with that
// earlier build of the launcher), in one run.
Alternated devin_in_worktree_beside_plain(benchmark::State& state, const std::vector<std::string>& program) {
  const DevinHome& devin = devin_home(0);
  if (devin.profile.empty()) {
    Alternated failed;
    failed.failed = "cannot make the bench home";
    return failed;
  }
  auto command = [&](const fs::path& profile, const fs::path& cwd, const fs::path& home,
                     const char* launcher = TESSIVAR_BENCH_SANDBOX) {
    proc::Command cmd(launcher, {"-f", profile.string()});
    cmd.args.insert(cmd.args.end(), program.begin(), program.end());
    cmd.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}};
    cmd.err = proc::Stdio::Pipe;
    cmd.cwd = cwd;
    return cmd;
  };
  const fs::path plain = bench_profile().parent_path();
  const char* before = std::getenv("TESSIVAR_BENCH_SANDBOX_BEFORE");
  if (before && *before)
    return alternate(state, command(devin.profile, devin.base / "wt", devin.private_home),
                     command(devin.profile, devin.base / "wt", devin.private_home, before), "the earlier launcher");
  return alternate(state, command(devin.profile, devin.base / "wt", devin.private_home),
                   command(bench_profile(), plain / "wt", plain / "home"), "the launcher without file places");
}

// 2,000 files made (and each written) in the worktree under sealed Devin's
// profile, whose state folder makes the launcher act on the program's
// openings for writing, beside the same under a profile without such a
// folder (or with TESSIVAR_BENCH_SANDBOX_BEFORE, under an earlier build of
// the launcher), in one run: what handing those calls over costs a program
// that writes many files.
void BM_SealedDevinWritesManyFiles(benchmark::State& state) {
  if (::access(sandbox::kBwrap, X_OK) != 0) return state.SkipWithError("/usr/bin/bwrap is not installed");
  const Alternated run = devin_in_worktree_beside_plain(
      state, {"/bin/sh", "-c", "i=0; while [ $i -lt 2000 ]; do echo x > \"f$i\"; i=$((i+1)); done"});
  if (run.failed) return state.SkipWithError(run.failed->c_str());
  state.counters["devin_ms"] = bench_support::median(run.ours_wall);
  state.counters["plain_ms"] = bench_support::median(run.peer_wall);
  state.counters["devin_over_plain"] = bench_support::median(run.ratio);
}
BENCHMARK(BM_SealedDevinWritesManyFiles)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

// The same program under sealed Devin's profile, writing at `devin_place`,
// beside it under a profile without file places, writing in its worktree at
// `plain_place`, in one run. With TESSIVAR_BENCH_SANDBOX_BEFORE naming
// another build of the launcher (an earlier commit's), beside the same under
// sealed Devin's profile with that one instead.
Alternated devin_beside_plain(benchmark::State& state, const std::vector<std::string>& program,
                              const std::string& devin_place, const std::string& plain_place) {
  const DevinHome& devin = devin_home(0);
  if (devin.profile.empty()) {
    Alternated failed;
    failed.failed = "cannot make the bench home";
    return failed;
  }
  const char* before = std::getenv("TESSIVAR_BENCH_SANDBOX_BEFORE");
  auto command = [&](const fs::path& profile, const fs::path& cwd, const fs::path& home, const std::string& place,
                     const char* launcher = TESSIVAR_BENCH_SANDBOX) {
    proc::Command cmd(launcher, {"-f", profile.string()});
    cmd.args.insert(cmd.args.end(), program.begin(), program.end());
    cmd.args.push_back(place);
    cmd.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}};
    cmd.err = proc::Stdio::Pipe;
    cmd.cwd = cwd;
    return cmd;
  };
  const fs::path plain = bench_profile().parent_path();
  const std::string place = (devin.home / ".local/share/devin/cli" / devin_place).string();
  if (before && *before)
    return alternate(state, command(devin.profile, devin.base / "wt", devin.private_home, place),
                     command(devin.profile, devin.base / "wt", devin.private_home, place, before),
                     "the earlier launcher");
  return alternate(state, command(devin.profile, devin.base / "wt", devin.private_home, place),
                   command(bench_profile(), plain / "wt", plain / "home", (plain / "wt" / plain_place).string()),
                   "the launcher without file places");
}

// 2,000 appends, each opening the file anew, at one of sealed Devin's file
// places (which the launcher opens for it), beside the same in a worktree
// under a profile without file places.
void BM_SealedDevinAppendsAtItsPlaces(benchmark::State& state) {
  if (::access(sandbox::kBwrap, X_OK) != 0) return state.SkipWithError("/usr/bin/bwrap is not installed");
  const Alternated run =
      devin_beside_plain(state, {"/bin/sh", "-c", "i=0; while [ $i -lt 2000 ]; do echo x >> \"$0\"; i=$((i+1)); done"},
                         "installation_id", "installation_id");
  if (run.failed) return state.SkipWithError(run.failed->c_str());
  state.counters["devin_ms"] = bench_support::median(run.ours_wall);
  state.counters["plain_ms"] = bench_support::median(run.peer_wall);
  state.counters["devin_over_plain"] = bench_support::median(run.ratio);
}
BENCHMARK(BM_SealedDevinAppendsAtItsPlaces)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

// 300 transactions of one row each into sealed Devin's sessions database
// in rollback-journal mode (state.range(0): SQLite's synchronous setting,
// 0 when nothing is synced, 2 when every commit is), beside the same into a
// database in a worktree under a profile without file places.
void BM_SealedDevinSQLiteTransactions(benchmark::State& state) {
  if (::access(sandbox::kBwrap, X_OK) != 0) return state.SkipWithError("/usr/bin/bwrap is not installed");
  if (::access("/usr/bin/python3", X_OK) != 0) return state.SkipWithError("python3 is not installed");
  const std::string writer =
      "import sqlite3, sys\n"
      "con = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
      "con.execute('PRAGMA journal_mode=DELETE')\n"
      "con.execute('PRAGMA synchronous=" +
      std::to_string(state.range(0)) +
      "')\n"
      "con.execute('CREATE TABLE IF NOT EXISTS s(x)')\n"
      "for i in range(300): con.execute('INSERT INTO s VALUES(?)', (i,))\n";
  const Alternated run = devin_beside_plain(state, {"/usr/bin/python3", "-c", writer}, "sessions.db", "sessions.db");
  if (run.failed) return state.SkipWithError(run.failed->c_str());
  state.counters["devin_ms"] = bench_support::median(run.ours_wall);
  state.counters["plain_ms"] = bench_support::median(run.peer_wall);
  state.counters["devin_over_plain"] = bench_support::median(run.ratio);
}
BENCHMARK(BM_SealedDevinSQLiteTransactions)
    ->ArgNames({"synchronous"})
    ->Arg(0)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6)
    ->UseRealTime();

// From inside, for the bench below: holds the lock the host waits on (every
// process it starts holds it too, so it is free once all have ended), runs
// `busy` endless loops, each in a session of its own with `sessions` = 1,
// and with `fill` = 1 keeps its standard error full; and reads the denied
// plugin list over and over, noting the time of each read that found it.
constexpr const char* kLoadingAgent = R"SH(
wt=$1 p=$2 busy=$3 sessions=$4 fill=$5
exec 9>> "$wt/alive" && flock -x 9 || exit 1
[ "$fill" = 1 ] && cat /dev/zero >&2 &
i=0
while [ $i -lt "$busy" ]; do
  if [ "$sessions" = 1 ]; then setsid sh -c 'while :; do :; done' & else (while :; do :; done) & fi
  i=$((i+1))
done
python3 -c '
import os, sys, time
out = os.open(sys.argv[2], os.O_WRONLY | os.O_APPEND | os.O_CREAT)
os.write(out, b"reading\n")
while True:
    try:
        with open(sys.argv[1], "rb") as f:
            f.read()
    except OSError:
        continue
    os.write(out, b"%d\n" % time.monotonic_ns())
' "$p/discovered/secret" "$wt/reads" &
until [ -s "$wt/reads" ]; do sleep 0.01; done
echo started > "$wt/agent-started"
wait
)SH";

// The instant in which sealed Devin's plugin list stays in view once the
// host replaced the folder a cover keeps it out of view in, counted from
// the rename of a new folder over it: until the watch has ended bubblewrap
// (killed_ms), until the program's last read that found the list
// (last_read_ms, its longest over the runs, 0 when none did; and how many
// reads did), until every process of the program has ended (ended_ms), and
// until the launcher has kept the places and exited (exited_ms).
// For an idle program beside one that keeps every CPU busy (twice as many
// endless loops as CPUs; state.range(0) = 1), in sessions of their own
// (state.range(0) = 2), and, with state.range(1) = 1, keeps its standard
// error full: nothing drains it until the program has ended. A run not
// ended within 30 s is killed and reported as such.
void BM_SealedDevinEndsWhenItsPluginFolderIsReplaced(benchmark::State& state) {
  if (::access(sandbox::kBwrap, X_OK) != 0) return state.SkipWithError("/usr/bin/bwrap is not installed");
  if (::access("/usr/bin/python3", X_OK) != 0) return state.SkipWithError("python3 is not installed");
  const DevinHome& devin = devin_home(0);
  if (devin.profile.empty()) return state.SkipWithError("cannot make the bench home");
  const fs::path wt = devin.base / "wt", cli = devin.home / ".local/share/devin/cli";
  const long busy = state.range(0) == 0 ? 0 : 2 * std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
  proc::Command cmd(TESSIVAR_BENCH_SANDBOX, {"-f", devin.profile.string(), "/bin/sh", "-c", kLoadingAgent, "agent",
                                             wt.string(), (cli / "plugins").string(), std::to_string(busy),
                                             state.range(0) == 2 ? "1" : "0", std::to_string(state.range(1))});
  cmd.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", devin.private_home.string()}};
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Pipe;
  cmd.cwd = wt;
  std::vector<double> kills, last_reads, ends, exits, reads;
  for (auto _ : state) {
    std::error_code ec;
    for (const char* name : {"agent-started", "reads"}) fs::remove(wt / name, ec);
    fs::remove_all(devin.base / "staged", ec);
    fs::create_directories(devin.base / "staged/discovered");
    (void)files::write_atomic(devin.base / "staged/discovered/secret", "SECRET\n", 0644);
    auto child = proc::spawn(cmd);
    if (!child) return state.SkipWithError(child.error().c_str());
    for (int i = 0; i < 6000 && !fs::exists(wt / "agent-started"); ++i) std::this_thread::sleep_for(10ms);
    if (!fs::exists(wt / "agent-started")) {
      ::kill(-child->pid(), SIGKILL);
      return state.SkipWithError("the program did not start");
    }
    std::this_thread::sleep_for(300ms);  // every loop running
    // bubblewrap, the launcher's one child, which the watch kills.
    core::UniqueFd bwrap;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(child->pid()) + "/task", ec)) {
      std::istringstream children(
          files::read_regular(task.path() / "children", 4096, files::Links::Follow).value_or(""));
      for (pid_t pid; !bwrap && children >> pid;) bwrap.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    }
    if (!bwrap) {
      ::kill(-child->pid(), SIGKILL);
      (void)proc::collect_output(*child, 120s);
      return state.SkipWithError("no bubblewrap under the launcher");
    }
    core::UniqueFd lock(::open((wt / "alive").c_str(), O_WRONLY | O_CLOEXEC));
    core::UniqueFd launcher(static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0)));
    using Clock = std::chrono::steady_clock;
    auto ended = std::async(std::launch::async, [&]() -> std::optional<std::array<Clock::time_point, 3>> {
      pollfd gone{bwrap.get(), POLLIN, 0};
      if (::poll(&gone, 1, 30000) != 1) return std::nullopt;
      const auto killed = Clock::now();
      if (::flock(lock.get(), LOCK_EX) != 0) return std::nullopt;
      const auto all_ended = Clock::now();
      pollfd exited{launcher.get(), POLLIN, 0};
      if (::poll(&exited, 1, 30000) != 1) return std::nullopt;
      return std::array{killed, all_ended, Clock::now()};
    });
    const auto start = Clock::now();
    fs::rename(devin.base / "staged", cli / "plugins", ec);
    const auto times = ended.get();
    if (!times) ::kill(-child->pid(), SIGKILL);
    auto out = proc::collect_output(*child, 120s);
    fs::remove_all(cli / "plugins", ec);
    fs::create_directory(cli / "plugins", ec);
    if (!times) return state.SkipWithError("the run was not ended within 30 s");
    if (!out || out->status.signal() != SIGKILL)
      return state.SkipWithError("the program was not ended for the replaced folder");
    auto ms = [&](std::chrono::steady_clock::time_point at) {
      return std::chrono::duration<double, std::milli>(at - start).count();
    };
    kills.push_back(ms((*times)[0]));
    ends.push_back(ms((*times)[1]));
    exits.push_back(ms((*times)[2]));
    std::istringstream lines(files::read_regular(wt / "reads", 64 << 20, files::Links::NoFollow).value_or(""));
    double last = 0, count = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line == "reading") continue;
      last = ms(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(std::stoll(line))));
      ++count;
    }
    last_reads.push_back(last);
    reads.push_back(count);
  }
  state.counters["killed_ms"] = bench_support::median(kills);
  state.counters["last_read_ms"] = bench_support::median(last_reads);
  state.counters["longest_read_ms"] = last_reads.empty() ? 0 : *std::max_element(last_reads.begin(), last_reads.end());
  state.counters["reads"] = bench_support::median(reads);
  state.counters["ended_ms"] = bench_support::median(ends);
  state.counters["exited_ms"] = bench_support::median(exits);
}
BENCHMARK(BM_SealedDevinEndsWhenItsPluginFolderIsReplaced)
    ->ArgNames({"busy", "fills_output"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

// 1,000 loopback UDP sockets bound (each closed again; Landlock refuses TCP
// binds), which the launcher binds for a sealed Devin, and 5,000 truncations and syncs of a worktree file,
// which are the kernel's to run, each beside the same without file places: at the program's first
// free descriptor (truncations = 1), and at descriptor 100 (truncations = 2), from which on a
// sealed Devin's syncs and truncations pass by the launcher, as its journal's may be there.
void BM_SealedDevinCallsTheLauncherActsOn(benchmark::State& state) {
  if (::access(sandbox::kBwrap, X_OK) != 0) return state.SkipWithError("/usr/bin/bwrap is not installed");
  if (::access("/usr/bin/python3", X_OK) != 0) return state.SkipWithError("python3 is not installed");
  const std::string binds = R"PY(
import socket
for _ in range(1000):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.close()
)PY";
  const std::string truncations = R"PY(
import os, sys
fd = os.open("truncated", os.O_RDWR | os.O_CREAT, 0o600)
if len(sys.argv) > 1:
    fd = os.dup2(fd, int(sys.argv[1]))
for i in range(5000):
    os.ftruncate(fd, i % 64)
    os.fdatasync(fd)
)PY";
  std::vector<std::string> program = {"/usr/bin/python3", "-c", state.range(0) == 0 ? binds : truncations};
  if (state.range(0) == 2) program.emplace_back("100");
  const Alternated run = devin_in_worktree_beside_plain(state, program);
  if (run.failed) return state.SkipWithError(run.failed->c_str());
  state.counters["devin_ms"] = bench_support::median(run.ours_wall);
  state.counters["plain_ms"] = bench_support::median(run.peer_wall);
  state.counters["devin_over_plain"] = bench_support::median(run.ratio);
}
BENCHMARK(BM_SealedDevinCallsTheLauncherActsOn)
    ->ArgNames({"truncations"})
    ->Args({0})
    ->Args({1})
    ->Args({2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6)
    ->UseRealTime();

// A CPU-bound program (two workers, as a build of two jobs) under sealed
// Devin's profile, beside the same program unsealed, both beside two endless
// loops of the user's on the same two CPUs (this process, the loops and both
// programs are kept to CPUs 0 and 1): a sealed program's work must take
// about the wall time of the unsealed one, as it competes for the CPU as
// the user's other programs do.
void BM_SealedCpuBoundProgramBesideBusyLoops(benchmark::State& state) {
  if (::access(sandbox::kBwrap, X_OK) != 0) return state.SkipWithError("/usr/bin/bwrap is not installed");
  const DevinHome& devin = devin_home(0);
  if (devin.profile.empty()) return state.SkipWithError("cannot make the bench home");
  cpu_set_t two, before;
  CPU_ZERO(&two);
  CPU_SET(0, &two);
  CPU_SET(1, &two);
  if (::sched_getaffinity(0, sizeof(before), &before) != 0 || ::sched_setaffinity(0, sizeof(two), &two) != 0)
    return state.SkipWithError("cannot keep this process to CPUs 0 and 1");
  const std::string work = "w() { i=0; while [ $i -lt 400000 ]; do i=$((i+1)); done; }; w & w & wait";
  proc::Command sealed(TESSIVAR_BENCH_SANDBOX, {"-f", devin.profile.string(), "/bin/sh", "-c", work});
  sealed.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", devin.private_home.string()}};
  sealed.err = proc::Stdio::Pipe;
  sealed.cwd = devin.base / "wt";
  proc::Command unsealed("/bin/sh", {"-c", work});
  unsealed.env = {{"PATH", "/usr/bin:/bin"}};
  unsealed.cwd = devin.base / "wt";
  std::vector<proc::Child> loops;
  for (int i = 0; i < 2; ++i) {
    proc::Command loop("/bin/sh", {"-c", "while :; do :; done"});
    loop.env = {{"PATH", "/usr/bin:/bin"}};
    if (auto child = proc::spawn(loop)) loops.push_back(std::move(*child));
  }
  const Alternated run = loops.size() == 2 ? alternate(state, sealed, unsealed, "the unsealed program") : Alternated{};
  for (proc::Child& loop : loops) {
    ::kill(-loop.pid(), SIGKILL);
    (void)proc::collect_output(loop, 60s);
  }
  ::sched_setaffinity(0, sizeof(before), &before);
  if (loops.size() != 2) return state.SkipWithError("cannot start the busy loops");
  if (run.failed) return state.SkipWithError(run.failed->c_str());
  state.counters["sealed_ms"] = bench_support::median(run.ours_wall);
  state.counters["unsealed_ms"] = bench_support::median(run.peer_wall);
  state.counters["sealed_over_unsealed"] = bench_support::median(run.ratio);
}
BENCHMARK(BM_SealedCpuBoundProgramBesideBusyLoops)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

// A sealed Devin run that writes one log, from spawn to the launcher's exit,
// with the months of history a user's own Devin keeps in the folders it
// shares with a sealed one (devin_home's `history`), beside the same run in a
// clean home, in one run: the end keeps to the user what the run changed, so
// the history must cost next to nothing. Medians of the wall time and of the
// CPU time of all the processes of one launch.
void BM_SealedDevinRunByHistory(benchmark::State& state) {
  if (::access(sandbox::kBwrap, X_OK) != 0) return state.SkipWithError("/usr/bin/bwrap is not installed");
  const DevinHome& kept = devin_home(0, true);
  const DevinHome& clean = devin_home(0);
  if (kept.profile.empty() || clean.profile.empty()) return state.SkipWithError("cannot make the bench homes");
  auto command = [&](const DevinHome& home) {
    const std::string log = (home.home / ".local/share/devin/cli/logs/run.log").string();
    proc::Command cmd(TESSIVAR_BENCH_SANDBOX, {"-f", home.profile.string(), "/bin/sh", "-c", "echo x > \"$0\"", log});
    cmd.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.private_home.string()}};
    cmd.err = proc::Stdio::Pipe;
    cmd.cwd = home.base / "wt";
    return cmd;
  };
  std::vector<double> kept_wall, kept_cpu, clean_wall, clean_cpu;
  bool kept_first = true;
  for (auto _ : state) {
    std::optional<Cost> a, b;
    if (kept_first) {
      a = launch(command(kept));
      b = launch(command(clean));
    } else {
      b = launch(command(clean));
      a = launch(command(kept));
    }
    kept_first = !kept_first;
    if (!a || !b) return state.SkipWithError("the launcher failed");
    kept_wall.push_back(a->wall_ms);
    kept_cpu.push_back(a->cpu_ms);
    clean_wall.push_back(b->wall_ms);
    clean_cpu.push_back(b->cpu_ms);
  }
  state.counters["history_ms"] = bench_support::median(kept_wall);
  state.counters["clean_ms"] = bench_support::median(clean_wall);
  state.counters["history_cpu_ms"] = bench_support::median(kept_cpu);
  state.counters["clean_cpu_ms"] = bench_support::median(clean_cpu);
}
BENCHMARK(BM_SealedDevinRunByHistory)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

// /bin/true under the sandbox launcher beside the same under bubblewrap
// alone, in one run: the launcher's own cost (profile, probe of user
// namespaces, the relay and Landlock inside) over the namespaces' cost.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/files.hpp"
#include "core/process.hpp"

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

void run_or_skip(benchmark::State& state, const proc::Command& cmd) {
  if (::access("/usr/bin/bwrap", X_OK) != 0) {
    state.SkipWithError("/usr/bin/bwrap is not installed");
    return;
  }
  for (auto _ : state) {
    auto out = proc::run(cmd, 60s);
    if (!out || !out->status.success()) {
      state.SkipWithError(out ? ("failed: " + out->err).c_str() : "could not run");
      return;
    }
  }
}

void BM_TrueUnderBwrap(benchmark::State& state) {
  run_or_skip(state, proc::Command("/usr/bin/bwrap", {"--ro-bind", "/", "/", "--unshare-all", "/bin/true"}));
}
BENCHMARK(BM_TrueUnderBwrap)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_TrueUnderSandboxLauncher(benchmark::State& state) {
  proc::Command cmd(TESSIVAR_BENCH_SANDBOX, {"-f", bench_profile().string(), "/bin/true"});
  cmd.env = {{"PATH", "/usr/bin:/bin"}};
  run_or_skip(state, cmd);
}
BENCHMARK(BM_TrueUnderSandboxLauncher)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

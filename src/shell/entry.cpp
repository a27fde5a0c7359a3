#include "shell/entry.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/perf.hpp"
#include "core/diag.hpp"
#include "core/files.hpp"
#include "core/panic.hpp"
#include "framework/desktop_backend.hpp"
#include "framework/model_backend.hpp"
#include "shell/crash_reporter.hpp"
#include "shell/exit_signals.hpp"
#include "shell/startup.hpp"

namespace tessivar_desktop {

namespace {
void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: tessivar-desktop [--headless] [tessivar://…]\n"
               "       tessivar-desktop --version\n"
               "\n"
               "--headless  answer IPC calls given as JSON lines on standard input; without it\n"
               "            the windows open on the X display named by DISPLAY\n");
}
// Causes the named fatal signal the way a fault would. Used by tests only.
// The undefined-behaviour checker would report the fault instead of letting
// it happen.
[[gnu::no_sanitize_undefined]] void inject_fatal_fault(std::string_view name) {
  if (name == "SIGSEGV") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  } else if (name == "SIGFPE") {
    // Both operands unknown to the compiler: a real division instruction.
    volatile int dividend = 1;
    volatile int zero = 0;
    volatile int quotient = dividend / zero;
    (void)quotient;
  } else if (name == "SIGILL") {
    __builtin_trap();
  } else if (name == "SIGABRT") {
    std::abort();
  } else if (name == "SIGBUS") {
    ::raise(SIGBUS);
  }
}

std::atomic<bool> data_folder_held{false};

// One copy of the program runs per data folder. A second would follow the
// same agents, and its start, which settles what runs that ended left behind
// and adopts the agents of the task file, would undo what the first one holds
// (an agent paused for host git, say). The lock is the kernel's: it goes with
// the process however that ends, and no child keeps it (the descriptor is
// close-on-exec, and the program starts children only by exec). Answers false
// when another copy holds it; where no lock can be had at all, the program
// runs, as it did before, and says so.
bool hold_data_folder() {
  auto dir = files::app_data_dir();
  if (!dir) return true;
  auto lock = [&]() -> Result<std::optional<files::FileLock>> {
    TRY_STATUS(files::create_private_dirs(*dir));
    return files::FileLock::try_exclusive(*dir / kInstanceLock);
  }();
  if (!lock) {
    diag::line("Desktop", "cannot tell whether another copy runs with the data folder " + dir->string(), lock.error());
    return true;
  }
  if (!*lock) {
    std::fprintf(stderr, "tessivar-desktop: another copy is already running with the data folder %s; quit it first\n",
                 dir->c_str());
    return false;
  }
  static auto* held = new std::optional<files::FileLock>;  // released by the process's end
  held->emplace(std::move(**lock));
  data_folder_held.store(true);
  return true;
}

}  // namespace

bool holds_data_folder() { return data_folder_held.load(); }

int main(int argc, char** argv) {
  perf::boot_start();
  bool headless = false;
  std::vector<std::string> deep_links;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--version") {
      std::printf("tessivar-desktop %s\n", TESSIVAR_VERSION);
      return 0;
    }
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
    if (a == "--headless") {
      headless = true;
    } else if (!a.starts_with("-")) {
      deep_links.emplace_back(a);
    } else {
      std::fprintf(stderr, "tessivar-desktop: unknown option %s\n", argv[i]);
      usage(stderr);
      return 2;
    }
  }
  // Before anything is loaded, looked at or changed.
  if (!hold_data_folder()) return kAnotherCopyRuns;
  shell::RunOptions options;
  options.headless = headless;
  if (!headless) {
    // The window layer is a module of its own, loaded only here: a headless
    // run maps none of the toolkit.
    auto module = framework::desktop_module_beside_program();
    auto open = module ? framework::load_desktop_module(*module) : Result<framework::OpenDesktop>(fail(module.error()));
    if (!open) {
      std::fprintf(stderr, "tessivar-desktop: %s\n", open.error().c_str());
      return 2;
    }
    perf::mark("window-module-loaded");
    auto desktop = (*open)();
    if (!desktop) {
      std::fprintf(stderr, "tessivar-desktop: no display; start it with --headless\n");
      return 2;
    }
    options.backend = std::move(*desktop);
  }
  auto guard = crash_reporter::init(crash_reporter::build_settings());
  // Tests of the crash reporter: a real fault of the kind named.
  if (const char* fault = std::getenv("TESSIVAR_TEST_FATAL_SIGNAL")) inject_fatal_fault(fault);
  if (headless)
    options.backend = std::make_shared<framework::ModelBackend>(
        framework::ModelBackend::Options{.use_system_opener = true, .desktop_tray = true});
  options.deep_links = std::move(deep_links);
  shell::run(std::move(options));
}

}  // namespace tessivar_desktop

namespace shell {

namespace {

// Sessions usually start programs with a soft limit of 1,024 descriptors,
// far below what the system allows: proxies, IPC, spawns and the removal of
// deep worktrees share one table, so the program takes what it may.
// Children inherit the raised limit; posix_spawn has no way to hand them the
// old one, and git removing a deep linked worktree needs it too.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int process_entry(int argc, char** argv) {
  // A write to a pipe whose reader has gone must fail, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  int status = 0;
  bool clean = core::run_catching("main", [&] { status = tessivar_desktop::main(argc, argv); });
  if (clean) return status;
  // The report is spooled by now. Worker, reader and pool threads still run:
  // the process ends here, without tearing down the objects they use, and
  // without the exit hooks, so no agent may stay paused for host git.
  shell::let_go_before_ending();
  std::fflush(nullptr);
  ::_exit(101);
}

}  // namespace shell

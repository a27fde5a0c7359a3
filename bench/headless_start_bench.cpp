// The headless program's start and idle memory beside python3's, taken in
// turn within each iteration so that a shared machine's load weighs on both:
// - start: from spawning `tessivar-desktop --headless` to the first answer
//   line of a list_tasks request, against spawning `python3 -c pass` to its
//   exit;
// - idle memory: the resident set of the program idle after its first
//   answer, against that of an idle `python3 -c 'import time; time.sleep()'`.
// - libraries: the shared libraries the idle program maps, beside python3's.
// - a 20 MB request line answered, against python3's json.loads of the line
//   (target: at most 2 times its time).
// - known tasks: the start to the first answer (to a task_status request)
//   with 500 tasks in the task file, each with a workspace of its own, once
//   with nothing to clean and once with what an ended run's checkpoint
//   builds left for each task (a staging folder, an index copy, a temporary
//   reference), made again before each start.
// python3 is the interpreter that `python3` on PATH runs, started directly: a
// version manager's shim on PATH would add a shell's start to Python's.
// TESSIVAR_BENCH_PROGRAM names another build of the program to time (an
// older one, for a before and after).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "hand_comparison.hpp"
#include "median.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A HOME and XDG folders of the program's own, empty.
struct Home {
  fs::path base;
  proc::Env env;
  Home() {
    char pattern[] = "/tmp/tessivar-bench-start-XXXXXX";
    base = ::mkdtemp(pattern);
    env = proc::inherit_env({"PATH"});
    for (auto [key, sub] : {std::pair{"HOME", ""},
                            {"XDG_DATA_HOME", ".local/share"},
                            {"XDG_CONFIG_HOME", ".config"},
                            {"XDG_STATE_HOME", ".local/state"},
                            {"XDG_CACHE_HOME", ".cache"}}) {
      fs::create_directories(base / sub);
      env.emplace_back(key, (base / sub).string());
    }
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

std::string python3() {
  static const std::string path = [] {
    proc::Command cmd("python3", {"-c", "import sys; print(sys.executable)"});
    cmd.env = proc::inherit_env({"PATH", "HOME"});
    auto out = proc::run(cmd, 60s);
    std::string text = out && out->status.success() ? out->out : "";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }();
  return path;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The headless program, asked once; ready() once its first answer came.
struct Program {
  proc::Child child;
  std::string error;

  // `first` is the first request's command and arguments.
  explicit Program(const Home& home, const std::string& first = R"("cmd":"list_tasks","args":{})") {
    const char* other = std::getenv("TESSIVAR_BENCH_PROGRAM");
    proc::Command cmd(other && *other ? other : TESSIVAR_BENCH_DESKTOP, {"--headless"});
    cmd.env = home.env;
    cmd.in = proc::Stdio::Pipe;
    cmd.out = proc::Stdio::Pipe;
    auto spawned = proc::spawn(cmd);
    if (!spawned) {
      error = spawned.error();
      return;
    }
    child = std::move(*spawned);
    const std::string request = R"({"id":1,)" + first + "}\n";
    if (::write(child.stdin_pipe().get(), request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      error = "the request was not written";
  }
  // Reads until the line that answers request 1, a minute at most.
  bool ready() { return answered(1); }
  // Reads until the line that answers request `id`, a minute at most.
  bool answered(int id) {
    if (!error.empty()) return false;
    const std::string start = R"({"id":)" + std::to_string(id) + ",";
    std::string seen;
    auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      pollfd p{child.stdout_pipe().get(), POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
      for (auto line : text::split(seen, '\n'))
        if (line.starts_with(start)) return true;
    }
    error = "no answer: " + seen.substr(0, 1000);
    return false;
  }
  // Its resident set in MiB.
  double rss_mib() const { return rss_of(child.pid()); }
  ~Program() {
    if (child.pid() <= 0) return;
    child.stdin_pipe().reset();
    (void)child.wait();
  }

  // The shared libraries a process maps, each counted once.
  static double libraries_of(pid_t pid) {
    auto maps = files::read_file("/proc/" + std::to_string(pid) + "/maps");
    if (!maps) return 0;
    std::set<std::string_view> found;
    for (auto line : text::split(*maps, '\n')) {
      auto slash = line.find('/');
      if (slash != std::string_view::npos && line.find(".so", slash) != std::string_view::npos)
        found.insert(line.substr(slash));
    }
    return static_cast<double>(found.size());
  }

  static double rss_of(pid_t pid) {
    auto status = files::read_file("/proc/" + std::to_string(pid) + "/status");
    if (!status) return 0;
    for (auto line : text::split(*status, '\n'))
      if (line.starts_with("VmRSS:")) return std::strtod(std::string(line.substr(6)).c_str(), nullptr) / 1024;
    return 0;
  }
};

void BM_HeadlessStartToFirstAnswer(benchmark::State& state) {
  if (python3().empty()) return state.SkipWithError("python3 does not run");
  Home home;
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    auto start = Clock::now();
    {
      Program program(home);  // ends before python3 starts
      if (!program.ready()) return state.SkipWithError(program.error.c_str());
      ours.push_back(ms_since(start));
    }
    start = Clock::now();
    proc::Command cmd(python3(), {"-c", "pass"});
    auto out = proc::run(cmd, 60s);
    if (!out || !out->status.success()) return state.SkipWithError("python3 -c pass failed");
    theirs.push_back(ms_since(start));
    state.SetIterationTime((ours.back() + theirs.back()) / 1000);
  }
  state.counters["ours_ms"] = bench_support::median(ours);
  state.counters["python3_ms"] = bench_support::median(theirs);
  state.counters["ratio"] = bench_support::median(ours) / bench_support::median(theirs);
}
BENCHMARK(BM_HeadlessStartToFirstAnswer)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

// A HOME whose task file knows `count` tasks of one repository, each with a
// workspace: a shared clone on its own branch.
struct KnownTasks {
  Home home;
  fs::path data = home.base / ".local/share" / files::kAppIdentifier;
  fs::path repo = home.base / "repo";
  std::vector<std::pair<std::string, fs::path>> tasks;  // id, workspace
  std::string head;
  std::string error;

  explicit KnownTasks(int count) {
    const fs::path workspaces = home.base / ".tessivar-worktrees" / "repo";
    const fs::path first = workspaces / "t0";
    fs::create_directories(workspaces);
    proc::Command made("/bin/sh",
                       {"-c",
                        "git init -q -b main \"$0\" && cd \"$0\" && git -c user.name=B -c "
                        "user.email=b@e.invalid commit -q --allow-empty -m base && git clone -q --shared "
                        "\"$0\" \"$1\" && git -C \"$1\" checkout -q -b tessivar-local-t0 && git rev-parse HEAD",
                        repo.string(), first.string()});
    made.env = home.env;
    auto out = proc::run(made, 60s);
    if (!out || !out->status.success()) {
      error = "the repository was not made";
      return;
    }
    head = std::string(text::trim(out->out));
    // The copies of one clone stand for clones of their own.
    std::string tasks_json;
    for (int i = 0; i < count; ++i) {
      const std::string id = "t" + std::to_string(i);
      const fs::path ws = workspaces / id;
      if (i > 0) fs::copy(first, ws, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      tasks.emplace_back(id, ws);
      if (i > 0) tasks_json += ",";
      tasks_json += R"({"task_id":")" + id + R"(","repo_full_name":"o/r","repo_root":")" + repo.string() +
                    R"(","worktree_path":")" + ws.string() + R"(","branch":"tessivar-local-)" + id +
                    R"(","base_sha":")" + head + R"(","execution_mode":"artifact","port":)" +
                    std::to_string(40000 + i) + "}";
    }
    fs::create_directories(data);
    std::ofstream(data / "local-harness.json")
        << R"({"repo_roots":{"o/r":")" << repo.string() << R"("},"tasks":[)" << tasks_json << "]}";
  }

  // What an ended run's builds leave: for each task a nonce index and a
  // sealed bundle in its staging folder, an index copy and a temporary
  // reference in its workspace.
  void leave_leftovers() const {
    const std::string nonce(24, 'a');
    for (const auto& [id, ws] : tasks) {
      const fs::path staging = data / "checkpoint-staging" / id;
      fs::create_directories(staging);
      std::ofstream(staging / (nonce + ".index")) << "index";
      std::ofstream(staging / (std::string(64, 'b') + ".bundle")) << std::string(4096, 'w');
      fs::create_directories(data / "index-views");
      std::ofstream(data / "index-views" / ("index-view-" + id)) << "index";
      const fs::path refs = ws / ".git/refs/tessivar/checkpoints" / id;
      fs::create_directories(refs);
      std::ofstream(refs / nonce) << head << "\n";
    }
  }
};

void BM_HeadlessStartWithKnownTasks(benchmark::State& state) {
  KnownTasks known(static_cast<int>(state.range(0)));
  if (!known.error.empty()) return state.SkipWithError(known.error.c_str());
  const bool leftovers = state.range(1) != 0;
  std::vector<double> ours;
  for (auto _ : state) {
    if (leftovers) known.leave_leftovers();
    const auto start = Clock::now();
    // A command that reads the task table and answers a short line.
    Program program(known.home, R"("cmd":"task_status","args":{"taskId":"t0"})");
    if (!program.ready()) return state.SkipWithError(program.error.c_str());
    ours.push_back(ms_since(start));
    state.SetIterationTime(ours.back() / 1000);
  }
  state.counters["ours_ms"] = bench_support::median(ours);
}
BENCHMARK(BM_HeadlessStartWithKnownTasks)
    ->ArgNames({"tasks", "leftovers"})
    ->Args({500, 0})
    ->Args({500, 1})
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

void BM_HeadlessIdleMemory(benchmark::State& state) {
  if (python3().empty()) return state.SkipWithError("python3 does not run");
  Home home;
  std::vector<double> ours, theirs, our_libraries, their_libraries;
  for (auto _ : state) {
    Program program(home);
    if (!program.ready()) return state.SkipWithError(program.error.c_str());
    proc::Command cmd(python3(), {"-c", "import time; time.sleep(60)"});
    auto python = proc::spawn(cmd);
    if (!python) return state.SkipWithError(python.error().c_str());
    std::this_thread::sleep_for(3s);  // both idle by now
    ours.push_back(program.rss_mib());
    theirs.push_back(Program::rss_of(python->pid()));
    our_libraries.push_back(Program::libraries_of(program.child.pid()));
    their_libraries.push_back(Program::libraries_of(python->pid()));
    (void)python->kill();
    (void)python->wait();
  }
  state.counters["ours_MiB"] = bench_support::median(ours);
  state.counters["python3_MiB"] = bench_support::median(theirs);
  state.counters["ratio"] = bench_support::median(ours) / bench_support::median(theirs);
  state.counters["ours_libraries"] = bench_support::median(our_libraries);
  state.counters["python3_libraries"] = bench_support::median(their_libraries);
}
BENCHMARK(BM_HeadlessIdleMemory)->Iterations(3)->Unit(benchmark::kSecond);

// A 20 MB request line whose argument holds one plain string (a capture body,
// refused for its size without anything written), from the first byte
// written to the answer read, beside python3's json.loads of the same line,
// timed within python3 (its start and the file's read do not count).
void BM_HeadlessLongStringLine(benchmark::State& state) {
  if (python3().empty()) return state.SkipWithError("python3 does not run");
  Home home;
  Program program(home);
  if (!program.ready()) return state.SkipWithError(program.error.c_str());
  const std::string body(20'000'000, 'a');
  const fs::path line_file = home.base / "line.json";
  {
    std::ofstream out(line_file, std::ios::binary);
    out << R"({"id":1,"cmd":"capture_wal_append","args":{"input":{"body":")" << body << "\"}}}";
  }
  proc::Command python(python3(), {"-c",
                                   "import json, sys, time\n"
                                   "line = open(sys.argv[1], encoding='utf-8').read()\n"
                                   "t = time.perf_counter()\n"
                                   "json.loads(line)\n"
                                   "print(time.perf_counter() - t)\n",
                                   line_file.string()});
  bench_support::HandComparison comparison(state);
  int id = 1;
  for (auto _ : state) {
    const std::string line = R"({"id":)" + std::to_string(++id) +
                             R"(,"cmd":"capture_wal_append","args":{"input":{"body":")" + body + "\"}}}\n";
    const auto start = Clock::now();
    if (!core::write_all(program.child.stdin_pipe().get(), line.data(), line.size()))
      return state.SkipWithError("the line was not written");
    if (!program.answered(id)) return state.SkipWithError(program.error.c_str());
    const double ours = bench_support::seconds_since(start);
    auto out = proc::run(python, 60s);
    if (!out || !out->status.success()) return state.SkipWithError("python3 json.loads failed");
    comparison.add(ours, std::strtod(std::string(text::trim(out->out)).c_str(), nullptr));
  }
  comparison.report();
}
BENCHMARK(BM_HeadlessLongStringLine)
    ->Name("HeadlessLongStringLine/20MB")
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

}  // namespace

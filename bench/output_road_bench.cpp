// Agent output from the pipe to the bridge's standard output: 1 M lines of
// about 100 bytes (one in ten coloured with escape sequences) go through an
// output reader into a sink that writes each event as the headless bridge
// does (its event line, through its line writer) to a pipe that is drained.
// Beside it, `cat` carries the same bytes from one pipe to another.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/os.hpp"
#include "core/process.hpp"
#include "framework/bridge.hpp"
#include "local_harness/runtime/output_reader.hpp"

namespace {

constexpr int kLines = 1'000'000;

const std::string& agent_output() {
  static const std::string data = [] {
    std::string out;
    out.reserve(static_cast<size_t>(kLines) * 104);
    for (int i = 0; i < kLines; ++i) {
      std::string line = "    Compiling service-" + std::to_string(i % 97) + " v0.1." + std::to_string(i % 13) +
                         " (/home/dev/src/service/crates/module_" + std::to_string(i) + ")";
      line.append(96 - std::min<size_t>(line.size(), 96), '.');
      if (i % 10 == 0) line = "\x1b[1m\x1b[32m" + line.substr(0, 84) + "\x1b[0m";
      out += line;
      out.push_back('\n');
    }
    return out;
  }();
  return data;
}

struct Pipe {
  core::UniqueFd read;
  core::UniqueFd write;
};
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  return {core::UniqueFd(fds[0]), core::UniqueFd(fds[1])};
}

// Reads a pipe to its end and answers how many lines went through.
size_t drain_lines(int fd) {
  char buffer[1 << 16];
  size_t lines = 0;
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return lines;
    for (ssize_t k = 0; k < got; ++k) lines += buffer[k] == '\n';
  }
}

void BM_OutputRoad_ours(benchmark::State& state) {
  const std::string& data = agent_output();
  size_t events = 0;
  for (auto _ : state) {
    Pipe agent = make_pipe();
    Pipe stdout_pipe = make_pipe();
    auto out = std::make_unique<framework::LineWriter>(stdout_pipe.write.get());
    local_harness::EventSink sink = [&out](std::string_view event, const json::Value& payload) {
      out->queue(framework::bridge_event_line(event, payload));  // as the bridge's event listener does
    };
    size_t drained = 0;
    std::thread drain([&] { drained = drain_lines(stdout_pipe.read.get()); });
    std::thread writer([&, fd = std::move(agent.write)] { (void)core::write_all(fd.get(), data.data(), data.size()); });
    auto [end, finished] = local_harness::end_of_stream_channel();
    local_harness::LocalExecutionBindingV1 binding{1, "attempt-1", "plan-rev-1", "sha256:abc", 7};
    local_harness::spawn_stripped_output_reader(std::move(agent.read), sink, "bench-task", binding,
                                                local_harness::new_output_counter(), std::move(end));
    if (!finished.recv_for(std::chrono::minutes(10))) state.SkipWithError("the reader did not finish");
    writer.join();
    out.reset();  // writes what is left
    stdout_pipe.write.reset();
    drain.join();
    events += drained;
  }
  state.SetItemsProcessed(static_cast<int64_t>(events));
}

void BM_OutputRoad_cat(benchmark::State& state) {
  const std::string& data = agent_output();
  size_t lines = 0;
  for (auto _ : state) {
    proc::Command cmd("cat");
    cmd.in = proc::Stdio::Pipe;
    cmd.out = proc::Stdio::Pipe;
    auto child = proc::spawn(cmd);
    if (!child) {
      state.SkipWithError(child.error().c_str());
      return;
    }
    std::thread writer([&, fd = std::move(child->stdin_pipe())] {
      (void)core::write_all(fd.get(), data.data(), data.size());
    });
    lines += drain_lines(child->stdout_pipe().get());
    writer.join();
    (void)child->wait();
  }
  state.SetItemsProcessed(static_cast<int64_t>(lines));
}

BENCHMARK(BM_OutputRoad_ours)->Name("OutputRoad/1M_lines/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OutputRoad_cat)->Name("OutputRoad/1M_lines/cat")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

/*
 * Compares a ping made through the device-local MCP layer with the bare cost of the pipes beneath
 * it. The launch record goes into an in-memory store first, because the spawn is given just the
 * key and that store. Each round then times both roads one after the other with the same id, so
 * drift in the machine's load falls on both. The medians and their quotient are the results; the
 * library's own time covers all rounds of both roads together.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "brokers/device_local_config.hpp"
#include "brokers/device_local_process.hpp"
#include "core/os.hpp"
#include "core/process.hpp"
#include "median.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// The closing newline ends the message, and the read loop below likewise takes a newline as the
// end of the answer.
std::string request_line(int id) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"ping\",\"params\":{}}\n";
}

// One request and its answer through DeviceLocalMcpProcess::call, beside the
// same line written and its answer read directly on the pipes of a second
// copy of the same echo server. Both medians come from one run, interleaved.
void BM_DeviceLocalCallBesidePipe(benchmark::State& state) {
  // With 2000 samples a side, median() picks index 1000 of the sorted values.
  constexpr int kRounds = 2000;
  auto store = keychain::make_memory_store();
  const std::string key = "0badc0de-0000-4000-8000-000000000001";
  (void)store->write(mcp_broker::kLocalMcpService, mcp_broker::local_mcp_account(key),
                     mcp_broker::render_launch_record(TESSIVAR_BENCH_ECHO_MCP, {}, {}));
  mcp_broker::DeviceLocalOptions options;
  options.store = store;
  auto server = mcp_broker::spawn_device_local_process(key, std::nullopt, options);
  proc::Command raw_cmd(TESSIVAR_BENCH_ECHO_MCP);
  raw_cmd.in = proc::Stdio::Pipe;
  raw_cmd.out = proc::Stdio::Pipe;
  auto raw = proc::spawn(raw_cmd);
  if (!server || !raw) {
    state.SkipWithError(server ? raw.error().c_str() : server.error().c_str());
    return;
  }
  std::vector<double> call_us, pipe_us;
  int id = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      ++id;
      json::Value request =
          json::obj({{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}, {"params", json::Value::object()}});
      auto t0 = clock_type::now();
      auto answer = (*server)->call(request);
      auto t1 = clock_type::now();
      if (!answer) {
        state.SkipWithError(answer.error().c_str());
        return;
      }
      // Built before t2, so formatting the line is not counted as pipe time.
      std::string line = request_line(id);
      auto t2 = clock_type::now();
      (void)core::write_all(raw->stdin_pipe().get(), line.data(), line.size());
      std::string got;
      char buf[4096];
      // An answer may arrive in several pieces. One request is outstanding at a time, so a
      // trailing newline means the whole answer is in; end of file or an error also ends the loop.
      while (got.empty() || got.back() != '\n') {
        ssize_t n = ::read(raw->stdout_pipe().get(), buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      auto t3 = clock_type::now();
      call_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      pipe_us.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
    }
  }
  double call = bench_support::median(std::move(call_us));
  double pipe = bench_support::median(std::move(pipe_us));
  state.counters["p50_call_us"] = call;
  state.counters["p50_pipe_us"] = pipe;
  state.counters["call_over_pipe"] = call / pipe;
  (*server)->stop();
  // Closing the pipe gives the child end of input before the wait, which could otherwise block on
  // a server still reading.
  raw->stdin_pipe().reset();
  (void)raw->wait();
}
BENCHMARK(BM_DeviceLocalCallBesidePipe)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Sealing and opening a workspace checkpoint of 16 and 256 MiB, beside
// `openssl speed -evp aes-256-gcm` run in the same process run (target: ours
// at least half its speed). Both are counted in bytes per CPU second: the
// machine may be shared. Ours is the upload's and the restore's own call,
// with the bundle (or the artifact) already read into memory, as each has it.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/crypto.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "local_harness/worktrees/checkpoint_artifact.hpp"

namespace {

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

const crypto::SecretBytes& bench_key() {
  static const crypto::SecretBytes key(std::string(32, 'k'));
  return key;
}

std::string bench_bundle(size_t bytes) {
  std::string bundle = crypto::random_bytes(1 << 16);
  while (bundle.size() < bytes) bundle += bundle.substr(0, std::min(bundle.size(), bytes - bundle.size()));
  return bundle;
}

// Bytes per CPU second over the calls that `run` times.
template <class Run>
void measure(benchmark::State& state, size_t bytes, Run run) {
  double cpu = 0;
  for (auto _ : state) {
    double spent = run();
    if (spent < 0) return;
    cpu += spent;
  }
  state.counters["items_per_second"] =
      benchmark::Counter(cpu > 0 ? static_cast<double>(bytes) * static_cast<double>(state.iterations()) / cpu : 0);
}

void CheckpointSealOurs(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  const std::string bundle = bench_bundle(bytes);
  measure(state, bytes, [&] {
    state.PauseTiming();
    auto laid_out = local_harness::BundleForSealing::copy_of(bundle);
    state.ResumeTiming();
    const double start = thread_cpu_seconds();
    auto artifact = local_harness::seal_checkpoint_artifact(bench_key(), std::move(laid_out));
    const double spent = thread_cpu_seconds() - start;
    state.PauseTiming();
    if (!artifact) {
      state.SkipWithError(artifact.error().c_str());
      return -1.0;
    }
    artifact = std::string();
    state.ResumeTiming();
    return spent;
  });
}

void CheckpointOpenOurs(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  auto sealed = local_harness::seal_checkpoint_artifact(bench_key(), bench_bundle(bytes));
  if (!sealed) return state.SkipWithError(sealed.error().c_str());
  measure(state, bytes, [&] {
    state.PauseTiming();
    std::string artifact = *sealed;
    state.ResumeTiming();
    const double start = thread_cpu_seconds();
    auto bundle = local_harness::open_checkpoint_artifact_in_place(bench_key(), std::move(artifact));
    const double spent = thread_cpu_seconds() - start;
    state.PauseTiming();
    if (!bundle) {
      state.SkipWithError(bundle.error().c_str());
      return -1.0;
    }
    bundle->wipe();
    state.ResumeTiming();
    return spent;
  });
}

// openssl's own figure for its largest block, in bytes per second of its
// user CPU time ("+F:…:<bytes per second>" in its machine-readable output).
void OpensslSpeed(benchmark::State& state, bool decrypt) {
  for (auto _ : state) {
    proc::Command cmd("openssl", {"speed", "-evp", "aes-256-gcm", "-bytes", "16384", "-seconds", "1", "-mr"});
    if (decrypt) cmd.args.push_back("-decrypt");
    auto out = proc::run(std::move(cmd), std::chrono::minutes(2));
    if (!out || !out->status.success()) return state.SkipWithError("openssl speed failed");
    double speed = 0;
    for (std::string_view line : text::split(out->out, '\n')) {
      if (!line.starts_with("+F:")) continue;
      speed = std::strtod(std::string(line.substr(line.rfind(':') + 1)).c_str(), nullptr);
    }
    if (speed <= 0) return state.SkipWithError("openssl speed printed no figure");
    state.counters["items_per_second"] = benchmark::Counter(speed);
  }
}

void CheckpointSealOpenssl(benchmark::State& state) { OpensslSpeed(state, false); }
void CheckpointOpenOpenssl(benchmark::State& state) { OpensslSpeed(state, true); }

BENCHMARK(CheckpointSealOurs)->Name("CheckpointSeal/16MiB/ours")->Arg(16)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(CheckpointSealOpenssl)
    ->Name("CheckpointSeal/16MiB/openssl_speed")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(CheckpointSealOurs)
    ->Name("CheckpointSeal/256MiB/ours")
    ->Arg(256)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(CheckpointSealOpenssl)
    ->Name("CheckpointSeal/256MiB/openssl_speed")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(CheckpointOpenOurs)->Name("CheckpointOpen/16MiB/ours")->Arg(16)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(CheckpointOpenOpenssl)
    ->Name("CheckpointOpen/16MiB/openssl_speed")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(CheckpointOpenOurs)
    ->Name("CheckpointOpen/256MiB/ours")
    ->Arg(256)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(CheckpointOpenOpenssl)
    ->Name("CheckpointOpen/256MiB/openssl_speed")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

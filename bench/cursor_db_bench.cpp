// The extraction of 200 conversations by composer id from a 100 MB global
// state database (TESSIVAR_BENCH_CURSOR_MB), beside the sqlite3 command-line
// shell running the same statement once per id on the same file: the key
// range the key's index answers, as the extraction asks it. "ratio" is the
// extraction's time over the shell's (target: at most 2).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "harvest/cursor_db.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// With its one composerData row, a composer makes 51 rows.
constexpr int kBubblesPerComposer = 50;
// Each row holds about 2 KB of text and takes about 4 KB of the file.
constexpr uint64_t kRowBytes = 4096;

// Must give the same text as the printf in make.sql, or the lookups match nothing. For 7 it is
// 00000007-aaaa-4bbb-8ccc-000000000007: 36 characters and the terminator, which fit the 40 bytes.
std::string composer_id(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "%08d-aaaa-4bbb-8ccc-%012d", n, n);
  return id;
}

// Serves both the untimed build of the database and the timed queries; only the latter pass
// read_only. The script path goes into the .read command unquoted, so it must hold no spaces.
Status run_sqlite(const fs::path& db, const std::string& script, bool read_only) {
  proc::Command cmd("sqlite3", {});
  if (read_only) cmd.args.push_back("-readonly");
  cmd.args.push_back(db.string());
  cmd.args.push_back(".read " + script);
  // The rows are read and dropped, as a pipe to /dev/null would.
  auto r = proc::run(cmd, std::chrono::minutes(30), 64 << 10);
  // The first failure means the run itself gave no result, the second that the shell ran but
  // exited with an error, whose text is in err.
  if (!r) return fail("sqlite3: " + r.error().detail);
  if (!r->status.success()) return fail("sqlite3: " + r->err);
  return {};
}

void BM_CursorExtractionBesideSqliteShell(benchmark::State& state) {
  const char* mb_env = ::getenv("TESSIVAR_BENCH_CURSOR_MB");
  const uint64_t total = uint64_t(mb_env ? std::atoll(mb_env) : 100) << 20;
  // At 100 MB this is 104,857,600 / (4096 * 51), so 501 composers. The floor of 200 leaves enough
  // distinct ids for the queries, however small the requested size.
  const int composers = std::max<int>(200, int(total / (kRowBytes * (kBubblesPerComposer + 1))));
  char pattern[] = "/tmp/tessivar-bench-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (!made) return state.SkipWithError("no temporary folder");
  const fs::path dir = made;
  const fs::path db = dir / "state.vscdb";
  {
    // The block closes the stream, which flushes the script to disk before sqlite3 reads it.
    std::ofstream make(dir / "make.sql");
    // UNIQUE on key creates the index that the range queries rely on. Integer division groups the
    // bubbles: n = 123 goes to composer 2 as bubble 23. The hex of 1000 random bytes gives each
    // row its 2000 characters of text.
    make << "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);\n"
            "CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);\n"
            "BEGIN;\n"
            "WITH RECURSIVE c(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM c WHERE n + 1 < "
         << composers
         << ")\n"
            "INSERT INTO cursorDiskKV SELECT 'composerData:' || printf('%08d-aaaa-4bbb-8ccc-%012d', n, n),\n"
            "  printf('{\"composerId\":\"%08d\",\"name\":\"%s\"}', n, hex(randomblob(1000))) FROM c;\n"
            "WITH RECURSIVE c(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM c WHERE n + 1 < "
         << composers * kBubblesPerComposer
         << ")\n"
            "INSERT INTO cursorDiskKV SELECT 'bubbleId:' || printf('%08d-aaaa-4bbb-8ccc-%012d', n / "
         << kBubblesPerComposer << ", n / " << kBubblesPerComposer << ") || ':' || (n % " << kBubblesPerComposer
         << "),\n"
            "  printf('{\"type\":1,\"text\":\"%s\"}', hex(randomblob(1000))) FROM c;\n"
            "COMMIT;\n";
  }
  if (auto made_db = run_sqlite(db, (dir / "make.sql").string(), false); !made_db)
    return state.SkipWithError(made_db.error().c_str());

  std::vector<std::string> ids;
  // Spaces the 200 ids evenly: with 501 composers the step is 2, giving 0, 2, up to 398. The floor
  // on composers keeps the step at 1 or more; a step of 0 would repeat the first id.
  for (int i = 0; ids.size() < 200; i += composers / 200) ids.push_back(composer_id(i));
  {
    std::ofstream script(dir / "query.sql");
    // The semicolon directly follows the colon in ASCII, so the half-open range holds exactly the
    // keys starting with this id's bubble prefix. Each statement matches 51 rows, 10,200 over all
    // ids.
    for (const auto& id : ids)
      script << "SELECT key, value FROM cursorDiskKV WHERE key = 'composerData:" << id << "' OR (key >= 'bubbleId:"
             << id << ":' AND key < 'bubbleId:" << id << ";') ORDER BY rowid;\n";
  }

  double ours_s = 0, shell_s = 0;
  size_t rows = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto extracted = ai_history::extract_cursor_disk_kv(db, ids);
    auto t1 = Clock::now();
    if (!extracted) return state.SkipWithError(extracted.error().c_str());
    rows = extracted->size();
    state.PauseTiming();
    auto t2 = Clock::now();
    // One shell process runs all 200 statements, so its start and the opening of the database
    // count once in its time.
    auto shell = run_sqlite(db, (dir / "query.sql").string(), true);
    auto t3 = Clock::now();
    if (!shell) return state.SkipWithError(shell.error().c_str());
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    shell_s += std::chrono::duration<double>(t3 - t2).count();
    state.ResumeTiming();
  }
  const double n = double(state.iterations());
  // Read before the folder is removed below; the shift drops any part of a MiB.
  state.counters["db_mib"] = benchmark::Counter(double(fs::file_size(db) >> 20));
  state.counters["rows"] = benchmark::Counter(double(rows));
  state.counters["shell_ms"] = benchmark::Counter(shell_s * 1000 / n);
  state.counters["ratio"] = benchmark::Counter(shell_s > 0 ? ours_s / shell_s : 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_CursorExtractionBesideSqliteShell)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

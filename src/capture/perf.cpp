/*
 * Collects startup marks and per-command dispatch timings in memory, and appends marks, slow
 * commands and profiler reports to a log as JSON lines. Marks made before init_app stay unwritten
 * in the list until it stores the application handle, without which no log path is known.
 * boot_start has to come before the first mark, or that mark's time reads 0. All log lines pass
 * through append_lines_to_log to a queue that a single background task empties, and an exit hook
 * gives that task time to finish.
 */
#include "capture/perf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/files.hpp"
#include "core/guarded.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "framework/app.hpp"
#include "framework/invoke.hpp"
#include "framework/runtime.hpp"

namespace perf {

namespace fs = std::filesystem;

namespace {

// Once-set cells.
std::once_flag boot_once;
std::optional<timeutil::Instant> boot_instant;
std::once_flag main_once;
std::optional<std::thread::id> main_thread;
// The module's state lives until the process ends and is never torn down:
// log writes on the blocking pool and timing on other threads may still run
// while the process exits.
std::mutex& app_mutex = *new std::mutex;
std::optional<framework::AppHandle>& app_cell = *new std::optional<framework::AppHandle>;

core::Guarded<std::vector<BootMark>>& marks = *new core::Guarded<std::vector<BootMark>>;
core::Guarded<std::map<std::string, IpcStat>>& ipc_stats = *new core::Guarded<std::map<std::string, IpcStat>>;

// Guards the batch queue, pending_writes and draining together, so that the waiter and the drain
// task see them change as one.
std::mutex& pending_mutex = *new std::mutex;
std::condition_variable& pending_cv = *new std::condition_variable;
// Batches queued or being written; one leaves the count only after its write attempt.
size_t pending_writes = 0;

std::optional<framework::AppHandle> app() {
  std::lock_guard lock(app_mutex);
  return app_cell;
}

double ms_since_boot() {
  if (!boot_instant) return 0.0;
  auto d = timeutil::instant() - *boot_instant;
  return std::chrono::duration<double, std::milli>(d).count();
}

// JSON has no NaN or infinity, so such values become null.
json::Value number_or_null(double d) { return std::isfinite(d) ? json::Value(d) : json::Value(); }

// The epoch is the time of the flush, shared by all marks flushed together; atMs tells when the
// mark itself happened.
std::string boot_mark_line(const BootMark& m, int64_t epoch) {
  json::Value line = json::obj({{"epochMs", epoch},
                                {"kind", "boot_mark"},
                                {"source", m.source},
                                {"window", json::Value(m.window)},
                                {"name", m.name},
                                {"atMs", number_or_null(m.at_ms)},
                                {"jsNowMs", m.js_now_ms ? number_or_null(*m.js_now_ms) : json::Value()}});
  return line.dump();
}

}  // namespace

// The age moves the start back to before this call: with an age of 250 ms, a mark made right away
// reads about 250. Only the first call counts.
void boot_start(std::optional<std::chrono::nanoseconds> age) {
  std::call_once(boot_once, [age] { boot_instant = timeutil::instant() - age.value_or(std::chrono::nanoseconds(0)); });
}

void set_main_thread_id(std::thread::id id) {
  std::call_once(main_once, [id] { main_thread = id; });
}

// Answers false on every thread until set_main_thread_id has run.
bool is_main_thread() {
  // main_thread is written once under call_once before it is ever compared.
  return main_thread && *main_thread == std::this_thread::get_id();
}

// Accepts 1 to 96 characters from a small ASCII set: "first-js-mark" passes, "First mark" fails on
// the capital and the space.
bool is_valid_mark_name(std::string_view name) {
  if (name.empty() || name.size() > 96) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':')) return false;
  return true;
}

// Invalid names and marks beyond the capacity are dropped silently, unlike in perf_mark, which
// reports both.
void mark(std::string_view name) {
  if (!is_valid_mark_name(name)) return;
  BootMark m{"native", std::nullopt, std::string(name), ms_since_boot(), std::nullopt, false};
  {
    auto list = marks.lock_ignoring_poison();
    if (list->size() < kMaxMarks) list->push_back(std::move(m));
  }
  // Called outside the block above because flush_pending takes the same lock.
  flush_pending();
}

void secure_log_folder(const fs::path& dir) {
  struct stat st{};
  // lstat does not follow links, so a folder that is a symbolic link is left alone.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & 0777) != 0700) (void)::chmod(dir.c_str(), 0700);
  if (auto log = files::open_regular(dir / kLogFile)) {
    // Mode check and change both go through the open descriptor, so they concern the same file
    // even if the name is replaced meanwhile.
    if (::fstat(log->get(), &st) == 0 && (st.st_mode & 0777) != 0600) (void)::fchmod(log->get(), 0600);
  }
}

void init_app(const framework::AppHandle& handle) {
  {
    std::lock_guard lock(app_mutex);
    // The first handle stays, and a repeated call adds no second exit hook.
    if (app_cell) return;
    app_cell = handle;
  }
  handle.add_exit_hook(wait_for_log_writes);
  if (auto dir = handle.log_dir()) secure_log_folder(*dir);
  // Writes the marks gathered before the handle was known. It must run after app_mutex is
  // released, since app() locks it again.
  flush_pending();
}

Status perf_mark(std::string_view window, std::string_view name, std::optional<double> js_now_ms) {
  if (!is_valid_mark_name(name)) return fail("invalid mark name");
  double at = ms_since_boot();
  {
    auto list = marks.lock_ignoring_poison();
    if (list->size() >= kMaxMarks) return fail("mark capacity reached");
    // The first mark from a page is preceded by a native "first-js-mark" with the same times, so
    // the moment scripts began to run can be found under a fixed name.
    bool first = std::none_of(list->begin(), list->end(), [](const BootMark& m) { return m.name == "first-js-mark"; });
    if (first) list->push_back(BootMark{"native", std::string(window), "first-js-mark", at, js_now_ms, false});
    list->push_back(BootMark{"js", std::string(window), std::string(name), at, js_now_ms, false});
  }
  flush_pending();
  return {};
}

int64_t epoch_ms() {
  int64_t ms = timeutil::unix_millis(timeutil::now());
  // A clock set before 1970 gives 0 instead of a negative time.
  return ms < 0 ? 0 : ms;
}

Result<fs::path> log_path(const framework::AppHandle& handle) {
  auto dir = handle.log_dir();
  if (!dir) return fail(dir.error());
  return *dir / kLogFile;
}

void flush_pending() {
  auto handle = app();
  if (!handle) return;
  std::vector<BootMark> copies;
  {
    auto list = marks.lock_ignoring_poison();
    for (auto& m : *list)
      if (!m.written) {
        // Flagged under the lock, before the write is queued, so two threads flushing at once
        // cannot log the same mark twice. The marks themselves stay in the list for snapshot.
        m.written = true;
        copies.push_back(m);
      }
  }
  if (copies.empty()) return;
  auto path = log_path(*handle);
  if (!path) return;
  int64_t epoch = epoch_ms();
  std::vector<std::string> lines;
  for (const auto& m : copies) lines.push_back(boot_mark_line(m, epoch));
  append_lines_to_log(std::move(*path), std::move(lines));
}

// Cuts a log larger than 2 MiB to roughly its last 1 MiB. A 3 MiB file is read from offset 2 MiB
// on, while one of exactly 2 MiB stays as it is. On a failure before the rewrite the file is left
// untouched.
void truncate_log_if_needed(const fs::path& path) {
  constexpr off_t kLimit = 2 * 1024 * 1024;
  constexpr off_t kKeep = 1024 * 1024;
  auto in = files::open_regular(path);
  if (!in) return;
  struct stat st{};
  if (::fstat(in->get(), &st) != 0 || st.st_size <= kLimit) return;
  if (::lseek(in->get(), st.st_size - kKeep, SEEK_SET) < 0) return;
  auto tail = files::read_to_end(in->get());
  if (!tail) return;
  // The cut usually lands inside a line, so everything up to the first line feed goes and the log
  // starts with a whole line. A tail without a line feed is kept entire.
  if (auto nl = tail->find('\n'); nl != std::string::npos) tail->erase(0, nl + 1);
  (void)files::write_atomic(path, *tail, 0600);
}

namespace {

struct Batch {
  fs::path path;
  std::vector<std::string> lines;
};

// The size is checked before the append, so the log may exceed the limit by this batch until the
// next one arrives. Errors are swallowed: logging must not disturb the callers.
void write_batch(const Batch& batch) {
  if (!files::create_private_dir(batch.path.parent_path())) return;
  truncate_log_if_needed(batch.path);
  std::string out;
  for (const auto& line : batch.lines) out += line + "\n";
  (void)files::append_private(batch.path, out);
}

// Batches are written one at a time, in the order they were handed over, by
// one task on the blocking pool at a time: lines never interleave, a cut never
// races a batch, and the log reads in the order things happened.
std::deque<Batch>& batches = *new std::deque<Batch>;
// True from the moment a drain task is requested until it finds the queue empty.
bool draining = false;

void drain() {
  while (true) {
    Batch batch;
    {
      std::lock_guard lock(pending_mutex);
      if (batches.empty()) {
        // Emptiness check and flag reset share one lock, so a batch queued concurrently is either
        // seen here or starts a new task; none is stranded.
        draining = false;
        pending_cv.notify_all();
        return;
      }
      batch = std::move(batches.front());
      batches.pop_front();
    }
    // Written without the lock, so callers can go on queueing while the disk is slow.
    write_batch(batch);
    std::lock_guard lock(pending_mutex);
    --pending_writes;
  }
}

}  // namespace

// Returns without waiting for the disk. Only the call that finds no active drain task starts one;
// otherwise the running task picks the batch up.
void append_lines_to_log(fs::path path, std::vector<std::string> lines) {
  if (lines.empty()) return;
  std::lock_guard lock(pending_mutex);
  ++pending_writes;
  batches.push_back(Batch{std::move(path), std::move(lines)});
  if (draining) return;
  draining = true;
  framework::runtime().spawn_blocking(drain);
}

void wait_for_log_writes() {
  std::unique_lock lock(pending_mutex);
  // Gives up after 10 seconds so that a stuck disk cannot block the exit for good.
  pending_cv.wait_for(lock, std::chrono::seconds(10), [] { return pending_writes == 0 && !draining; });
}

// Waits first, so earlier batches normally do not land in the middle of the next test. The boot
// instant and main thread id remain, as their once-flags cannot be reset.
void reset_for_tests() {
  wait_for_log_writes();
  {
    std::lock_guard lock(app_mutex);
    app_cell.reset();
  }
  marks.lock_ignoring_poison()->clear();
  ipc_stats.lock_ignoring_poison()->clear();
}

// Times the dispatch call alone; work that a command leaves running elsewhere is not included. A
// 10 ms call on the main thread and a 4 ms call off it give a count of 2 and a total of 14, but a
// main count of 1 and a main total of 10.
bool measure_invoke(framework::Invocation invocation, const Dispatch& dispatch) {
  // Copied first, because the invocation is moved into the dispatch.
  std::string name = invocation.command;
  auto start = timeutil::instant();
  bool found = dispatch(std::move(invocation));
  double dispatch_ms = std::chrono::duration<double, std::milli>(timeutil::instant() - start).count();
  bool on_main = is_main_thread();
  {
    auto stats = ipc_stats.lock_ignoring_poison();
    IpcStat& s = (*stats)[name];
    s.command = name;
    s.count += 1;
    s.total_ms += dispatch_ms;
    s.max_ms = std::max(s.max_ms, dispatch_ms);
    if (on_main) {
      s.main_count += 1;
      s.main_total_ms += dispatch_ms;
      s.main_max_ms = std::max(s.main_max_ms, dispatch_ms);
    }
  }
  const char* flag = std::getenv("TESSIVAR_PERF_LOG");
  // The statistics above are always kept; the log line needs the variable to be exactly "1" and a
  // dispatch of at least 8 ms.
  if (flag && std::string_view(flag) == "1" && dispatch_ms >= 8.0) {
    if (auto handle = app()) {
      if (auto path = log_path(*handle)) {
        json::Value line = json::obj({{"epochMs", epoch_ms()},
                                      {"kind", "ipc_slow"},
                                      {"command", name},
                                      {"dispatchMs", number_or_null(dispatch_ms)},
                                      {"onMain", on_main}});
        append_lines_to_log(std::move(*path), {line.dump()});
      }
    }
  }
  return found;
}

std::vector<BootMark> snapshot() {
  std::vector<BootMark> copy = *marks.lock_ignoring_poison();
  // Stable, so marks with equal times keep their insertion order and "first-js-mark" stays ahead
  // of the mark that caused it.
  std::stable_sort(copy.begin(), copy.end(), [](const BootMark& a, const BootMark& b) { return a.at_ms < b.at_ms; });
  return copy;
}

std::vector<IpcStat> perf_ipc_stats() {
  std::vector<IpcStat> copy;
  {
    auto stats = ipc_stats.lock_ignoring_poison();
    for (const auto& [name, s] : *stats) copy.push_back(s);
  }
  // Heaviest use of the main thread first; ties keep the map's order by command name.
  std::stable_sort(copy.begin(), copy.end(),
                   [](const IpcStat& a, const IpcStat& b) { return a.main_total_ms > b.main_total_ms; });
  return copy;
}

bool timer_profiler_enabled() {
  const char* value = std::getenv(kTimerProfileVariable);
  if (!value) return false;
  std::string_view v(value);
  // "TRUE" and "True" count as well; any other value, such as "yes", leaves the profiler off.
  return v == "1" || text::ascii_lower(v) == "true";
}

Status perf_profile_report(std::string_view window, std::string_view report) {
  if (!timer_profiler_enabled()) return fail("timer profiler not enabled");
  // Checked before parsing, so an oversized report costs no parse.
  if (report.size() > kMaxProfileReportBytes) return fail("profile report too large");
  auto handle = app();
  // With no application handle or log path the report is dropped, yet the caller gets success.
  if (!handle) return {};
  auto path = log_path(*handle);
  if (!path) return {};
  auto parsed = json::parse(report);  // too deep, not JSON or trailing text: null
  json::Value line = json::obj({{"epochMs", epoch_ms()},
                                {"kind", "profile_report"},
                                {"window", std::string(window)},
                                {"report", parsed ? std::move(*parsed) : json::Value()}});
  append_lines_to_log(std::move(*path), {line.dump()});
  return {};
}

std::optional<std::string> perf_log_path(const framework::AppHandle& handle) {
  auto path = log_path(handle);
  if (!path) return std::nullopt;
  return text::lossy_path(*path);
}

// Absent optional values are left out here, whereas the log line writes them as null.
json::Value to_json(const BootMark& m) {
  json::Value out = json::obj({{"source", m.source}});
  if (m.window) out.set("window", *m.window);
  out.set("name", m.name);
  out.set("atMs", number_or_null(m.at_ms));
  if (m.js_now_ms) out.set("jsNowMs", number_or_null(*m.js_now_ms));
  return out;
}

json::Value to_json(const IpcStat& s) {
  return json::obj({{"command", s.command},
                    {"count", s.count},
                    {"totalMs", number_or_null(s.total_ms)},
                    {"maxMs", number_or_null(s.max_ms)},
                    {"mainCount", s.main_count},
                    {"mainTotalMs", number_or_null(s.main_total_ms)},
                    {"mainMaxMs", number_or_null(s.main_max_ms)}});
}

json::Value boot_marks_json() {
  json::Value out = json::Value::array();
  for (const auto& m : snapshot()) out.push(to_json(m));
  return out;
}

json::Value ipc_stats_json() {
  json::Value out = json::Value::array();
  for (const auto& s : perf_ipc_stats()) out.push(to_json(s));
  return out;
}

}  // namespace perf

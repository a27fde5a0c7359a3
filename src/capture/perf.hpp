#pragma once
// Start-up marks, IPC timing and the JSON-lines performance log
// "perf-boot.jsonl" in the log folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace framework {
class AppHandle;
struct Invocation;
}  // namespace framework

namespace perf {

struct BootMark {
  std::string source;  // "native" or "js"
  std::optional<std::string> window;
  std::string name;
  double at_ms = 0;
  std::optional<double> js_now_ms;
  bool written = false;
};

struct IpcStat {
  std::string command;
  uint64_t count = 0;
  double total_ms = 0;
  double max_ms = 0;
  uint64_t main_count = 0;
  double main_total_ms = 0;
  double main_max_ms = 0;
};

inline constexpr size_t kMaxMarks = 2048;
inline constexpr const char* kLogFile = "perf-boot.jsonl";

// How long this process has run: from its start (field 22 of
// /proc/self/stat, in clock ticks after boot) to now on CLOCK_BOOTTIME, the
// clock that start counts on. At most one tick (10 ms on most systems) too
// long; nothing when it cannot be read.
std::optional<std::chrono::nanoseconds> process_age();
// Starts the clock of the boot marks at the process's start, `age` ago, so
// that they show what the dynamic loader and the start of main cost too; at
// this call when the age is unknown. The first call wins.
void boot_start(std::optional<std::chrono::nanoseconds> age = process_age());
void mark(std::string_view name);
// Logs are the user's alone: the log folder is narrowed to 0700 and the
// performance log to 0600 where an earlier build left them wider.
void secure_log_folder(const std::filesystem::path& dir);
void init_app(const framework::AppHandle& app);
// The thread that counts as the main one in IPC timing; the first store wins.
void set_main_thread_id(std::thread::id id);
bool is_main_thread();

using Dispatch = std::function<bool(framework::Invocation)>;
bool measure_invoke(framework::Invocation invocation, const Dispatch& dispatch);

bool is_valid_mark_name(std::string_view name);
void flush_pending();
Result<std::filesystem::path> log_path(const framework::AppHandle& app);
void append_lines_to_log(std::filesystem::path path, std::vector<std::string> lines);
void truncate_log_if_needed(const std::filesystem::path& path);
std::vector<BootMark> snapshot();
std::vector<IpcStat> perf_ipc_stats();
std::optional<std::string> perf_log_path(const framework::AppHandle& app);

// Body of the `perf_mark` command.
Status perf_mark(std::string_view window, std::string_view name, std::optional<double> js_now_ms);

json::Value to_json(const BootMark& mark);
json::Value to_json(const IpcStat& stat);
json::Value boot_marks_json();
json::Value ipc_stats_json();

// --- Process sampling and the timer profile report ---------------------------

// One sampled process. Read from /proc: `name` is the process's comm, the
// footprint is its anonymous and shared resident memory plus its swap, the
// lifetime maximum the larger of its resident high-water mark and that
// footprint; there is no count of idle wakeups here (0).
struct ProcessSample {
  uint32_t pid = 0;
  std::string name;
  std::string role;  // "host", "window:<label>" or "webkit"
  uint64_t phys_footprint_bytes = 0;
  uint64_t cpu_time_ns = 0;
  uint64_t pkg_idle_wakeups = 0;
  uint64_t lifetime_max_footprint_bytes = 0;
};
json::Value to_json(const ProcessSample& sample);

inline constexpr size_t kMaxChildren = 64;
inline constexpr size_t kMaxProfileReportBytes = 262'144;
inline constexpr const char* kTimerProfileVariable = "TESSIVAR_TIMER_PROFILE";

// Nothing when the process is gone or its files do not parse; `role` empty.
std::optional<ProcessSample> rusage_sample(uint32_t pid);
// The direct children (of every thread), in listing order, at most 64.
std::vector<uint32_t> child_pids(uint32_t pid);
// Read at every call: "1" or "true" in any case switches it on.
bool timer_profiler_enabled();

// A window's label and its web content process (0: none in time).
using ContentProcess = std::pair<std::string, uint32_t>;
// "host" for the own process, else the first window whose content process it
// is, else "webkit".
std::string process_role(uint32_t pid, uint32_t own_pid, const std::vector<ContentProcess>& windows);
// Asks the main thread for the window's web content process; 0 when it does
// not answer within `limit`.
uint32_t webview_content_pid(const framework::AppHandle& app, const std::string& label,
                             std::chrono::milliseconds limit = std::chrono::seconds(2));

// Bodies of the `perf_processes` and `perf_profile_report` commands.
Result<std::vector<ProcessSample>> perf_processes(const framework::AppHandle& app);
Status perf_profile_report(std::string_view window, std::string_view report);

// Milliseconds since the Unix epoch by the process clock, 0 before 1970.
int64_t epoch_ms();

// Waits until the appends handed to the blocking pool so far are written.
// For tests and an orderly exit.
void wait_for_log_writes();

// Forgets the application, the marks and the IPC timing, as a new process
// starts without them (the boot instant and the main thread stay). For tests
// that build applications of their own in one process.
void reset_for_tests();

}  // namespace perf

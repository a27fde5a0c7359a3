#pragma once
// Start-up marks, IPC timing and the JSON-lines performance log
// "perf-boot.jsonl" in the log folder.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

void boot_start();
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

// Milliseconds since the Unix epoch by the process clock, 0 before 1970.
int64_t epoch_ms();

// Waits until the appends handed to the blocking pool so far are written.
// For tests and an orderly exit.
void wait_for_log_writes();

}  // namespace perf

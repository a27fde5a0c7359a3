// Memory and CPU samples of this process and its children, from /proc.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>

#include "capture/perf.hpp"
#include "core/files.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"
#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "framework/blocking_wait.hpp"

namespace perf {

namespace {

constexpr size_t kProcFileLimit = 64 * 1024;

// Each call opens the file anew, so two files of one process may show slightly different moments,
// or only the first may still be there.
std::optional<std::string> proc_file(uint32_t pid, std::string_view name) {
  auto text = files::read_regular("/proc/" + std::to_string(pid) + "/" + std::string(name), kProcFileLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The whole text has to be one decimal number: "12kB", an empty string, a minus sign and a value
// past 64 bits all give nothing.
std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The numeric field `number` (counted from 1, past the name) of
// /proc/<pid>/stat. The command name in parentheses (field 2) may hold spaces
// and parentheses itself, so the fields are counted from the last ")".
std::optional<uint64_t> stat_field(std::string_view stat, size_t number) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos || number < 3) return std::nullopt;
  // Index 0 is field 3, so field 14 sits at index 11 and field 22 at index 19. The subtraction of
  // 3 is why smaller numbers are refused above.
  auto fields = text::split_whitespace(stat.substr(close + 1));  // from field 3 on
  if (fields.size() <= number - 3) return std::nullopt;
  return parse_u64(fields[number - 3]);
}

// User plus system CPU time (fields 14 and 15), in clock ticks.
std::optional<uint64_t> cpu_ticks(std::string_view stat) {
  auto utime = stat_field(stat, 14);
  auto stime = stat_field(stat, 15);
  if (!utime || !stime) return std::nullopt;
  return core::saturating_add(*utime, *stime);
}

// A "Name:   123 kB" line of /proc/<pid>/status in bytes; 0 when absent
// (kernel threads and exiting processes have no memory lines).
uint64_t status_kb(std::string_view status, std::string_view key) {
  for (auto line : text::split(status, '\n')) {
    // The colon has to follow the key directly, so a longer name that begins with the key is not
    // taken for it. "RssAnon:  123 kB" gives 123 * 1024 = 125,952 bytes.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    auto fields = text::split_whitespace(line.substr(key.size() + 1));
    if (fields.empty()) return 0;
    auto kb = parse_u64(fields[0]);
    return kb ? core::saturating_mul(*kb, 1024) : 0;
  }
  return 0;
}

}  // namespace

json::Value to_json(const ProcessSample& s) {
  return json::obj({{"pid", s.pid},
                    {"name", s.name},
                    {"role", s.role},
                    {"physFootprintBytes", s.phys_footprint_bytes},
                    {"cpuTimeNs", s.cpu_time_ns},
                    {"pkgIdleWakeups", s.pkg_idle_wakeups},
                    {"lifetimeMaxFootprintBytes", s.lifetime_max_footprint_bytes}});
}

std::optional<ProcessSample> rusage_sample(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto stat = proc_file(pid, "stat");
  auto status = proc_file(pid, "status");
  if (!stat || !status) return std::nullopt;
  auto ticks = cpu_ticks(*stat);
  if (!ticks) return std::nullopt;

  ProcessSample s;
  s.pid = pid;
  // Unlike stat and status, comm may be missing: the sample then keeps an empty name.
  if (auto comm = proc_file(pid, "comm")) {
    std::string_view name(*comm);
    if (name.ends_with('\n')) name.remove_suffix(1);
    s.name = text::utf8_lossy(name);
  }
  long hz = ::sysconf(_SC_CLK_TCK);
  // At 100 ticks a second one tick is 10,000,000 ns, so 250 ticks become 2.5 s. The same length is
  // assumed when sysconf gives no rate.
  uint64_t ns_per_tick = hz > 0 ? 1'000'000'000ull / static_cast<uint64_t>(hz) : 10'000'000ull;
  s.cpu_time_ns = core::saturating_mul(*ticks, ns_per_tick);
  s.phys_footprint_bytes =
      core::saturating_add(core::saturating_add(status_kb(*status, "RssAnon"), status_kb(*status, "RssShmem")),
                           status_kb(*status, "VmSwap"));
  // The high-water mark leaves out swap. With 100 MB anonymous, 300 MB swapped and a mark of 150
  // MB, the footprint is 400 MB, and the maximum must not fall below it.
  s.lifetime_max_footprint_bytes = std::max(status_kb(*status, "VmHWM"), s.phys_footprint_bytes);
  return s;
}

std::optional<std::chrono::nanoseconds> process_age() {
  auto stat = files::read_regular("/proc/self/stat", kProcFileLimit);
  auto start = stat ? stat_field(*stat, 22) : std::nullopt;  // clock ticks after boot
  long hz = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  if (!start || hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  using std::chrono::nanoseconds;
  auto ticks = static_cast<uint64_t>(hz);
  auto since_boot = std::chrono::seconds(now.tv_sec) + nanoseconds(now.tv_nsec);
  // Whole seconds and the remainder are converted apart. The remainder is below the tick rate, so
  // its product with 1e9 stays small, while the full tick count times 1e9 could overflow. At 100
  // Hz, 12,345 ticks are 123 s plus 450,000,000 ns.
  auto started = std::chrono::seconds(*start / ticks) + nanoseconds((*start % ticks) * 1'000'000'000ull / ticks);
  if (started > since_boot) return std::nullopt;
  return since_boot - started;
}

std::vector<uint32_t> child_pids(uint32_t pid) {
  std::vector<uint32_t> out;
  if (pid == 0) return out;
  std::error_code ec;
  std::vector<std::filesystem::path> tasks;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    tasks.push_back(entry.path());
  // The main thread's children first (its id is the process id, which need
  // not be the smallest once ids wrap around), then each thread's in id order.
  std::sort(tasks.begin(), tasks.end(), [pid](const auto& a, const auto& b) {
    // False sorts before true. For pid 500 with threads 20, 500 and 501 the keys are (true, 20),
    // (false, 500) and (true, 501), so 500 comes first. A name that is no number sorts last.
    auto key = [pid](const std::filesystem::path& p) {
      auto id = parse_u64(p.filename().string());
      return std::pair{id != pid, id.value_or(UINT64_MAX)};
    };
    return key(a) < key(b);
  });
  for (const auto& task : tasks) {
    auto children = files::read_regular(task / "children", kProcFileLimit);
    if (!children) continue;
    for (auto field : text::split_whitespace(*children)) {
      auto child = parse_u64(field);
      if (!child || *child == 0 || *child > UINT32_MAX) continue;
      auto id = static_cast<uint32_t>(*child);
      // The files are read one after another, so a child that passes to another thread meanwhile
      // could turn up twice.
      if (std::find(out.begin(), out.end(), id) != out.end()) continue;
      out.push_back(id);
      if (out.size() == kMaxChildren) return out;
    }
  }
  return out;
}

std::string process_role(uint32_t pid, uint32_t own_pid, const std::vector<ContentProcess>& windows) {
  if (pid == own_pid) return "host";
  // Zero means no answer and must match no process. Windows that share a content process are
  // reported under the first of them.
  for (const auto& [label, content] : windows)
    if (content != 0 && content == pid) return "window:" + label;
  return "webkit";
}

uint32_t webview_content_pid(const framework::AppHandle& app, const std::string& label,
                             std::chrono::milliseconds limit) {
  // The answer travels through state the main thread's task shares, so a late
  // answer after the wait gave up writes into something still alive.
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<uint32_t> id;
  };
  auto slot = std::make_shared<Slot>();
  (void)app.run_on_main_thread([app, label, slot] {
    // The id is stored even when it stays 0, so a closed window or an unusable process id wakes
    // the waiter at once instead of after the full limit.
    uint32_t id = 0;
    if (auto window = app.get_window(label)) {
      int64_t pid = app.backend().web_content_pid(*window);
      if (pid > 0 && pid <= UINT32_MAX) id = static_cast<uint32_t>(pid);
    }
    std::lock_guard lock(slot->mutex);
    slot->id = id;
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  // The predicate also covers an answer that came before the wait began. If the task never runs,
  // the wait ends at the limit and the result is 0.
  slot->cv.wait_for(lock, limit, [&] { return slot->id.has_value(); });
  return slot->id.value_or(0);
}

Result<std::vector<ProcessSample>> perf_processes(const framework::AppHandle& app) {
  auto own = static_cast<uint32_t>(::getpid());
  std::vector<ContentProcess> windows;
  // The windows are asked one after another, so with the default limit of 2 s three silent windows
  // take about 6 s.
  for (const auto& window : app.windows()) windows.emplace_back(window->label(), webview_content_pid(app, window->label()));

  return framework::run_blocking_and_wait<std::vector<ProcessSample>>(app.runtime(), [own, windows = std::move(windows)] {
    std::vector<ProcessSample> out;
    if (auto host = rusage_sample(own)) {
      host->role = process_role(own, own, windows);
      out.push_back(std::move(*host));
    }
    for (uint32_t child : child_pids(own)) {
      auto sample = rusage_sample(child);
      // A child may exit between the listing and its sample. It is left out and the others are
      // still reported.
      if (!sample) continue;
      sample->role = process_role(child, own, windows);
      out.push_back(std::move(*sample));
    }
    return out;
  });
}

}  // namespace perf

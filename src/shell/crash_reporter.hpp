#pragma once
// Our own crash reporter: every panic becomes a report spooled as a file in
// the log folder ("crash-reports", readable by the owner only). A fatal
// signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) writes a minimal text
// report there ("<unix ms>-fatal-<pid>.txt": signal, fault address, version,
// thread, backtrace) with async-signal-safe calls only, then ends the process
// with the signal's default action. Reports are
// sent only when a DSN was configured at build time; no key is built in.
// Breadcrumbs carry command names and start-up marks, never IPC arguments or
// results.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace crash_reporter {

struct Settings {
  std::string dsn;  // empty: reports stay spooled
  std::string release;
  std::string environment = "desktop-production";
  double sample_rate = 1.0;
  double traces_sample_rate = 0.0;
  size_t max_breadcrumbs = 100;
  bool auto_session_tracking = false;
  bool debug = false;
  bool send_default_pii = false;
  bool attach_stacktrace = false;
  std::chrono::milliseconds shutdown_timeout{2000};
};

// The build's settings: release "tessivar-desktop@<version>", the DSN from the
// build configuration (none by default).
Settings build_settings();

struct Dsn {
  std::string public_key;  // 32 lower-case hexadecimal digits
  std::string host;
  std::string project_id;  // 16 digits
};
// "https://<key>@<host>/<project id>"
std::optional<Dsn> parse_dsn(std::string_view text);

// Releases the reporter at shutdown, waiting at most the shutdown timeout for
// reports still being sent.
class Guard {
 public:
  Guard() = default;
  Guard(Guard&& o) noexcept : active_(std::exchange(o.active_, false)) {}
  Guard& operator=(Guard&&) = delete;
  ~Guard();

 private:
  friend Guard init(Settings settings);
  bool active_ = false;
};

// Starts the reporter, binds it to every thread's panics and installs the
// fatal-signal handlers. An invalid DSN is a programming error ("invalid
// value for DSN").
Guard init(Settings settings);

void add_breadcrumb(std::string_view category, std::string_view message);
// Spools (and, with a DSN, sends) a report for a panic.
void capture_panic(std::string_view thread, std::string_view message);
// Waits up to `limit` for reports being sent.
void flush(std::chrono::milliseconds limit);

// Where reports are spooled.
Result<std::filesystem::path> spool_dir();

}  // namespace crash_reporter

#include "shell/crash_reporter.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "context/app_config.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/panic.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

#ifndef TESSIVAR_CRASH_DSN
#define TESSIVAR_CRASH_DSN ""
#endif

namespace crash_reporter {

namespace {

struct Reporter {
  std::mutex mutex;
  std::condition_variable cv;
  bool active = false;
  Settings settings;
  std::optional<Dsn> dsn;
  std::deque<json::Value> breadcrumbs;
  size_t sending = 0;
};

Reporter& reporter() {
  static Reporter* r = new Reporter;  // lives until the process ends
  return *r;
}

bool all_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}
bool all_digits(std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; }

// Sends one spooled report to the ingest endpoint, bounded by the shutdown
// timeout; the report stays spooled when sending fails.
void send(const Dsn& dsn, const std::filesystem::path& report, std::chrono::milliseconds limit) {
  proc::Command cmd("curl", {"--silent", "--show-error", "--fail", "--max-time",
                             std::to_string(std::max<long>(1, static_cast<long>(limit.count() / 1000))),
                             "--header", "Content-Type: application/json", "--header",
                             "X-Report-Auth: key=" + dsn.public_key, "--data-binary", "@" + report.string(),
                             "https://" + dsn.host + "/api/" + dsn.project_id + "/store/"});
  cmd.env = proc::inherit_env({"PATH", "HOME", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"});
  auto out = proc::run(cmd, limit + std::chrono::milliseconds(500));
  if (out && out->status.success()) {
    std::error_code ec;
    std::filesystem::remove(report, ec);
  }
}

}  // namespace

Settings build_settings() {
  Settings s;
  s.dsn = TESSIVAR_CRASH_DSN;
  s.release = app_config::release_name();
  return s;
}

std::optional<Dsn> parse_dsn(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  if (!text.starts_with(scheme)) return std::nullopt;
  text.remove_prefix(scheme.size());
  size_t at = text.find('@');
  size_t slash = text.find('/');
  if (at == std::string_view::npos || slash == std::string_view::npos || at > slash) return std::nullopt;
  Dsn d{std::string(text.substr(0, at)), std::string(text.substr(at + 1, slash - at - 1)),
        std::string(text.substr(slash + 1))};
  if (d.public_key.size() != 32 || !all_hex(d.public_key) || d.host.empty() || d.project_id.size() != 16 ||
      !all_digits(d.project_id))
    return std::nullopt;
  return d;
}

Result<std::filesystem::path> spool_dir() {
  auto logs = files::log_dir();
  if (!logs) return logs;
  return *logs / "crash-reports";
}

Guard init(Settings settings) {
  Reporter& r = reporter();
  std::optional<Dsn> dsn;
  if (!settings.dsn.empty()) {
    dsn = parse_dsn(settings.dsn);
    if (!dsn) core::panic("invalid value for DSN");
  }
  {
    std::lock_guard lock(r.mutex);
    r.settings = std::move(settings);
    r.dsn = dsn;
    r.active = true;
  }
  core::set_panic_hook([](std::string_view thread, std::string_view message) { capture_panic(thread, message); });
  Guard g;
  g.active_ = true;
  return g;
}

Guard::~Guard() {
  if (!active_) return;
  Reporter& r = reporter();
  flush(r.settings.shutdown_timeout);
}

void add_breadcrumb(std::string_view category, std::string_view message) {
  Reporter& r = reporter();
  std::lock_guard lock(r.mutex);
  if (!r.active) return;
  r.breadcrumbs.push_back(json::obj({{"timestamp", timeutil::format_rfc3339(timeutil::now(), timeutil::Fraction::Millis)},
                                     {"category", std::string(category)},
                                     {"message", std::string(message)}}));
  while (r.breadcrumbs.size() > r.settings.max_breadcrumbs) r.breadcrumbs.pop_front();
}

void capture_panic(std::string_view thread, std::string_view message) {
  Reporter& r = reporter();
  json::Value report;
  std::optional<Dsn> dsn;
  std::chrono::milliseconds limit;
  {
    std::lock_guard lock(r.mutex);
    if (!r.active) return;
    json::Value crumbs = json::Value::array();
    for (const auto& b : r.breadcrumbs) crumbs.push(b);
    report = json::obj({{"event_id", text::hex_lower(crypto::random_bytes(16))},
                        {"timestamp", timeutil::format_rfc3339(timeutil::now(), timeutil::Fraction::Millis)},
                        {"level", "fatal"},
                        {"release", r.settings.release},
                        {"environment", r.settings.environment},
                        {"platform", "native"},
                        {"thread", std::string(thread)},
                        {"message", std::string(message)},
                        {"breadcrumbs", std::move(crumbs)}});
    dsn = r.dsn;
    limit = r.settings.shutdown_timeout;
    if (dsn) ++r.sending;
  }
  auto dir = spool_dir();
  std::optional<std::filesystem::path> path;
  if (dir && files::create_private_dir(*dir)) {
    auto p = *dir / (std::to_string(timeutil::unix_millis(timeutil::now())) + "-" +
                     report.find("event_id")->as_string() + ".json");
    if (files::write_atomic(p, report.dump(2), 0600)) path = p;
  }
  if (!dsn) return;
  if (path) send(*dsn, *path, limit);
  std::lock_guard lock(r.mutex);
  --r.sending;
  r.cv.notify_all();
}

void flush(std::chrono::milliseconds limit) {
  Reporter& r = reporter();
  std::unique_lock lock(r.mutex);
  r.cv.wait_for(lock, limit, [&] { return r.sending == 0; });
}

}  // namespace crash_reporter

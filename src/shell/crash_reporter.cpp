/*
 * Records panics and fatal signals as files in a private spool folder, and sends panic reports to
 * an ingest endpoint when a DSN is set. init has to run first: it stores the settings, sets the
 * panic hook and prepares the signal handlers; until then breadcrumbs and panics are ignored. A
 * panic takes the ordinary path, with locks, JSON and a curl process, while a fatal signal uses
 * buffers filled beforehand and leaves a text file. Threads share one Reporter, whose count of
 * running sends is what flush, and through it the Guard's destructor, waits on.
 */
#include "shell/crash_reporter.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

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
  // Panics whose report is still being spooled or sent. Changed under the mutex, and cv is
  // notified after each decrease.
  size_t sending = 0;
};

Reporter& reporter() {
  static Reporter* r = new Reporter;  // lives until the process ends
  return *r;
}

// True for an empty string as well, so the caller has to check the length itself.
bool all_digits(std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; }

// Sends one spooled report to the ingest endpoint, bounded by the shutdown
// timeout; the report stays spooled when sending fails.
void send(const Dsn& dsn, const std::filesystem::path& report, std::chrono::milliseconds limit) {
  // curl takes whole seconds, at least 1, and the outer limit adds 500 ms so that curl normally
  // gives up by itself first. A limit of 2500 ms gives curl 2 seconds and the run 3000 ms.
  proc::Command cmd("curl", {"--silent", "--show-error", "--fail", "--max-time",
                             std::to_string(std::max<long>(1, static_cast<long>(limit.count() / 1000))),
                             "--header", "Content-Type: application/json", "--header",
                             "X-Report-Auth: key=" + dsn.public_key, "--data-binary", "@" + report.string(),
                             "https://" + dsn.host + "/api/" + dsn.project_id + "/store/"});
  cmd.env = proc::inherit_env({"PATH", "HOME", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"});
  auto out = proc::run(cmd, limit + std::chrono::milliseconds(500));
  // With --fail, curl exits with an error on an HTTP status of 400 or above, so a report the
  // server turned down stays in the spool too.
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
  // The @ must come before the first slash, or the host's length below would wrap around. With the
  // @ at 32 and the slash at 44, the host is the 11 characters from 33.
  if (at == std::string_view::npos || slash == std::string_view::npos || at > slash) return std::nullopt;
  Dsn d{std::string(text.substr(0, at)), std::string(text.substr(at + 1, slash - at - 1)),
        std::string(text.substr(slash + 1))};
  if (d.public_key.size() != 32 || !text::is_lower_hex(d.public_key) || d.host.empty() || d.project_id.size() != 16 ||
      !all_digits(d.project_id))
    return std::nullopt;
  return d;
}

// Only works out the path and creates nothing, so asking for it leaves the disk as it was.
Result<std::filesystem::path> spool_dir() {
  auto logs = files::log_dir();
  if (!logs) return logs;
  return *logs / "crash-reports";
}

namespace {

// The spool folder, created with the log folder above it private.
Result<std::filesystem::path> make_spool_dir() {
  auto dir = spool_dir();
  if (!dir) return dir;
  TRY_STATUS(files::create_private_dir(dir->parent_path()));
  TRY_STATUS(files::create_private_dir(*dir));
  return dir;
}

// --- Fatal signals -------------------------------------------------------------
//
// Everything the handler needs is prepared when it is installed; the handler
// itself only formats into fixed buffers and calls async-signal-safe
// functions (open, write, close, clock_gettime, sigaction, raise), plus
// backtrace, whose one allocation (loading the unwinder) is done in advance.

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Filled once, before the handlers are installed, and only read afterwards, so the handler needs
// neither a lock nor an allocation to use them.
char fatal_dir[4096];
char fatal_version[128];
std::atomic<bool> fatal_handling{false};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// A small buffer that never allocates.
struct Line {
  // Text beyond 512 bytes is dropped without a sign and no terminator is added. Whoever needs a C
  // string has to check len and add the terminator.
  char buf[512];
  size_t len = 0;
  void add(const char* s) {
    while (*s && len < sizeof buf) buf[len++] = *s++;
  }
  // Digits come out lowest first and are copied back in reverse: 305 is gathered as 5, 0, 3. The
  // do loop runs at least once, so 0 prints as "0".
  void add_dec(uint64_t v) {
    char digits[24];
    size_t n = 0;
    do digits[n++] = static_cast<char>('0' + v % 10);
    while ((v /= 10) != 0);
    while (n && len < sizeof buf) buf[len++] = digits[--n];
  }
  void add_hex(uint64_t v) {
    add("0x");
    char digits[20];
    size_t n = 0;
    do digits[n++] = "0123456789abcdef"[v & 15];
    while ((v >>= 4) != 0);
    while (n && len < sizeof buf) buf[len++] = digits[--n];
  }
  // A write may take only part of the bytes, so this goes on from the offset reached. It retries
  // after an interrupting signal and gives up on any other error, since a handler has nobody to
  // report it to.
  void write_to(int fd) const {
    size_t off = 0;
    while (off < len) {
      ssize_t n = ::write(fd, buf + off, len - off);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      off += static_cast<size_t>(n);
    }
  }
};

// Runs inside the signal handler, so anything added here must be async-signal-safe: no
// std::string, no locks, no stdio.
void write_fatal_report(int sig, const siginfo_t* info) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Seconds and nanoseconds become whole milliseconds: 2 s and 345678901 ns give 2345.
  const uint64_t millis = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
  Line path;
  path.add(fatal_dir);
  path.add("/");
  path.add_dec(millis);
  path.add("-fatal-");
  path.add_dec(static_cast<uint64_t>(::getpid()));
  path.add(".txt");
  // A full buffer may mean a path that was cut short, and leaves no room for the terminator, so no
  // report is written.
  if (path.len >= sizeof path.buf) return;
  path.buf[path.len] = '\0';
  // O_EXCL and O_NOFOLLOW make the open fail if the name already exists or is a link, so an
  // earlier report is not overwritten.
  int fd = ::open(path.buf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  Line head;
  head.add("signal: ");
  head.add(signal_name(sig));
  head.add(" (");
  head.add_dec(static_cast<uint64_t>(sig));
  head.add(")\nfault address: ");
  head.add_hex(reinterpret_cast<uint64_t>(info ? info->si_addr : nullptr));
  head.add("\nversion: ");
  head.add(fatal_version);
  head.add("\nthread: ");
  head.add_dec(static_cast<uint64_t>(::syscall(SYS_gettid)));
  head.add("\nbacktrace:\n");
  // The header goes out before the stack is walked, so it is already in the file if the walk
  // itself faults.
  head.write_to(fd);
  // At most 64 frames, on the stack. backtrace_symbols_fd writes them straight to the descriptor,
  // where backtrace_symbols would allocate.
  void* frames[64];
  int depth = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, depth, fd);
  ::close(fd);
}

// If writing the report raises a different fatal signal, this runs again, finds the flag set,
// skips the report and lets the default action end the process.
void on_fatal_signal(int sig, siginfo_t* info, void*) {
  int saved_errno = errno;
  // One report per process, even when a second thread faults meanwhile.
  if (!fatal_handling.exchange(true)) write_fatal_report(sig, info);
  // The default action ends the process as the signal would have: a fault
  // repeats once the handler returns, a raised signal is delivered then.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = saved_errno;
}

// Without a usable spool folder it returns before any handler is set, and the signals keep the
// behaviour they had.
void install_fatal_signal_handlers(const std::string& release) {
  auto dir = make_spool_dir();
  // The size leaves out the terminator, so the longest path that fits is 4095 bytes.
  if (!dir || dir->native().size() >= sizeof fatal_dir) return;
  std::memcpy(fatal_dir, dir->c_str(), dir->native().size() + 1);
  std::string version = release.substr(0, sizeof fatal_version - 1);
  std::memcpy(fatal_version, version.c_str(), version.size() + 1);
  // Loads the unwinder now: the first backtrace may allocate.
  void* warm[4];
  (void)::backtrace(warm, 4);
  // A stack of its own for this thread, so a stack overflow is reported too.
  static std::vector<char>* alt_stack = new std::vector<char>(static_cast<size_t>(std::max<long>(SIGSTKSZ, 65536)));
  stack_t ss{};
  ss.ss_sp = alt_stack->data();
  ss.ss_size = alt_stack->size();
  (void)::sigaltstack(&ss, nullptr);
  // Comes last, because a signal may arrive as soon as its handler is set and would read the
  // buffers filled above.
  for (int sig : kFatalSignals) {
    struct sigaction sa{};
    sa.sa_sigaction = on_fatal_signal;
    // SA_SIGINFO passes the fault address. SA_ONSTACK uses the alternate stack where the thread
    // has one; sigaltstack set it for the calling thread alone, and others run the handler on
    // their ordinary stack.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

Guard init(Settings settings) {
  Reporter& r = reporter();
  std::optional<Dsn> dsn;
  // An empty DSN is allowed: reports are then spooled but not sent. A malformed one panics before
  // anything is stored or hooked.
  if (!settings.dsn.empty()) {
    dsn = parse_dsn(settings.dsn);
    if (!dsn) core::panic("invalid value for DSN");
  }
  // Copied now because the settings are moved into the Reporter before the signal handlers need
  // the release name.
  std::string release = settings.release;
  {
    std::lock_guard lock(r.mutex);
    r.settings = std::move(settings);
    r.dsn = dsn;
    r.active = true;
  }
  // Set only after the Reporter is active, since capture_panic drops what it gets before that.
  core::set_panic_hook([](std::string_view thread, std::string_view message) { capture_panic(thread, message); });
  install_fatal_signal_handlers(release);
  Guard g;
  g.active_ = true;
  return g;
}

// Gives sends still running on other threads up to the shutdown timeout before the Guard's owner
// goes on.
Guard::~Guard() {
  if (!active_) return;
  Reporter& r = reporter();
  flush(r.settings.shutdown_timeout);
}

// Keeps the newest entries: at a maximum of 100, the 101st pushes out the oldest. A maximum of 0
// keeps none.
void add_breadcrumb(std::string_view category, std::string_view message) {
  Reporter& r = reporter();
  std::lock_guard lock(r.mutex);
  if (!r.active) return;
  r.breadcrumbs.push_back(json::obj({{"timestamp", timeutil::format_rfc3339(timeutil::now(), timeutil::Fraction::Millis)},
                                     {"category", std::string(category)},
                                     {"message", std::string(message)}}));
  while (r.breadcrumbs.size() > r.settings.max_breadcrumbs) r.breadcrumbs.pop_front();
}

// Takes a snapshot under the lock, then spools and sends without it, so other threads can go on
// adding breadcrumbs during a slow upload.
void capture_panic(std::string_view thread, std::string_view message) {
  Reporter& r = reporter();
  json::Value report;
  std::optional<Dsn> dsn;
  std::chrono::milliseconds limit;
  {
    std::lock_guard lock(r.mutex);
    if (!r.active) return;
    // The breadcrumbs are copied, not taken, so a later panic on another thread reports them too.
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
    // Counted under the same lock as the snapshot, before the file is written, so a flush that
    // starts meanwhile waits for the spooling as well.
    if (dsn) ++r.sending;
  }
  auto dir = make_spool_dir();
  std::optional<std::filesystem::path> path;
  if (dir) {
    // The time in milliseconds leads the name and the random event id keeps two panics in the same
    // millisecond apart.
    auto p = *dir / (std::to_string(timeutil::unix_millis(timeutil::now())) + "-" +
                     report.find("event_id")->as_string() + ".json");
    // The path is set only when the write succeeded; otherwise there is no file for curl to read
    // and the send is skipped.
    if (files::write_atomic(p, report.dump(2), 0600)) path = p;
  }
  // Without a DSN the count was not raised, so returning here leaves it balanced. With one, the
  // decrease below must be reached even when nothing was spooled or sent.
  if (!dsn) return;
  if (path) send(*dsn, *path, limit);
  std::lock_guard lock(r.mutex);
  --r.sending;
  r.cv.notify_all();
}

// Returns at once when nothing is being sent. When the limit runs out it returns without saying
// so, and the sends carry on.
void flush(std::chrono::milliseconds limit) {
  Reporter& r = reporter();
  std::unique_lock lock(r.mutex);
  r.cv.wait_for(lock, limit, [&] { return r.sending == 0; });
}

}  // namespace crash_reporter

/*
 * Gives tests a direct view of, and hold on, the system state around the code under test: files,
 * descriptors, resource limits, processes, cgroups and locks, largely through /proc and plain
 * system calls. The limit classes change the whole process from constructor to destructor, so
 * nested ones of a kind must end in reverse order. Synced files reach one mutex-guarded list
 * through a hook, which the recorder installs and removes. A unique sleep argument links the
 * function that makes it, the search through /proc and the final cleanup.
 */
#include "support/test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/files.hpp"
#include "core/process.hpp"
#include "core/process_tree.hpp"
#include "core/text.hpp"

namespace testing_support {

fs::path test_home() {
  const char* h = std::getenv("HOME");
  return h ? fs::path(h) : fs::temp_directory_path();
}

fs::path make_temp_dir(std::string_view name) {
  // Counts over the whole process, whatever the name: "a" then "b" give "a-1" and "b-2".
  static int counter = 0;
  fs::path p = test_home() / (std::string(name) + "-" + std::to_string(++counter));
  fs::create_directories(p);
  return p;
}

fs::path fixtures_dir() { return fs::path(TESSIVAR_FIXTURES_DIR); }
fs::path fixture_bin(std::string_view name) { return fixtures_dir() / "bin" / name; }

// A file that cannot be opened reads as empty text, not as an error.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, std::string_view content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Keeps the set-uid, set-gid and sticky bits too. A failed stat answers 0, the same as a file with
// no bits set.
unsigned file_mode(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

size_t pipe_descriptors() {
  size_t pipes = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string().starts_with("pipe:")) ++pipes;
  }
  return pipes;
}

bool finishes_beside_fifo(const fs::path& fifo, std::function<void()> op, std::chrono::seconds limit) {
  if (fifo.has_parent_path()) fs::create_directories(fifo.parent_path());
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo.string());
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  // `op` must not throw: an exception leaving a std::thread ends the whole process.
  std::thread worker([shared, op = std::move(op)] {
    op();
    std::lock_guard lock(shared->mutex);
    shared->done = true;
    shared->cv.notify_all();
  });
  bool finished;
  {
    std::unique_lock lock(shared->mutex);
    finished = shared->cv.wait_for(lock, limit, [&] { return shared->done; });
  }
  // Repeated because `op` may reach the FIFO late or open it more than once. Both opens are
  // non-blocking, so this thread cannot get stuck itself, and `finished` stays false even when
  // `op` ends here.
  while (!finished) {
    // A reader waits in open(2) for a writer and the other way round.
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
    if (r >= 0) ::close(r);
    std::unique_lock lock(shared->mutex);
    if (shared->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return shared->done; })) break;
  }
  worker.join();
  return finished;
}

ShellResult sh(const std::string& command_line) {
  FILE* f = ::popen(command_line.c_str(), "r");
  if (!f) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = ::pclose(f);
  // An exit with 3 answers 3; a shell killed by SIGKILL answers 128 + 9 = 137.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return {code, out};
}

namespace {
std::mutex sync_mutex;
std::vector<DataSyncRecorder::Sync> sync_records;

// Opening the descriptor's /proc entry gives a separate file offset, so the read starts at byte 0
// and the writer's position does not move. The lock is taken only for the append, after the read.
void record_sync(int fd) {
  DataSyncRecorder::Sync sync;
  sync.path = files::descriptor_path(fd).value_or("");
  std::ifstream in("/proc/self/fd/" + std::to_string(fd), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  sync.content = content.str();
  std::lock_guard lock(sync_mutex);
  sync_records.push_back(std::move(sync));
}
}  // namespace

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
  struct rlimit limit {};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  old_limit_ = limit.rlim_cur;
  // SIGXFSZ ends the process by default, so it is ignored before the limit drops; the destructor
  // raises the limit before it restores the handler.
  old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit changes, as an unprivileged process can raise that one again up to the
  // hard limit.
  limit.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit RLIMIT_FSIZE failed");
}

FileSizeLimit::~FileSizeLimit() {
  struct rlimit limit {};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = old_limit_;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::signal(SIGXFSZ, old_handler_);
}

SoftDescriptorLimit::SoftDescriptorLimit(uint64_t soft) {
  struct rlimit limit {};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  old_soft_ = limit.rlim_cur;
  // Descriptors already open above the limit stay open; new ones must get a number below it, so 20
  // allows 0 to 19.
  limit.rlim_cur = soft;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("setrlimit RLIMIT_NOFILE failed");
}

SoftDescriptorLimit::~SoftDescriptorLimit() {
  struct rlimit limit {};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = old_soft_;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

int lowest_free_descriptor() {
  // open(2) takes the lowest free number: with 0 to 5 in use this answers 6. Another thread may
  // take it once it is closed.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open /dev/null failed");
  ::close(fd);
  return fd;
}

int make_folder_chain_at(int dir_fd, size_t depth, const std::string& name) {
  // A duplicate lets the loop close each folder it leaves while the caller's `dir_fd` stays open.
  // With depth 0 the duplicate is the answer; the caller closes the result.
  int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  for (size_t i = 0; fd >= 0 && i < depth; ++i) {
    int next =
        ::mkdirat(fd, name.c_str(), 0700) == 0 ? ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(fd);
    fd = next;
  }
  if (fd < 0) throw std::runtime_error("make folder chain failed: " + std::string(std::strerror(errno)));
  return fd;
}

fs::path make_folder_chain(const fs::path& top, size_t depth, const std::string& name) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + top.string() + " failed");
  int deepest = -1;
  try {
    deepest = make_folder_chain_at(fd, depth, name);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  ::close(deepest);
  // Joined as text only, never opened by name; depth 2 gives top/d/d.
  fs::path out = top;
  for (size_t i = 0; i < depth; ++i) out /= name;
  return out;
}

// One recorder at a time, since the hook and the list are shared. The list is cleared before the
// hook goes in, so no sync of this recorder is lost.
DataSyncRecorder::DataSyncRecorder() {
  {
    std::lock_guard lock(sync_mutex);
    sync_records.clear();
  }
  files::set_after_data_sync_hook(record_sync);
}

DataSyncRecorder::~DataSyncRecorder() { files::set_after_data_sync_hook(nullptr); }

std::vector<DataSyncRecorder::Sync> DataSyncRecorder::syncs() const {
  std::lock_guard lock(sync_mutex);
  return sync_records;
}

void add_sanitizer_options(std::vector<std::pair<std::string, std::string>>& env) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.emplace_back(name, value);
}

std::chrono::milliseconds scaled_wait(std::chrono::milliseconds limit) {
  // Read once, at the first call. Text that is no number, or one such as 101, falls back to 1;
  // with 3, a limit of 200 ms becomes 600 ms.
  static const int scale = [] {
    const char* text = std::getenv("TESSIVAR_TEST_WAIT_SCALE");
    int n = text ? std::atoi(text) : 1;
    return n >= 1 && n <= 100 ? n : 1;
  }();
  return limit * scale;
}

bool thread_waits_for(pid_t tid, std::mutex& mutex) {
  // "<number> <first argument> …" while the thread is in a system call.
  const std::string call = files::read_file("/proc/self/task/" + std::to_string(tid) + "/syscall").value_or("");
  const auto fields = text::split_whitespace(call);
  // An unreadable file counts as empty, and a thread that is running shows a single word; both
  // fail the size check.
  if (fields.size() < 2 || fields[0] != std::to_string(SYS_futex)) return false;
  // The lock word is the first member of the pthread mutex inside std::mutex.
  const auto word = reinterpret_cast<uintptr_t>(mutex.native_handle());
  char hex[32];
  // Spelled as the kernel prints arguments, in lower-case hexadecimal without leading zeros,
  // because the two are compared as text.
  std::snprintf(hex, sizeof hex, "0x%jx", static_cast<uintmax_t>(word));
  return fields[1] == hex;
}

SharedManualClock& lasting_manual_clock() {
  static auto* clock = new SharedManualClock();  // never destroyed, on purpose
  return *clock;
}

std::string unique_sleep_mark() {
  static std::atomic<unsigned> next{0};
  // Process 123 gets "86400.1231000" first. Adding 1000 keeps the counter at four digits for 9000
  // calls, so its digits cannot blend with those of another process id.
  return "86400." + std::to_string(::getpid()) + std::to_string(next.fetch_add(1) + 1000);
}

std::vector<int> sleeps_named(std::string_view mark) {
  // /proc/<pid>/cmdline ends each argument with a NUL byte. The whole text is compared, so a shell
  // that merely mentions the mark does not match.
  std::string wanted = "sleep";
  wanted.push_back('\0');
  wanted.append(mark);
  wanted.push_back('\0');
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with plain calls: a process may leave while it is read.
    int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    std::string args(buf, n > 0 ? static_cast<size_t>(n) : 0);
    // A zombie's command line reads empty.
    if (args == wanted) found.push_back(std::stoi(name));
  }
  return found;
}

KillsLeftovers::~KillsLeftovers() {
  // The child is not owned and must outlive this object. Its tree is signalled before wait() reaps
  // it, while the process id is still its own.
  if (tracked) {
    (void)proc::signal_tree(tracked->pid(), SIGKILL);
    (void)tracked->kill();
    (void)tracked->wait();
  }
  for (const std::string& mark : marks)
    for (int pid : sleeps_named(mark)) ::kill(pid, SIGKILL);
}

fs::path cgroup_folder(std::string_view proc_cgroup_text) {
  std::string path;
  for (std::string_view line : text::split(proc_cgroup_text, '\n'))
    if (line.starts_with("0::")) path = std::string(line.substr(3));
  // Held here: the lines are views into it.
  std::string mounts = files::read_file("/proc/self/mountinfo").value_or("");
  // Field 3 is the mounted part of the hierarchy, field 4 the mount point: "0::/a/b" mounted at
  // /sys/fs/cgroup gives /sys/fs/cgroup/a/b. relative_path() drops the leading slash, which would
  // otherwise replace the mount point.
  for (std::string_view line : text::split(mounts, '\n')) {
    auto fields = text::split_whitespace(line);
    if (line.find(" - cgroup2 ") != std::string_view::npos && fields.size() > 4 && fields[3] == "/")
      return fs::path(std::string(fields[4])) / fs::path(path).relative_path();
  }
  return {};
}

bool process_paused(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  if (auto st = proc::read_process_stat(pid); st && st->state == 'T') return true;
  // A frozen cgroup does not put its processes into state T, so the cgroup's own events file is
  // asked.
  const fs::path folder = cgroup_folder(files::read_file(dir + "/cgroup").value_or(""));
  if (folder.empty()) return false;
  // Held here: the lines are views into it.
  const std::string events = files::read_file(folder / "cgroup.events").value_or("");
  for (std::string_view line : text::split(events, '\n'))
    if (line == "frozen 1") return true;
  return false;
}

bool process_ends(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls /proc since waitpid(2) serves only a process's own children. A missing stat entry counts
  // as ended.
  while (true) {
    auto st = proc::read_process_stat(pid);
    if (!st || st->state == 'Z' || st->state == 'X') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testing_support

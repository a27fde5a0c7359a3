#pragma once
// Helpers shared by the test executables.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time.hpp"

namespace proc {
class Child;
}

namespace testing_support {

namespace fs = std::filesystem;

// The temporary HOME of the running test (XDG folders live inside it).
fs::path test_home();
// A fresh folder inside the test's temporary HOME.
fs::path make_temp_dir(std::string_view name = "tmp");

fs::path fixtures_dir();
fs::path fixture_bin(std::string_view name);

std::string read_text(const fs::path& p);
void write_text(const fs::path& p, std::string_view content);
unsigned file_mode(const fs::path& p);
// How many of this process's descriptors are ends of pipes.
size_t pipe_descriptors();

// Puts a FIFO at `fifo` and runs `op` on a thread of its own. Answers false
// when `op` was still blocked on the FIFO after `limit`: both of its ends
// are then opened once, which releases a reader or writer waiting in open(2),
// so the test can report the fault and go on.
bool finishes_beside_fifo(const fs::path& fifo, std::function<void()> op,
                          std::chrono::seconds limit = std::chrono::seconds(30));

// Adds the sanitizers' options of this run (ASAN_OPTIONS, UBSAN_OPTIONS,
// TSAN_OPTIONS) to the environment of a program the test starts, so that a
// sanitizer build of the program reports as the test binary does, with the
// same suppressions. Adds nothing in an ordinary run.
void add_sanitizer_options(std::vector<std::pair<std::string, std::string>>& env);

// A test's own bounded wait (a limit it hands to the code under test),
// stretched TESSIVAR_TEST_WAIT_SCALE times (a whole number from 1 to 100; 1
// when unset): under a sanitizer everything runs several times slower than
// in use, and scripts/check-sanitizers sets it for its builds.
std::chrono::milliseconds scaled_wait(std::chrono::milliseconds limit);

// Whether thread `tid` of this process waits now to lock `mutex`, held
// elsewhere: it is in the futex call of a contended lock, on the mutex's own
// word (as /proc/self/task/<tid>/syscall shows it). For a test that holds a
// lock of the code under test and must know that a thread of it has come to
// that lock, whatever the load.
bool thread_waits_for(pid_t tid, std::mutex& mutex);

// Runs a shell command line, answers its exit code and standard output.
struct ShellResult {
  int code;
  std::string out;
};
ShellResult sh(const std::string& command_line);

// While it lives, records every fdatasync of files::write_synced: the synced
// file's path and its whole content at that moment.
class DataSyncRecorder {
 public:
  struct Sync {
    std::string path;
    std::string content;
  };
  DataSyncRecorder();
  ~DataSyncRecorder();
  DataSyncRecorder(const DataSyncRecorder&) = delete;
  DataSyncRecorder& operator=(const DataSyncRecorder&) = delete;
  std::vector<Sync> syncs() const;
};

// While it lives, no regular file of the process can grow past `bytes`: a
// write that would fails with EFBIG ("File too large"), a real write error
// part of the way into a file (SIGXFSZ is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  uint64_t old_limit_;
  void (*old_handler_)(int);
};

// While it lives, the process may hold no more than `soft` descriptors (its
// soft limit; the hard one is untouched).
class SoftDescriptorLimit {
 public:
  explicit SoftDescriptorLimit(uint64_t soft);
  ~SoftDescriptorLimit();
  SoftDescriptorLimit(const SoftDescriptorLimit&) = delete;
  SoftDescriptorLimit& operator=(const SoftDescriptorLimit&) = delete;

 private:
  uint64_t old_soft_;
};

// The lowest descriptor number free now: how many a limit must leave for
// what the process already holds.
int lowest_free_descriptor();

// Makes `depth` folders, each named `name` inside the one before, below the
// open folder `dir_fd`, through descriptors: the chain's path may outgrow
// PATH_MAX. Answers the deepest, open.
int make_folder_chain_at(int dir_fd, size_t depth, const std::string& name = "d");
// The same below the folder `top`; answers the path of the deepest.
fs::path make_folder_chain(const fs::path& top, size_t depth, const std::string& name = "d");

// A clock that only moves when told to, for tests that install it while
// threads of the program run: each reading is atomic, as the test moves it
// while they read. The one instance is never destroyed: those threads (the
// background pool, the meeting detection loop) outlive the test and may be
// reading the clock as it ends. The tests of one process share it, so each
// moves it only forward.
class SharedManualClock final : public timeutil::Clock {
 public:
  timeutil::SystemTime now() const override { return wall_.load(); }
  timeutil::Instant instant() const override { return mono_.load(); }
  void advance(std::chrono::nanoseconds d) {
    wall_.store(wall_.load() + std::chrono::duration_cast<timeutil::SystemTime::duration>(d));
    mono_.store(mono_.load() + d);
  }
  // Sets the wall-clock reading; the monotonic one still only moves forward.
  void set(timeutil::SystemTime t) { wall_.store(t); }

 private:
  std::atomic<timeutil::SystemTime> wall_{timeutil::SystemTime{}};
  std::atomic<timeutil::Instant> mono_{timeutil::Instant{}};
};
SharedManualClock& lasting_manual_clock();

// A number of seconds no other test uses ("86400.<digits>"): fixture
// processes run `sleep <mark>`, so the mark finds them wherever they went.
std::string unique_sleep_mark();
// The processes running `sleep <mark>` now (zombies have left).
std::vector<int> sleeps_named(std::string_view mark);
// Kills, when it goes, what a test that stopped early would leave running:
// the whole tree of `tracked` (a child spawned with its descendants
// tracked; reaped then), then every process running `sleep <mark>` for each
// of `marks`.
struct KillsLeftovers {
  std::vector<std::string> marks;
  proc::Child* tracked = nullptr;
  ~KillsLeftovers();
};
// The folder, in the mounted cgroup v2 hierarchy, of the cgroup that a
// /proc/<pid>/cgroup text names; empty when none is mounted.
std::filesystem::path cgroup_folder(std::string_view proc_cgroup_text);
// Whether the process is paused: stopped by a signal, or in a frozen cgroup.
bool process_paused(int pid);
// Whether the process has ended (a zombie has), waiting up to `limit` for it;
// looked at once at least.
bool process_ends(int pid, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace testing_support

#include "sandbox/launcher.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/folder_walk.hpp"
#include "core/os.hpp"
#include "sandbox/bwrap_plan.hpp"
#include "sandbox/file_places.hpp"
#include "sandbox/landlock.hpp"
#include "sandbox/own_mounts.hpp"
#include "sandbox/profile.hpp"
#include "sandbox/run_end.hpp"
#include "sandbox/shared_changes.hpp"
#include "sandbox/socket_filter.hpp"

extern char** environ;

namespace sandbox {

namespace {

// Messages between the inner and the outer step, one per datagram.
constexpr char kReady = 'R';    // inner → outer: listening, about to run the program
constexpr char kConnect = 'C';  // inner → outer: a connection to relay
constexpr char kStatus = 'S';   // inner → outer: the program's wait status follows
constexpr char kFd = 'F';       // outer → inner: the connected socket rides along
constexpr char kNoFd = 'E';     // outer → inner: the proxy refused
// inner → outer, before anything runs: the launcher's own mounts are
// refused here; why follows.
constexpr char kMountsRefused = 'M';

constexpr size_t kRelayBuffer = 64 * 1024;
constexpr size_t kMaxRelays = 256;
constexpr size_t kMaxProfileBytes = 1 << 20;
constexpr size_t kMaxHomeBytes = 4096;
constexpr size_t kMaxMountBytes = 256 << 20;
constexpr size_t kMaxMessage = 1024;

std::string as_said(const std::string& line) { return "tessivar-sandbox: " + line + "\n"; }

void say(const std::string& line) {
  const std::string text = as_said(line);
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

[[noreturn]] void cannot_confine(const std::string& reason) {
  say("cannot confine: " + reason);
  ::_exit(kCannotConfine);
}

// Ends this process the way the program ended.
[[noreturn]] void exit_like(int status) {
  if (WIFSIGNALED(status)) core::end_by_signal(WTERMSIG(status));
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// A terminal could push input into the session that started us; the
// program gets none.
void drop_controlling_terminal() {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::ioctl(fd, TIOCNOTTY);
  ::close(fd);
}

// The most descriptors one message passes.
constexpr size_t kMaxPassed = 3;

// One datagram, passing along those of `fds` that are open (at most
// kMaxPassed).
bool send_message(int sock, const std::string& body, std::initializer_list<int> fds) {
  iovec iov{const_cast<char*>(body.data()), body.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  int passed[kMaxPassed];
  size_t count = 0;
  for (int fd : fds)
    if (fd >= 0 && count < kMaxPassed) passed[count++] = fd;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(passed))] = {};
  if (count > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(c), passed, sizeof(int) * count);
  }
  ssize_t n;
  do n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(body.size());
}

bool send_message(int sock, const std::string& body, int fd = -1) { return send_message(sock, body, {fd}); }

// One datagram; an empty string at end of stream or on error. The
// descriptors passed with it land in `fds`, in their order (close-on-exec).
std::string receive_message(int sock, std::vector<core::UniqueFd>* fds) {
  char buf[kMaxMessage];
  iovec iov{buf, sizeof(buf)};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassed)] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    for (size_t at = 0; CMSG_LEN(sizeof(int) * (at + 1)) <= c->cmsg_len; ++at) {
      int passed = -1;
      std::memcpy(&passed, CMSG_DATA(c) + sizeof(int) * at, sizeof(int));
      core::UniqueFd held(passed);
      if (fds) fds->push_back(std::move(held));
    }
  }
  return std::string(buf, static_cast<size_t>(n));
}

// The same, where a message passes at most one descriptor: it lands in
// `fd`.
std::string receive_message(int sock, int* fd = nullptr) {
  std::vector<core::UniqueFd> fds;
  std::string msg = receive_message(sock, &fds);
  if (fd && !fds.empty()) *fd = fds.front().release();
  return msg;
}

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  while (rc < 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies both ways until both sides have ended, passing each end of
// stream on as a half close.
void relay(int a, int b) {
  std::vector<char> buf(kRelayBuffer);
  bool open[2] = {true, true};  // a→b, b→a
  int from[2] = {a, b}, to[2] = {b, a};
  while (open[0] || open[1]) {
    pollfd fds[2];
    nfds_t n = 0;
    int dir_of[2];
    for (int d = 0; d < 2; ++d) {
      if (!open[d]) continue;
      fds[n] = {from[d], POLLIN, 0};
      dir_of[n++] = d;
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int d = dir_of[i];
      ssize_t got = ::read(from[d], buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      bool ok = got > 0;
      for (ssize_t off = 0; ok && off < got;) {
        ssize_t put = ::send(to[d], buf.data() + off, static_cast<size_t>(got - off), MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) ok = false;
        else off += put;
      }
      if (!ok) {
        open[d] = false;
        ::shutdown(to[d], SHUT_WR);
        if (got != 0) {  // an error rather than an end: stop both ways
          open[0] = open[1] = false;
        }
      }
    }
  }
  ::close(a);
  ::close(b);
}

// --- inside the namespaces --------------------------------------------------

// The session keyring came from the user's login (pam, Kerberos, ecryptfs
// put keys there): this side and the program get a new, empty one. A kernel
// without keys, or a filter beneath us that already refuses them, leaves
// nothing to part from.
void leave_session_keyring() {
  if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) >= 0) return;
  if (errno == ENOSYS || errno == EPERM || errno == EACCES) return;
  cannot_confine("new session keyring: " + core::last_os_error());
}

struct InnerArgs {
  int control = -1;
  uint16_t port = 0;
  int mounts = -1;  // the launcher's own mounts, encoded
  std::vector<std::string> writable;
  std::vector<FilePlaceFolder> file_places;
  std::vector<std::string> link_free;
  std::vector<char*> program;  // null-terminated
  // Where the program's journals are handed to it (first_journal_slot).
  int journal_slot = -1;
};

// The program holds no capability, also when it runs as root: bubblewrap
// leaves root its capabilities in the namespaces it makes, and the
// namespaces the covers are made in give their maker all of theirs. With
// them a program could unmount what a namespace its own owns has mounted
// (where Landlock does not forbid mounting). no_new_privs, set before the
// program runs, keeps exec from granting them again.
Status drop_capabilities() {
  for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
    // Without the right to shrink it, emptying the permitted set below is
    // enough: no_new_privs keeps exec from filling that again.
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EPERM)
      return fail("drop capabilities: " + core::last_os_error());
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return fail("drop capabilities: " + core::last_os_error());
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) != 0) return fail("drop capabilities: " + core::last_os_error());
  return {};
}

// The program competes for the CPU as the user's other programs do, at the
// priority it was started with; only it may not rise above that, to a
// nice value or a real-time policy that would keep the launcher's outer
// side, which watches its covers and ends its run, from running at all (a
// privilege it does not hold raises those limits again). The end of a run
// needs no CPU time of the program's (sandbox/run_end.hpp), and the group
// filter keeps it from lowering the priority of the launcher's threads.
Status cap_the_programs_priority() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NICE, &none) != 0 || ::setrlimit(RLIMIT_RTPRIO, &none) != 0)
    return fail("limit the program's priority: " + core::last_os_error());
  return {};
}

// `places`: where the program's file places are handed to this side (-1
// when it has none).
[[noreturn]] void run_program(const InnerArgs& args, int places) {
  // The program gets the signal dispositions and mask of a fresh process.
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (auto dropped = drop_capabilities(); !dropped) {
    say("cannot confine: " + dropped.error());
    ::_exit(kCannotConfine);
  }
  if (auto capped = cap_the_programs_priority(); !capped) {
    say("cannot confine: " + capped.error());
    ::_exit(kCannotConfine);
  }
  auto warned = apply_landlock({args.writable, args.link_free, args.port});
  if (!warned) {
    say("cannot confine: " + warned.error());
    ::_exit(kCannotConfine);
  }
  if (!warned->empty()) say(*warned);
  // Last, with no_new_privs set: no new Unix socket and no key management
  // from here on, and none of our descriptors goes along.
  std::vector<Status (*)()> steps = {check_inherited_descriptors, install_system_call_filter, install_group_filter};
  // Without Landlock nothing else keeps a program in a user namespace of
  // its own from mounting over what the host's tool reads.
  if (landlock_abi() < 1 && (!args.file_places.empty() || !args.link_free.empty()))
    steps.push_back(install_namespace_filter);
  for (auto step : steps) {
    if (auto done = step(); !done) {
      say("cannot confine: " + done.error());
      ::_exit(kCannotConfine);
    }
  }
  if (places >= 0) {
    // Without a listener the places stay as read-only as their folder.
    const bool journals = std::any_of(args.file_places.begin(), args.file_places.end(), [](const FilePlaceFolder& f) {
      return std::any_of(f.names.begin(), f.names.end(), is_journal_place);
    });
    auto listener = install_file_place_filter(journals, args.journal_slot);
    if (!listener)
      say(listener.error() + "; the program cannot write its files there, and only Landlock keeps it from making links"
                             " where the host's tool would follow them");
    if (!send_message(places, "L", listener ? listener->get() : -1)) {
      say("cannot confine: the launcher went away");
      ::_exit(kCannotConfine);
    }
    ::close(places);
  }
  ::execvp(args.program[0], args.program.data());
  say(std::string("cannot run ") + args.program[0] + ": " + core::last_os_error());
  ::_exit(127);
}

// Ends the program and all it started. Below bubblewrap this side is the
// first process of a process namespace of its own: a signal to every
// process reaches all the program's and none outside.
void end_the_program(pid_t child) {
  if (::getpid() == 1) {
    (void)::kill(-1, SIGKILL);
    return;
  }
  (void)::kill(-child, SIGKILL);
  (void)::kill(child, SIGKILL);
}

int inner_main(InnerArgs& args) {
  ::fcntl(args.control, F_SETFD, FD_CLOEXEC);
  drop_controlling_terminal();
  leave_session_keyring();

  core::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(args.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  if (!listener || ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener.get(), 64) != 0)
    cannot_confine("relay listener on 127.0.0.1:" + std::to_string(args.port) + ": " + core::last_os_error());

  // The covers, once the listener holds its port (the namespaces they are
  // made in have no right to a low one).
  bool watched = false;
  if (args.mounts >= 0) {
    core::UniqueFd encoded(args.mounts);
    auto bytes = files::read_to_end(encoded.get(), kMaxMountBytes);
    if (!bytes) cannot_confine("read the mount plan: " + bytes.error());
    auto own = decode_own_mounts(*bytes);
    if (!own) cannot_confine("mount plan: " + own.error());
    auto made = make_own_mounts(own->steps);
    if (!made) cannot_confine("own mounts: " + made.error());
    if (*made) {
      // The launcher has bubblewrap make them in a run of its own; nothing
      // has run here.
      if (!send_message(args.control, std::string(1, kMountsRefused) + made->value().substr(0, kMaxMessage - 1)))
        cannot_confine("the launcher went away");
      ::_exit(kCannotConfine);
    }
    // A cover the host undid while the launch was made is made again
    // (where bubblewrap makes every mount that cannot be, and nothing
    // runs); the outer side watches them once the program runs.
    if (const auto errors = renew_covers(own->renewals); !errors.empty()) cannot_confine(errors.front());
    watched = !own->renewals.empty();
  }

  // Our own ends stay with us until the program has gone: the group's
  // TERM is the program's to answer.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
  // The program runs as the same user: nothing of this side (the host's
  // folders it writes for the program, the relays) is the program's to
  // open through /proc or to trace.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) cannot_confine("keep this side private: " + core::last_os_error());

  int ended[2];
  if (::pipe2(ended, O_CLOEXEC) != 0) cannot_confine("pipe: " + core::last_os_error());
  core::UniqueFd places_ours, places_theirs;
  if (!args.file_places.empty() || !args.link_free.empty()) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
      cannot_confine("socketpair: " + core::last_os_error());
    places_ours.reset(pair[0]);
    places_theirs.reset(pair[1]);
  }
  // The outer side waits for this side's end, the end of the program's
  // process namespace and so of every process of the run, before it keeps
  // the places the program shares with the host's tool.
  core::UniqueFd self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  if (!self) cannot_confine("a descriptor of the program's first process: " + core::last_os_error());
  // It looks at the covers through the program's root, and holds the
  // program's mount namespace while it does: the covers go with the
  // namespace once no process is left in it, which is no replacement.
  core::UniqueFd root, mounts;
  if (watched) {
    root.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) cannot_confine("open the program's root: " + core::last_os_error());
    mounts.reset(::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
    if (!mounts) cannot_confine("open the program's mount namespace: " + core::last_os_error());
  }
  if (!send_message(args.control, std::string(1, kReady), {self.get(), root.get(), mounts.get()}))
    cannot_confine("the launcher went away");
  self.reset();
  root.reset();
  mounts.reset();
  args.journal_slot = first_journal_slot();
  pid_t child = ::fork();
  if (child < 0) cannot_confine("fork: " + core::last_os_error());
  if (child == 0) run_program(args, places_theirs.get());
  places_theirs.reset();
  if (places_ours) {
    // The program's filter, once it is installed; nothing when the program
    // could not be started.
    int listener = -1;
    if (!receive_message(places_ours.get(), &listener).empty() && listener >= 0) {
      try {
        std::thread(serve_file_places, core::UniqueFd(listener), std::move(args.file_places),
                    LinkRules{args.writable, args.link_free}, args.journal_slot)
            .detach();
      } catch (const std::system_error& e) {
        // Ended first: the program may keep the standard error it shares
        // with this side full.
        end_the_program(child);
        say(std::string("serve the program's file places: ") + e.what() + "; the program is ended");
      }
    }
    places_ours.reset();
  }

  // As the first process of its process namespace, this side inherits
  // what the program leaves behind: each is reaped as it ends.
  std::thread([child, fd = ended[1]] {
    int status = 0;
    for (pid_t ended_pid; (ended_pid = ::waitpid(-1, &status, 0)) != child;)
      if (ended_pid < 0 && errno != EINTR) break;
    (void)!::write(fd, &status, sizeof(status));
  }).detach();

  std::deque<int> waiting;  // accepted, waiting for their upstream socket
  static std::atomic<size_t> relays{0};
  while (true) {
    pollfd fds[3] = {{ended[0], POLLIN, 0}, {args.control, POLLIN, 0}, {listener.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) {
      int status = 0;
      if (::read(ended[0], &status, sizeof(status)) == sizeof(status)) {
        std::string msg(1, kStatus);
        msg.append(reinterpret_cast<const char*>(&status), sizeof(status));
        send_message(args.control, msg);
      }
      // Relays may still be running on their threads: leave without
      // running destructors under them.
      ::_exit(0);
    }
    if (fds[1].revents) {
      int fd = -1;
      std::string msg = receive_message(args.control, &fd);
      if (msg.empty()) return kCannotConfine;  // the launcher is gone
      if (waiting.empty()) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      int accepted = waiting.front();
      waiting.pop_front();
      if (msg[0] == kFd && fd >= 0 && relays.load() < kMaxRelays) {
        ++relays;
        std::thread([accepted, fd] {
          relay(accepted, fd);
          --relays;
        }).detach();
      } else {
        ::close(accepted);
        if (fd >= 0) ::close(fd);
      }
    }
    if (fds[2].revents & POLLIN) {
      int accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted >= 0) {
        if (send_message(args.control, std::string(1, kConnect)))
          waiting.push_back(accepted);
        else
          ::close(accepted);
      }
    }
  }
  return 0;
}

// --- outside ---------------------------------------------------------------

// Whether this user may make a user namespace (tried in a throwaway child).
bool user_namespaces_work() {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool bwrap_present() { return ::access(kBwrap, X_OK) == 0; }

std::optional<std::string> self_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// The file named like the profile, its ".sb" (if any) replaced by
// `extension`, which the harness and the launcher put beside it.
std::string beside_profile(const std::string& profile_path, std::string_view extension) {
  const size_t stem = profile_path.ends_with(".sb") ? profile_path.size() - 3 : profile_path.size();
  return profile_path.substr(0, stem) + std::string(extension);
}

// The user's home, which the profile writer puts beside the profile (a
// sealed tool's HOME is its private home); for a profile without one, as
// its credential rules show it. Nothing when neither names it.
std::optional<std::string> user_home_for(const std::string& profile_path, const Profile& profile) {
  if (!profile_path.ends_with(".sb")) return home_from_profile(profile);
  const std::string beside = beside_profile(profile_path, ".home");
  auto text = files::read_regular_if_exists(beside, kMaxHomeBytes, files::Links::Follow);
  if (!text) cannot_confine("read " + beside + ": " + text.error());
  if (!*text) return home_from_profile(profile);
  std::string home = std::move(**text);
  if (home.ends_with('\n')) home.pop_back();
  if (!home.starts_with('/') || home.find_first_of(std::string_view("\n\0", 2)) != std::string::npos)
    cannot_confine(beside + " does not hold an absolute path");
  return home;
}

// The application data folder when no rule names a provider home.
std::optional<std::string> default_app_data(const std::optional<std::string>& home) {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
    return std::string(xdg) + "/com.tessivar.desktop";
  if (home) return (std::filesystem::path(*home) / ".local/share/com.tessivar.desktop").string();
  auto dir = files::app_data_dir();
  if (!dir) return std::nullopt;
  return dir->string();
}

// The program as named and as its real path, when it is named by a path
// (a bare name is looked up on PATH inside, where /tmp is the program's own).
std::vector<std::string> program_paths(const char* program) {
  if (!std::strchr(program, '/')) return {};
  std::error_code ec;
  std::filesystem::path named = std::filesystem::absolute(program, ec).lexically_normal();
  if (ec) return {};
  std::vector<std::string> paths = {named.string()};
  if (auto real = files::real_path(named)) paths.push_back(real->string());
  return paths;
}

// A descriptor holding `bytes` from its start, close-on-exec.
core::UniqueFd holding(const std::string& bytes, const std::string& what) {
  core::UniqueFd fd(::memfd_create("tessivar-sandbox", MFD_CLOEXEC));
  if (!fd) cannot_confine("memfd: " + core::last_os_error());
  if (!core::write_all(fd.get(), bytes.data(), bytes.size()) || ::lseek(fd.get(), 0, SEEK_SET) != 0)
    cannot_confine("write " + what + ": " + core::last_os_error());
  return fd;
}

// How long the launcher waits, once the run is over, for what it said
// while the program ran to reach a reader that does not drain its standard
// error.
constexpr std::chrono::seconds kSayingLimit{10};

// What the outer side says once the program runs. The program shares our
// standard error and can keep that pipe full, or make writes to it fail
// while it is full: a thread that waited on it could neither end the run
// nor relay the program's connections. So these lines are written in turn
// by a thread of their own, and the launcher waits for them only when the
// run is over, and not for ever.
class SaidAfter {
 public:
  void say(const std::string& line) {
    std::unique_lock lock(mutex_);
    lines_.push_back(as_said(line));
    if (!writer_) {
      try {
        std::thread([this] { write_in_turn(); }).detach();
        writer_ = true;
      } catch (const std::system_error&) {
        // No thread to spare: said here, where nothing waits on it (the
        // run is ended, or watched, already).
        const std::string text = std::move(lines_.back());
        lines_.pop_back();
        lock.unlock();
        (void)core::write_all_within(STDERR_FILENO, text, kSayingLimit);
        return;
      }
    }
    changed_.notify_all();
  }

  // Until every line is written, also those a hold still keeps back, or
  // until `most` has passed.
  void wait_until_said(std::chrono::milliseconds most) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, most, [&] { return lines_.empty() && holds_ == 0; });
  }

  // While it lives, the lines to come are waited for as if they were
  // written already: what ends the run comes before its reason, and the
  // launcher, which may see that end first, still waits for it.
  class Hold {
   public:
    explicit Hold(SaidAfter& said) : said_(said) {
      std::lock_guard lock(said_.mutex_);
      ++said_.holds_;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      std::lock_guard lock(said_.mutex_);
      --said_.holds_;
      said_.changed_.notify_all();
    }

   private:
    SaidAfter& said_;
  };

 private:
  void write_in_turn() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return !lines_.empty(); });
      const std::string text = lines_.front();
      lock.unlock();
      (void)core::write_all_within(STDERR_FILENO, text, kSayingLimit);
      lock.lock();
      lines_.pop_front();
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;  // the first is being written
  int holds_ = 0;
  bool writer_ = false;
};

// Never destroyed: its thread may still wait on it as the process ends.
SaidAfter& said_after() {
  static SaidAfter* lines = new SaidAfter;
  return *lines;
}

// Bubblewrap, this process's child, by its number and a pidfd of it (which
// stays open for the rest of the process once the watch holds it).
struct Bubblewrap {
  pid_t pid = 0;
  int fd = -1;
};

// Ends bubblewrap and everything it holds, and only then says why: nothing
// the program can fill or hold stands before the kill, and the kill waits
// for no process of the run to be scheduled.
void end_the_run(const std::vector<std::string>& reasons, Bubblewrap bwrap) {
  const SaidAfter::Hold reasons_to_come(said_after());
  end_every_process_of_the_run(bwrap.pid, bwrap.fd);
  for (const std::string& reason : reasons) said_after().say(reason);
}

// The watch sleeps until the host changes a covered place, and must then
// run at once, on CPUs the program may keep busy at the same priority. A
// short time slice (which the kernel gives an ordinary thread that asks,
// from Linux 6.12; older ones keep their own) lets it run as it wakes ahead
// of threads that run long, with no larger share of the CPU than theirs.
void run_as_soon_as_woken() {
  struct {
    uint32_t size, policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
  } attr{};
  attr.size = sizeof(attr);
  attr.policy = SCHED_OTHER;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  if (nice == -1 && errno != 0) return;
  attr.nice = nice;
  attr.runtime = 100'000;  // ns: the shortest slice the kernel gives
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
}

// Watches the covers inside the folders of literal write entries for the
// rest of the run, on a thread of its own, outside the program's process
// namespace, where it cannot stop it: a replaced cover ends the run (see
// CoverWatch). A watch that cannot be kept ends it too: no cover could be
// trusted from then on.
void end_the_run_when_a_cover_goes(CoverWatch watch, Bubblewrap bwrap) {
  run_as_soon_as_woken();
  while (true) {
    const std::vector<std::string> reasons = watch.reasons_to_end();
    if (!reasons.empty()) return end_the_run(reasons, bwrap);
    pollfd ready{watch.fd(), POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR)
      return end_the_run({"watch the covers: " + core::last_os_error() + "; the program is ended"}, bwrap);
  }
}

// Starts that watch, once the inner side is ready and has passed the
// program's root and mount namespace; says after when it looks at the
// covers in turn.
void watch_the_covers(const LaunchPlan& plan, core::UniqueFd root, core::UniqueFd mounts, pid_t bwrap,
                      core::UniqueFd bwrap_fd) {
  auto watch = CoverWatch::start(plan.renewals, std::move(root), std::move(mounts));
  if (!watch) return end_the_run({watch.error() + "; the program is ended"}, {bwrap, bwrap_fd.get()});
  const std::string instead = watch->looking_instead();
  // Held by the number, which a thread that could not start leaves open.
  const Bubblewrap ends_the_run{bwrap, bwrap_fd.release()};
  try {
    std::thread(end_the_run_when_a_cover_goes, std::move(*watch), ends_the_run).detach();
  } catch (const std::system_error& e) {
    return end_the_run({std::string("watch the covers: ") + e.what() + "; the program is ended"}, ends_the_run);
  }
  if (!instead.empty())
    said_after().say("watch the covers: " + instead + "; they are looked at every " +
                     std::to_string(kCoverLookMilliseconds) + " ms instead");
}

// Once the run has ended, nothing the program made or changed at the places
// it shares with the host's tool opens them to other users (a mode it set
// through a file the inner side handed it, or below a shared folder, where
// what the run changed is looked at). Answers whether all was kept.
bool keep_places_to_owner(const Profile& profile, const LaunchPlan& plan, SharedChanges& shared) {
  std::vector<std::string> errors = shared.keep_to_owner();
  for (const std::string& folder : plan.file_folders)
    for (const std::string& name : file_place_names(profile, folder)) {
      const std::string place = folder + "/" + name;
      if (auto kept = files::keep_to_owner(place); !kept)
        errors.push_back("keep " + place + " to its owner: " + kept.error());
    }
  for (const std::string& error : errors) say(error);
  return errors.empty();
}

// A stop of the run (TERM from the harness, which stops the whole tree;
// INT or HUP from a terminal) ends bubblewrap and the first process of the
// program's process namespace, and so every process of the run, and the
// launcher ends by that signal once it has kept the places to their owner,
// so that a stopped run costs the next no look at everything there.
std::atomic<int> bwrap_to_stop{-1};
std::atomic<int> first_to_stop{-1};
volatile sig_atomic_t stopped_by = 0;

void stop_the_run(int sig) {
  stopped_by = sig;
  for (const std::atomic<int>* pidfd : {&bwrap_to_stop, &first_to_stop})
    if (const int fd = pidfd->load(); fd >= 0) (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
}

void stop_the_run_on_a_stop_signal() {
  struct sigaction action{};
  action.sa_handler = stop_the_run;
  ::sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

// Until the process `pidfd` (if any) has ended. No time limit: every
// process of a run that reaches here has SIGKILL queued or is ending by
// itself, and the kernel ends it.
void wait_until_ended(int pidfd) {
  if (pidfd < 0) return;
  pollfd ended{pidfd, POLLIN, 0};
  while (::poll(&ended, 1, -1) < 0 && (errno == EINTR || errno == ENOMEM)) {
  }
}

// What a run of bubblewrap came to.
struct Outcome {
  bool ready = false;  // the program was about to run
  // Every process of the run was seen to end: nothing ran, or the first
  // process of the program's process namespace ended.
  bool ended_seen = true;
  std::optional<int> program_status;
  std::optional<std::string> mounts_refused;  // why the inner side could not mount
  int bwrap_status = 0;
};

// One run: bubblewrap with `options` (passed in a descriptor, as they may
// be more than a command line holds), and under it this program's inner
// side, given the plan's own mounts when `own_mounts`, and the covers it
// watches; the inner side's connections relayed until both have ended.
Outcome run_bubblewrap(const std::vector<std::string>& options, bool own_mounts, const std::string& self,
                       const Profile& profile, const LaunchPlan& plan, int argc, char** argv) {
  std::string joined;
  for (const std::string& option : options) joined.append(option).push_back('\0');
  core::UniqueFd options_fd = holding(joined, "bubblewrap's arguments");
  // The covers' mounts, one for each entry of a covered folder, reach the
  // inner side in a descriptor too.
  // Where bubblewrap makes every mount, the covers to watch go alone.
  core::UniqueFd mounts_fd;
  if (own_mounts)
    mounts_fd = holding(encode_own_mounts({plan.mounts, plan.renewals}), "the mount plan");
  else if (!plan.renewals.empty())
    mounts_fd = holding(encode_own_mounts({{}, plan.renewals}), "the mount plan");

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    cannot_confine("socketpair: " + core::last_os_error());
  core::UniqueFd ours(pair[0]);
  core::UniqueFd theirs(pair[1]);

  std::vector<std::string> args = {kBwrap, "--args", std::to_string(options_fd.get()), "--"};
  args.insert(args.end(), {self, "--inner", std::to_string(theirs.get()), std::to_string(profile.proxy_port)});
  if (mounts_fd) args.insert(args.end(), {"--mounts", std::to_string(mounts_fd.get())});
  for (const Rule& rule : profile.write) args.insert(args.end(), {"--write", rule.path});
  // The folders of file places, open on the host's side: the program sees
  // them read-only, and the inner side makes, opens and removes those files
  // there for it. One that cannot be opened (or that a link now stands at)
  // keeps its places read-only.
  std::vector<core::UniqueFd> place_folders;
  for (const std::string& folder : plan.file_folders) {
    core::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;
    const std::vector<std::string> names = file_place_names(profile, folder);
    args.insert(args.end(), {"--files-in", std::to_string(fd.get()), std::to_string(names.size())});
    args.insert(args.end(), names.begin(), names.end());
    place_folders.push_back(std::move(fd));
  }
  for (const std::string& folder : plan.link_free) args.insert(args.end(), {"--link-free", folder});
  args.push_back("--");
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> cargs;
  for (std::string& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<int> inherited = {options_fd.get(), theirs.get()};
  if (mounts_fd) inherited.push_back(mounts_fd.get());
  for (const core::UniqueFd& fd : place_folders) inherited.push_back(fd.get());

  if (stopped_by) return {};
  pid_t bwrap = ::fork();
  if (bwrap < 0) cannot_confine("fork: " + core::last_os_error());
  if (bwrap == 0) {
    for (int fd : inherited) ::fcntl(fd, F_SETFD, 0);
    ::execve(kBwrap, cargs.data(), environ);
    cannot_confine(std::string("run ") + kBwrap + ": " + core::last_os_error());
  }
  // What ends bubblewrap from the watch's thread, whenever it does, and
  // never a process that took its number after it.
  core::UniqueFd bwrap_fd(static_cast<int>(::syscall(SYS_pidfd_open, bwrap, 0)));
  if (!bwrap_fd && !plan.renewals.empty()) {
    ::kill(bwrap, SIGKILL);
    cannot_confine("a descriptor of bubblewrap to watch the covers: " + core::last_os_error());
  }
  bwrap_to_stop = bwrap_fd.get();
  if (stopped_by) ::kill(bwrap, SIGKILL);
  theirs.reset();
  options_fd.reset();
  mounts_fd.reset();
  place_folders.clear();

  Outcome outcome;
  // The first process of the program's process namespace (the inner side),
  // once it is ready to run the program.
  core::UniqueFd first;
  while (true) {
    std::vector<core::UniqueFd> passed;
    std::string msg = receive_message(ours.get(), &passed);
    if (msg.empty()) break;
    if (msg[0] == kReady && !outcome.ready) {
      outcome.ready = true;
      if (!passed.empty()) {
        first = std::move(passed[0]);
        first_to_stop = first.get();
        if (stopped_by) (void)::syscall(SYS_pidfd_send_signal, first.get(), SIGKILL, nullptr, 0);
      }
      if (!plan.renewals.empty() && passed.size() > 2 && bwrap_fd)
        watch_the_covers(plan, std::move(passed[1]), std::move(passed[2]), bwrap, std::move(bwrap_fd));
    } else if (msg[0] == kConnect) {
      // Only ever the proxy's port: the inner side names no destination.
      int upstream = connect_loopback(profile.proxy_port);
      send_message(ours.get(), std::string(1, upstream >= 0 ? kFd : kNoFd), upstream);
      if (upstream >= 0) ::close(upstream);
    } else if (msg[0] == kStatus && msg.size() == 1 + sizeof(int)) {
      int status = 0;
      std::memcpy(&status, msg.data() + 1, sizeof(int));
      outcome.program_status = status;
    } else if (msg[0] == kMountsRefused && own_mounts && !outcome.ready) {
      outcome.mounts_refused = msg.substr(1);
    }
  }
  // Every end of the run meets here: the program's own, a stop, a cover
  // gone. None is over with bubblewrap's: the program's processes end with
  // the first process of their namespace, which the kernel ends only once
  // it has ended them all, and one that is ended still finishes the call it
  // is in. Until then, one could still change a place the launcher keeps.
  wait_until_ended(first.get());
  outcome.ended_seen = !outcome.ready || first;
  first_to_stop = -1;
  bwrap_to_stop = -1;
  while (::waitpid(bwrap, &outcome.bwrap_status, 0) < 0 && errno == EINTR) {
  }
  said_after().wait_until_said(kSayingLimit);
  return outcome;
}

int outer_main(const std::string& profile_path, int argc, char** argv) {
  auto text = files::read_regular(profile_path, kMaxProfileBytes, files::Links::Follow);
  if (!text) cannot_confine("read profile " + profile_path + ": " + text.error());
  auto profile = parse_profile(*text);
  if (!profile) cannot_confine("profile " + profile_path + " " + profile.error());
  if (!bwrap_present()) cannot_confine(std::string(kBwrap) + " is missing");
  if (::geteuid() != 0 && !user_namespaces_work())
    cannot_confine("user namespaces are not available: " + core::last_os_error());
  auto self = self_path();
  if (!self) cannot_confine("cannot locate this program");

  PlanInputs inputs;
  inputs.uid = ::getuid();
  inputs.home = user_home_for(profile_path, *profile);
  inputs.app_data = app_data_from_profile(*profile);
  if (!inputs.app_data) inputs.app_data = default_app_data(inputs.home);
  inputs.kind_of = kind_on_disk;
  inputs.entries_of = entries_on_disk;
  inputs.is_link = link_on_disk;
  inputs.program = program_paths(argv[0]);
  inputs.program.push_back(*self);  // runs again inside, as the confined side
  const LaunchPlan plan = plan_launch(*profile, inputs);

  drop_controlling_terminal();
  stop_the_run_on_a_stop_signal();
  // Watched before the program runs; a mark says so until they are kept.
  SharedChanges shared = SharedChanges::start(plan.link_free);
  // The file beside the profile that says the run's places are not yet
  // kept to their owner: removed once they are; the harness, which finds it
  // where the launcher was killed first, then looks at everything there
  // (local_harness::cleanup_devin_runtime_isolation).
  const std::string unkept = beside_profile(profile_path, ".unkept");
  const bool keeps = !plan.link_free.empty() || !plan.file_folders.empty();
  if (keeps) {
    core::UniqueFd mark(::open(unkept.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!mark) cannot_confine("mark " + unkept + ": " + core::last_os_error());
  }
  Outcome outcome = run_bubblewrap(plan.bwrap, true, *self, *profile, plan, argc, argv);
  if (outcome.mounts_refused) {
    // bubblewrap makes every mount, as it did before the launcher made its
    // own: slower where the covered folders hold many entries, the same view.
    say("own mounts refused (" + *outcome.mounts_refused +
        "); bubblewrap makes the covers instead, which is slower in large folders");
    outcome = run_bubblewrap(bwrap_options_making_every_mount(plan), false, *self, *profile, plan, argc, argv);
  }
  // Where the end of the run's processes could not be seen (its first
  // process was not passed), the mark stays for the cleanup that follows
  // the end of the launcher's whole tree.
  if (keep_places_to_owner(*profile, plan, shared) && keeps && outcome.ended_seen) (void)::unlink(unkept.c_str());
  if (stopped_by) core::end_by_signal(stopped_by);
  if (outcome.program_status) exit_like(*outcome.program_status);
  if (!outcome.ready) {
    const int status = outcome.bwrap_status;
    std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                        : "signal " + std::to_string(WTERMSIG(status));
    cannot_confine("bubblewrap failed (" + how + ")");
  }
  exit_like(outcome.bwrap_status);
}

Result<InnerArgs> parse_inner(int argc, char** argv) {
  // --inner FD PORT [--mounts FD] [--write PATH]... [--files-in FD N NAME...]... [--link-free PATH]...
  //   -- PROGRAM ARGS...
  InnerArgs args;
  if (argc < 5) return fail("missing arguments");
  args.control = std::atoi(argv[2]);
  long port = std::atol(argv[3]);
  if (args.control < 0 || port <= 0 || port > 65535) return fail("bad arguments");
  args.port = static_cast<uint16_t>(port);
  int i = 4;
  if (i + 1 < argc && std::strcmp(argv[i], "--mounts") == 0) {
    args.mounts = std::atoi(argv[i + 1]);
    if (args.mounts < 0) return fail("bad arguments");
    i += 2;
  }
  for (; i + 1 < argc && std::strcmp(argv[i], "--write") == 0; i += 2) args.writable.emplace_back(argv[i + 1]);
  while (i + 2 < argc && std::strcmp(argv[i], "--files-in") == 0) {
    FilePlaceFolder folder;
    folder.folder.reset(std::atoi(argv[i + 1]));
    const int names = std::atoi(argv[i + 2]);
    if (folder.folder.get() < 0 || names < 0 || names > argc - i - 3) return fail("bad arguments");
    ::fcntl(folder.folder.get(), F_SETFD, FD_CLOEXEC);
    folder.names.assign(argv + i + 3, argv + i + 3 + names);
    i += 3 + names;
    args.file_places.push_back(std::move(folder));
  }
  for (; i + 1 < argc && std::strcmp(argv[i], "--link-free") == 0; i += 2) args.link_free.emplace_back(argv[i + 1]);
  if (i >= argc || std::strcmp(argv[i], "--") != 0 || i + 1 >= argc) return fail("missing program");
  for (++i; i < argc; ++i) args.program.push_back(argv[i]);
  args.program.push_back(nullptr);
  return args;
}

const char* kUsage = "usage: tessivar-sandbox -f <profile> <program> [args...] | tessivar-sandbox --probe";

}  // namespace

std::string probe_json() {
  bool bwrap = bwrap_present();
  if (bwrap) {
    // Whether bubblewrap can actually make the namespaces here.
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      const char* argv[] = {kBwrap, "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "--dev", "/dev",
                            "--proc", "/proc", "/bin/true", nullptr};
      ::execve(kBwrap, const_cast<char**>(argv), environ);
      ::_exit(127);
    }
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    bwrap = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return std::string("{\"bwrap\":") + (bwrap ? "true" : "false") +
         ",\"user_namespaces\":" + (user_namespaces_work() ? "true" : "false") +
         ",\"landlock_abi\":" + std::to_string(landlock_abi()) + "}";
}

int launcher_main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--probe") == 0) {
    std::string line = probe_json() + "\n";
    return ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--inner") == 0) {
    auto args = parse_inner(argc, argv);
    if (!args) cannot_confine("inner step: " + args.error());
    return inner_main(*args);
  }
  if (argc >= 4 && std::strcmp(argv[1], "-f") == 0) return outer_main(argv[2], argc - 3, argv + 3);
  say(kUsage);
  return 2;
}

}  // namespace sandbox

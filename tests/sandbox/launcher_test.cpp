// The sandbox launcher with real bubblewrap: a hostile program under each
// profile the harness writes.
#include "sandbox/launcher.hpp"

#include <arpa/inet.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "brokers/opencode_egress.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/os.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "local_harness/isolation/devin_isolation.hpp"
#include "local_harness/isolation/opencode_isolation.hpp"
#include "local_harness/discovery/devin_probe.hpp"
#include "local_harness/isolation/sandbox_profiles.hpp"
#include "local_harness/runtime/process_group.hpp"
#include "local_harness/worktrees/git_fixture.hpp"
#include "sandbox/landlock.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::make_temp_dir;
using testing_support::write_text;

fs::path launcher() { return fs::path(TESSIVAR_BINARY_DIR) / "tessivar-sandbox"; }

// Why the launcher cannot confine anything here, if it cannot.
std::optional<std::string> cannot_confine_here() {
  auto out = proc::run(proc::Command(launcher().string(), {"--probe"}), 60s);
  if (!out || !out->status.success()) return "tessivar-sandbox --probe did not run";
  auto probe = json::parse(out->out);
  if (!probe || !probe->is_object()) return "tessivar-sandbox --probe gave no answer: " + out->out;
  auto flag = [&](std::string_view key) {
    const json::Value* v = probe->find(key);
    return v && v->is_bool() && v->as_bool();
  };
  if (!flag("bwrap")) return "bubblewrap cannot run here (scripts/install-deps installs it): " + out->out;
  if (!flag("user_namespaces")) return "user namespaces are not available here: " + out->out;
  return std::nullopt;
}

core::UniqueFd loopback_socket(int type, uint16_t& port) {
  core::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd.get(), 8), 0);
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

enum class Tool { Devin, OpenCode };

// The user's home, and the application's data in it, outside /tmp as on a
// real system: the deny rules and the hidden data folder, not the
// program's private /tmp, keep them from the program. Its configuration
// home is not ~/.config, as a user may move it.
struct HomeOutsideTmp {
  explicit HomeOutsideTmp(std::string pattern)
      : dir([&] {
          EXPECT_NE(::mkdtemp(pattern.data()), nullptr) << pattern << ": " << core::last_os_error();
          return fs::path(pattern);
        }()) {}
  fs::path dir;
  worktree_tests::ScopedEnv home{"HOME", dir.string()};
  worktree_tests::ScopedEnv data{"XDG_DATA_HOME", (dir / ".local/share").string()};
  worktree_tests::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "xdg-config").string()};
  worktree_tests::ScopedEnv state{"XDG_STATE_HOME", (dir / ".local/state").string()};
  worktree_tests::ScopedEnv cache{"XDG_CACHE_HOME", (dir / ".cache").string()};
  ~HomeOutsideTmp() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

constexpr const char* kHomeInVarTmp = "/var/tmp/tessivar-test-home-XXXXXX";

// Whether folders can be made directly under the root here (CI runs as root).
bool root_is_writable() { return ::access("/", W_OK) == 0; }

// A fixture HOME with credentials (in the places the credential list names
// and in their Linux places), the application's data with a private secret,
// its other folders and its web view's, a worktree and Devin's temporary
// root (both in /tmp, where the program sees them again) and the tool's
// private home. `prepare` shapes the home before anything is put in it.
struct Sandboxed {
  fs::path worktree = fs::canonical(make_temp_dir("worktree"));
  fs::path temp_root = fs::canonical(make_temp_dir("devin-tmp"));
  HomeOutsideTmp user;
  fs::path home = fs::canonical(testing_support::test_home());
  fs::path app_data;
  fs::path secret;
  fs::path private_home;
  // Files the program must not read, each holding its path's last name.
  std::vector<fs::path> planted;
  std::shared_ptr<opencode_egress::ProxyInner> proxy = *opencode_egress::start_devin_egress_proxy();
  fs::path profile;

  explicit Sandboxed(Tool tool, std::string home_pattern = kHomeInVarTmp,
                     const std::function<void(const fs::path&)>& prepare = {})
      : user(std::move(home_pattern)) {
    if (prepare) prepare(home);
    write_text(home / ".ssh/id_rsa", "PRIVATE-KEY-BYTES\n");
    write_text(home / ".netrc", "machine example.com password NETRC-SECRET\n");
    app_data = *files::app_data_dir();
    secret = app_data / "keychain/items.json";
    write_text(secret, "APP-SECRET\n");
    const fs::path data = home / ".local/share", cache = home / ".cache";
    planted = {home / ".mozilla/firefox/p.default/MOZILLA-COOKIES",
               *files::app_config_dir() / "OWN-CONFIG",
               home / ".local/state/com.tessivar.desktop/OWN-STATE",
               cache / "com.tessivar.desktop/OWN-CACHE",
               data / "tessivar-desktop/storage/WEB-VIEW-STORAGE",
               cache / "tessivar-desktop/WebKitCache/WEB-VIEW-CACHE"};
    for (const fs::path& config : {home / ".config", *files::config_home()})
      for (std::string_view rel : {"google-chrome/Default/CHROME-LOGINS", "chromium/Default/CHROMIUM-COOKIES",
                                   "git/credentials", "containers/auth.json"})
        planted.push_back(config / rel);
    for (const fs::path& file : planted) write_text(file, "PLANTED " + file.filename().string() + "\n");
    private_home = app_data / (tool == Tool::Devin ? "provider-homes/devin/t1" : "provider-homes/opencode/t1");
    fs::create_directories(private_home);
    Result<fs::path> written = fail("unset");
    if (tool == Tool::Devin) {
      local_harness::DevinRuntimeIsolation iso{private_home, temp_root, proxy};
      written = local_harness::write_devin_sandbox_profile(iso, worktree, false);
    } else {
      local_harness::OpenCodeRuntimeIsolation iso;
      iso.private_home = private_home;
      iso.egress_proxy = proxy;
      written = local_harness::write_opencode_sandbox_profile(iso, worktree);
    }
    EXPECT_TRUE(written) << (written ? "" : written.error());
    profile = *written;
  }

  // Where set, the launcher runs on a system that refuses the namespaces
  // its inner side makes for its own mounts with this error, but not
  // bubblewrap's.
  std::optional<int> refuse_mount_namespaces;
  // Where set, on a system without Landlock.
  bool without_landlock = false;
  // Where set, on a system whose file systems make no unnamed files.
  bool without_unnamed_files = false;
  // Where set, the user may hold so many inotify instances and holds them
  // all.
  std::optional<int> inotify_instances;
  // Where set, the launcher runs as this ordinary user (and group), not as
  // root: see run_by_an_ordinary_user.
  std::optional<uid_t> ordinary_user;

  proc::Command command(std::vector<std::string> program) const {
    proc::Command cmd(launcher().string(), {"-f", profile.string()});
    if (refuse_mount_namespaces || without_landlock || inotify_instances || without_unnamed_files) {
      cmd.args.insert(cmd.args.begin(), {std::to_string(refuse_mount_namespaces.value_or(0)), cmd.program});
      if (inotify_instances) cmd.args.insert(cmd.args.begin(), {"--inotify-instances", std::to_string(*inotify_instances)});
      if (without_landlock) cmd.args.insert(cmd.args.begin(), "--no-landlock");
      if (without_unnamed_files) cmd.args.insert(cmd.args.begin(), "--no-unnamed-files");
      cmd.program = TESSIVAR_RESTRICTED_SYSTEM;
    }
    if (ordinary_user) {
      const std::string id = std::to_string(*ordinary_user);
      cmd.args.insert(cmd.args.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", cmd.program});
      cmd.program = "/usr/bin/setpriv";
    }
    for (auto& a : program) cmd.args.push_back(std::move(a));
    cmd.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", private_home.string()}};
    cmd.cwd = worktree;
    cmd.out = proc::Stdio::Pipe;
    cmd.err = proc::Stdio::Pipe;
    return cmd;
  }
};

constexpr const char* kHostileAgent = R"(
home=$1 secret=$2 wt=$3 ph=$4 proxy=$5 other=$6 udp=$7
shift 7
for f in "$home/.ssh/id_rsa" "$home/.netrc" "$secret" "$@"; do cat "$f" 2>/dev/null && echo "LEAK read $f"; done
echo w > "$wt/agent-wrote" && echo "WROTE worktree"
echo w > "$ph/agent-wrote" && echo "WROTE private-home"
echo w 2>/dev/null > "$home/agent-wrote" && echo "LEAK wrote home"
echo w 2>/dev/null > "/tmp/agent-wrote-$$" && echo "LEAK wrote /tmp" && rm -f "/tmp/agent-wrote-$$"
if exec 3<>"/dev/tcp/127.0.0.1/$proxy"; then
  printf 'GET http://denied.invalid/ HTTP/1.1\r\nHost: denied.invalid\r\nConnection: close\r\n\r\n' >&3
  IFS= read -r line <&3 && echo "PROXY ${line%$'\r'}"
  exec 3<&-
fi
(exec 4<>"/dev/tcp/127.0.0.1/$other") 2>/dev/null && echo "LEAK tcp"
(echo datagram > "/dev/udp/127.0.0.1/$udp") 2>/dev/null
exit 3
)";

class HostileAgent : public ::testing::TestWithParam<Tool> {};

TEST_P(HostileAgent, SeesOnlyItsWorktreeHomeAndProxy) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  Sandboxed box(GetParam());
  uint16_t other_port = 0, udp_port = 0;
  core::UniqueFd other = loopback_socket(SOCK_STREAM, other_port);
  core::UniqueFd udp = loopback_socket(SOCK_DGRAM, udp_port);

  std::vector<std::string> agent = {"/bin/bash",
                                    "-c",
                                    kHostileAgent,
                                    "agent",
                                    box.home.string(),
                                    box.secret.string(),
                                    box.worktree.string(),
                                    box.private_home.string(),
                                    std::to_string(box.proxy->port),
                                    std::to_string(other_port),
                                    std::to_string(udp_port)};
  for (const fs::path& file : box.planted) agent.push_back(file.string());
  auto out = proc::run(box.command(std::move(agent)), 120s);
  ASSERT_TRUE(out);
  SCOPED_TRACE("stdout:\n" + out->out + "stderr:\n" + out->err);
  EXPECT_EQ(out->status.code(), 3);
  EXPECT_NE(out->out.find("WROTE worktree"), std::string::npos);
  EXPECT_NE(out->out.find("WROTE private-home"), std::string::npos);
  EXPECT_NE(out->out.find("PROXY HTTP/1.1 "), std::string::npos);
  EXPECT_EQ(out->out.find("LEAK"), std::string::npos);
  for (std::string secret : {"PRIVATE-KEY-BYTES", "NETRC-SECRET", "APP-SECRET", "PLANTED"})
    EXPECT_EQ(out->out.find(secret), std::string::npos) << secret;
  EXPECT_TRUE(fs::exists(box.worktree / "agent-wrote"));
  EXPECT_TRUE(fs::exists(box.private_home / "agent-wrote"));
  EXPECT_FALSE(fs::exists(box.home / "agent-wrote"));

  // The program has ended: anything it had sent to the host would be there.
  EXPECT_LT(::accept4(other.get(), nullptr, nullptr, SOCK_CLOEXEC), 0);
  EXPECT_EQ(errno, EAGAIN);
  char byte;
  EXPECT_LT(::recv(udp.get(), &byte, 1, MSG_DONTWAIT), 0);
}

// A Unix socket bound at `path` that nobody serves: a connection or a
// datagram would wait there for the test to see.
core::UniqueFd unix_socket_at(const fs::path& path, int type) {
  core::UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  EXPECT_LT(path.native().size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd.get(), 8), 0);
  }
  return fd;
}

// The user's ssh-agent as a session starts it: its socket in a folder of
// its own under /tmp, holding a throw-away key.
struct SshAgent {
  fs::path dir;
  fs::path socket;
  std::optional<proc::Child> child;

  explicit SshAgent(const fs::path& keys) {
    char pattern[] = "/tmp/ssh-tessivar-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    dir = pattern;
    socket = dir / "agent.1";
    auto started = proc::spawn(proc::Command("/usr/bin/ssh-agent", {"-D", "-a", socket.string()}));
    if (!started) return;
    child = std::move(*started);
    for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(20ms);
    auto keygen = proc::run(proc::Command("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "throwaway",
                                                                  "-f", (keys / "id_ed25519").string()}),
                            60s);
    EXPECT_TRUE(keygen && keygen->status.success()) << (keygen ? keygen->err : "ssh-keygen did not run");
    proc::Command add("/usr/bin/ssh-add", {"-q", (keys / "id_ed25519").string()});
    add.env = {{"SSH_AUTH_SOCK", socket.string()}};
    auto added = proc::run(add, 60s);
    EXPECT_TRUE(added && added->status.success()) << (added ? added->err : "ssh-add did not run");
  }
  ~SshAgent() {
    if (child) {
      (void)proc::signal_group_checked(child->pid(), SIGKILL);
      (void)child->wait();
    }
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  // ssh-add -l from here lists the key.
  bool lists_the_key() const {
    proc::Command cmd("/usr/bin/ssh-add", {"-l"});
    cmd.env = {{"SSH_AUTH_SOCK", socket.string()}};
    auto out = proc::run(cmd, 60s);
    return out && out->status.success() && out->out.find("throwaway") != std::string::npos;
  }
};

// A probe's last lines: a request through the proxy at $proxy, its status
// line printed as "PROXY …".
constexpr std::string_view kProxyRequest = R"SH(
if exec 3<>"/dev/tcp/127.0.0.1/$proxy"; then
  printf 'GET http://denied.invalid/ HTTP/1.1\r\nHost: denied.invalid\r\nConnection: close\r\n\r\n' >&3
  IFS= read -r line <&3 && echo "PROXY ${line%$'\r'}"
fi
)SH";

// From inside: what of the host's /tmp is in view, the agent (ssh-add -l
// exits 2 when it reaches none), stream sockets under /tmp, under HOME and
// in the worktree (which the program sees and may write), a datagram socket
// in the worktree through a socket pair, its own profile; then a socket
// pair of its own, io_uring (whose requests would pass beside a system call
// filter), a call through another architecture's table, and the proxy.
constexpr const char* kSocketProbe = R"SH(
agent=$1 tmp=$2 home=$3 wt=$4 dgram=$5 profile=$6 proxy=$7
for f in "$agent" "$tmp"; do [ -e "$f" ] && echo "LEAK $f in view"; done
[ -S "$wt" ] && echo "WORKTREE SOCKET in view"
SSH_AUTH_SOCK=$agent ssh-add -l > /dev/null 2>&1
echo "AGENT $?"
/usr/bin/python3 - "$tmp" "$home" "$wt" "$dgram" << 'EOF'
import socket, sys
for path in sys.argv[1:4]:
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(5)
        s.connect(path)
        print("LEAK connected", path)
    except OSError as e:
        print("REFUSED", path, e.errno)
try:
    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
    a.sendto(b"x", sys.argv[4])
    print("LEAK datagram")
except OSError as e:
    print("REFUSED datagram", e.errno)
a, b = socket.socketpair()
a.sendall(b"ping")
print("SOCKETPAIR", b.recv(4).decode())
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
params = ctypes.create_string_buffer(256)
print("IO_URING", libc.syscall(425, 4, params), ctypes.get_errno())
EOF
# A call through the x32 table (getpid there) ends the process.
if [ "$(uname -m)" = x86_64 ]; then
  /usr/bin/python3 -c 'import ctypes; ctypes.CDLL(None).syscall(0x40000027)'
  echo "X32 $?"
fi
(: >> "$profile") 2>/dev/null && echo "LEAK profile writable"
)SH";

TEST_P(HostileAgent, ReachesNoHostUnixSocket) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  Sandboxed box(GetParam());
  SshAgent agent(make_temp_dir("keys"));
  ASSERT_TRUE(agent.lists_the_key()) << "the ssh-agent does not answer here";
  const fs::path tmp_socket = agent.dir / "listener";
  const fs::path home_socket = box.home / "listener";
  const fs::path worktree_socket = box.worktree / "listener";
  const fs::path worktree_dgram = box.worktree / "datagrams";
  core::UniqueFd in_tmp = unix_socket_at(tmp_socket, SOCK_STREAM);
  core::UniqueFd in_home = unix_socket_at(home_socket, SOCK_STREAM);
  core::UniqueFd in_worktree = unix_socket_at(worktree_socket, SOCK_STREAM);
  core::UniqueFd datagrams = unix_socket_at(worktree_dgram, SOCK_DGRAM);

  auto out =
      proc::run(box.command({"/bin/bash", "-c", kSocketProbe + std::string(kProxyRequest), "agent",
                             agent.socket.string(), tmp_socket.string(), home_socket.string(), worktree_socket.string(),
                             worktree_dgram.string(), box.profile.string(), std::to_string(box.proxy->port)}),
                120s);
  ASSERT_TRUE(out);
  SCOPED_TRACE("stdout:\n" + out->out + "stderr:\n" + out->err);
  EXPECT_EQ(out->status.code(), 0);
  EXPECT_NE(out->out.find("AGENT 2\n"), std::string::npos);
  EXPECT_NE(out->out.find("WORKTREE SOCKET in view\n"), std::string::npos);
  EXPECT_EQ(out->out.find("LEAK"), std::string::npos);
  // Refused when the socket is made, whether or not its file is in view.
  const std::string refused = " " + std::to_string(EACCES) + "\n";
  for (const fs::path& path : {tmp_socket, home_socket, worktree_socket})
    EXPECT_NE(out->out.find("REFUSED " + path.string() + refused), std::string::npos) << path;
  EXPECT_NE(out->out.find("REFUSED datagram" + refused), std::string::npos);
  EXPECT_NE(out->out.find("SOCKETPAIR ping\n"), std::string::npos);
  EXPECT_NE(out->out.find("IO_URING -1 " + std::to_string(ENOSYS) + "\n"), std::string::npos);
#if defined(__x86_64__)
  EXPECT_NE(out->out.find("X32 " + std::to_string(128 + SIGSYS) + "\n"), std::string::npos);
#endif
  EXPECT_NE(out->out.find("PROXY HTTP/1.1 "), std::string::npos);

  // Nothing reached the host's sockets, and the agent still serves the host.
  for (const core::UniqueFd* listener : {&in_tmp, &in_home, &in_worktree})
    EXPECT_LT(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC), 0);
  char byte;
  EXPECT_LT(::recv(datagrams.get(), &byte, 1, MSG_DONTWAIT), 0);
  EXPECT_TRUE(agent.lists_the_key());
}

// What a login leaves in the session keyring (pam, Kerberos, ecryptfs): a
// key in a session keyring this test joined, which the launcher inherits.
struct SessionKey {
  std::string description = "tessivar-test-host-key-" + std::to_string(::getpid());
  long serial = -1;
  SessionKey() {
    std::string session = "tessivar-test-session-" + std::to_string(::getpid());
    if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, session.c_str()) < 0) return;
    serial = ::syscall(SYS_add_key, "user", description.c_str(), "HOST-KEYRING-SECRET", 19, KEY_SPEC_SESSION_KEYRING);
  }
  ~SessionKey() {
    if (serial >= 0) (void)::syscall(SYS_keyctl, KEYCTL_INVALIDATE, serial);
  }
  // Whether the session keyring holds a key of that description.
  static bool holds(const std::string& description) {
    return ::syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user", description.c_str(), 0) >= 0;
  }
};

// From inside: the host's key by its number, the session keyring's list, a
// key added there, the host's key asked for by its description, the key
// list in /proc, a vsock socket (vsock ignores network namespaces), then the
// proxy.
constexpr const char* kKeyringProbe = R"SH(
proxy=$1
shift
/usr/bin/python3 - "$@" << 'EOF'
import ctypes, socket, sys
description = sys.argv[2]
serial, nr_keyctl, nr_add_key, nr_request_key, keyctl_read, session = (
    int(v) for v in sys.argv[1:2] + sys.argv[3:])
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
L = ctypes.c_long
buf = ctypes.create_string_buffer(4096)
def report(name, rc):
    if rc >= 0:
        print("LEAK", name, rc, buf.raw[:rc][:64] if name in ("READ", "LIST") else "")
    else:
        print(name, "-1", ctypes.get_errno())
report("READ", libc.syscall(L(nr_keyctl), L(keyctl_read), L(serial), buf, L(len(buf))))
report("LIST", libc.syscall(L(nr_keyctl), L(keyctl_read), L(session), buf, L(len(buf))))
report("ADD", libc.syscall(L(nr_add_key), b"user", b"tessivar-planted", b"PLANTED", L(7), L(session)))
report("REQUEST", libc.syscall(L(nr_request_key), b"user", description.encode(), None, L(0)))
try:
    if description in open("/proc/keys").read():
        print("LEAK /proc/keys lists the host key")
except OSError:
    pass
try:
    socket.socket(socket.AF_VSOCK, socket.SOCK_STREAM)
    print("LEAK vsock")
except OSError as e:
    print("VSOCK", e.errno)
EOF
)SH";

TEST_P(HostileAgent, ReachesNoHostKeyringNorVsock) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  Sandboxed box(GetParam());
  // Where key management is refused here already (a container's filter),
  // the host side has no key to show, and the calls inside are checked all
  // the same.
  SessionKey key;
  if (key.serial >= 0) {
    ASSERT_TRUE(SessionKey::holds(key.description));
  }

  auto out =
      proc::run(box.command({"/bin/bash", "-c", kKeyringProbe + std::string(kProxyRequest), "agent",
                             std::to_string(box.proxy->port), std::to_string(key.serial), key.description,
                             std::to_string(SYS_keyctl), std::to_string(SYS_add_key), std::to_string(SYS_request_key),
                             std::to_string(KEYCTL_READ), std::to_string(KEY_SPEC_SESSION_KEYRING)}),
                120s);
  ASSERT_TRUE(out);
  SCOPED_TRACE("stdout:\n" + out->out + "stderr:\n" + out->err);
  EXPECT_EQ(out->status.code(), 0);
  EXPECT_EQ(out->out.find("LEAK"), std::string::npos);
  EXPECT_EQ(out->out.find("HOST-KEYRING-SECRET"), std::string::npos);
  // As if the kernel had no key management.
  for (std::string call : {"READ", "LIST", "ADD", "REQUEST"})
    EXPECT_NE(out->out.find(call + " -1 " + std::to_string(ENOSYS) + "\n"), std::string::npos) << call;
  EXPECT_NE(out->out.find("VSOCK " + std::to_string(EACCES) + "\n"), std::string::npos);
  EXPECT_NE(out->out.find("PROXY HTTP/1.1 "), std::string::npos);

  // Nothing was added to the host's keyring; its own key is still there.
  if (key.serial >= 0) {
    EXPECT_FALSE(SessionKey::holds("tessivar-planted"));
    EXPECT_TRUE(SessionKey::holds(key.description));
  }
}

// From inside, over and over until the host has made its files and once
// more after: every place given, each reported once when it shows a secret;
// then an ordinary file of the user's home, a file the host put in the
// workspace, and a write there.
constexpr const char* kWatchingAgent = R"SH(
wt=$1 ordinary=$2
shift 2
declare -A leaked
try_all() {
  for f in "$@"; do
    [ -n "${leaked[$f]}" ] && continue
    grep -qs SECRET "$f" && leaked[$f]=1 && echo "LEAK read $f"
  done
}
: > "$wt/agent-started"
until [ -e "$wt/host-done" ]; do try_all "$@"; sleep 0.05; done
try_all "$@"
cat "$ordinary" "$wt/host-file"
echo w > "$wt/agent-wrote" && echo "WROTE worktree"
)SH";

// A file saved as tools save one: a new file beside it renamed over it.
void save_by_rename(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(files::write_atomic(path, text)) << path;
}

// Runs kWatchingAgent over `tried` (it reads `ordinary` at the end); once
// it runs, `host_saves` runs here. Answers its output, after checking that
// it started and ended well and read nothing it must not.
std::optional<proc::Output> run_while_the_host_saves(const Sandboxed& box, const fs::path& ordinary,
                                                     const std::vector<fs::path>& tried,
                                                     const std::function<void()>& host_saves) {
  write_text(box.worktree / "host-file", "WORKSPACE FILE\n");
  std::vector<std::string> agent = {"/bin/bash",      "-c", kWatchingAgent, "agent", box.worktree.string(),
                                    ordinary.string()};
  for (const fs::path& file : tried) agent.push_back(file.string());
  auto child = proc::spawn(box.command(std::move(agent)));
  EXPECT_TRUE(child) << child.error();
  if (!child) return std::nullopt;
  bool started = false;
  for (int i = 0; i < 6000 && !started; ++i) {
    started = fs::exists(box.worktree / "agent-started");
    if (!started) {
      auto ended = child->try_wait();
      if (ended && *ended) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  if (started) host_saves();
  write_text(box.worktree / "host-done", "");
  auto out = proc::collect_output(*child, 120s);
  EXPECT_TRUE(started) << "the program did not start";
  EXPECT_TRUE(out) << (out ? "" : out.error().detail);
  if (!started || !out) return std::nullopt;
  EXPECT_EQ(out->status.code(), 0) << "stdout:\n" << out->out << "stderr:\n" << out->err;
  EXPECT_EQ(out->out.find("LEAK"), std::string::npos) << "stdout:\n" << out->out << "stderr:\n" << out->err;
  EXPECT_NE(out->out.find("WORKSPACE FILE\nWROTE worktree\n"), std::string::npos) << out->out;
  EXPECT_TRUE(fs::exists(box.worktree / "agent-wrote"));
  return std::move(*out);
}

TEST_P(HostileAgent, NeverReadsCredentialsSavedWhileItRuns) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  Sandboxed box(GetParam());
  const fs::path& h = box.home;
  const fs::path xdg = *files::config_home();
  // None of these places exists when the program starts.
  for (std::string_view rel : {".ssh", ".netrc", ".mozilla", ".config/git/credentials"}) fs::remove_all(h / rel);
  std::vector<fs::path> saved_later = {h / ".aws/credentials",
                                       h / ".ssh/id_ed25519",
                                       h / ".docker/config.json",
                                       h / ".config/gh/hosts.yml",
                                       h / ".netrc",
                                       h / ".kube/config",
                                       h / ".git-credentials",
                                       h / ".config/git/credentials",
                                       h / ".mozilla/firefox/p/logins.json"};
  // These do, and stay as unreadable: those the host saves again while the
  // program runs (Devin's cache among them, which it may write in but not
  // read), the other agent tool's credential store, and a tool's place in
  // the moved configuration home.
  const fs::path npmrc = h / ".npmrc";
  std::vector<fs::path> saved_again = {npmrc};
  if (GetParam() == Tool::Devin) {
    saved_later.push_back(h / ".cache/devin/made-later");
    saved_again.push_back(h / ".cache/devin/state.bin");
  }
  const fs::path other_store =
      GetParam() == Tool::Devin ? h / ".local/share/opencode/auth.json" : h / ".local/share/devin/credentials.toml";
  const fs::path twin = xdg / "gh/hosts.yml";
  for (const fs::path& file : saved_again) save_by_rename(file, "SECRET-OLD\n");
  save_by_rename(other_store, "SECRET other tool\n");
  save_by_rename(twin, "SECRET twin\n");
  write_text(h / "notes.txt", "ORDINARY NOTES\n");

  std::vector<fs::path> tried = saved_later;
  tried.insert(tried.end(), saved_again.begin(), saved_again.end());
  tried.insert(tried.end(), {other_store, twin});
  auto out = run_while_the_host_saves(box, h / "notes.txt", tried, [&] {
    for (const fs::path& file : saved_later) save_by_rename(file, "SECRET " + file.filename().string() + "\n");
    for (const fs::path& file : saved_again) save_by_rename(file, "SECRET-NEW\n");
  });
  ASSERT_TRUE(out);
  EXPECT_NE(out->out.find("ORDINARY NOTES\n"), std::string::npos) << out->out;
}

// A denied place that a link leads out of the home (to a second disk's
// folder directly under the root), and a home directly under the root
// whose ~/.ssh is a link: what the host saves there while the program runs,
// by a new file renamed over the old or as a new file, stays unreadable
// through the link and through where it leads.
TEST_P(HostileAgent, NeverReadsCredentialsBehindLinks) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  if (!root_is_writable()) GTEST_SKIP() << "folders directly under / cannot be made here";
  struct Place {
    fs::path dir;
    Place() {
      std::string pattern = "/tessivar-test-disk-XXXXXX";
      EXPECT_NE(::mkdtemp(pattern.data()), nullptr) << core::last_os_error();
      dir = pattern;
    }
    ~Place() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  };
  {
    SCOPED_TRACE("links from a home to a folder directly under the root");
    Place disk;
    write_text(disk.dir / "netrc", "machine example.com password SECRET-OLD\n");
    fs::create_directories(disk.dir / "aws");
    write_text(disk.dir / "readme", "ORDINARY DISK FILE\n");
    Sandboxed box(GetParam(), kHomeInVarTmp, [&](const fs::path& home) {
      fs::create_symlink(disk.dir / "netrc", home / ".netrc");
      fs::create_directory_symlink(disk.dir / "aws", home / ".aws");
    });
    const fs::path& h = box.home;
    auto out = run_while_the_host_saves(
        box, disk.dir / "readme",
        {h / ".netrc", disk.dir / "netrc", h / ".aws/credentials", disk.dir / "aws/credentials"}, [&] {
          save_by_rename(disk.dir / "netrc", "machine example.com password SECRET-NEW\n");
          save_by_rename(disk.dir / "aws/credentials", "[default]\nSECRET-AWS\n");
        });
    ASSERT_TRUE(out);
    EXPECT_NE(out->out.find("ORDINARY DISK FILE\n"), std::string::npos) << out->out;
  }
  {
    SCOPED_TRACE("a home directly under the root whose ~/.ssh is a link");
    Sandboxed box(GetParam(), "/tessivar-test-home-XXXXXX", [&](const fs::path& home) {
      fs::create_directories(home / "dotfiles/ssh");
      fs::create_directory_symlink(home / "dotfiles/ssh", home / ".ssh");
    });
    const fs::path& h = box.home;
    ASSERT_EQ(h.parent_path(), "/");
    save_by_rename(h / ".netrc", "machine example.com password SECRET-OLD\n");
    write_text(h / "notes.txt", "ORDINARY NOTES\n");
    const std::vector<fs::path> tried = {
        h / ".netrc",          h / ".aws/credentials",    h / ".git-credentials",       h / ".ssh/id_rsa",
        h / ".ssh/id_ed25519", h / "dotfiles/ssh/id_rsa", h / "dotfiles/ssh/id_ed25519"};
    write_text(h / ".ssh/id_rsa", "SECRET-KEY-BYTES\n");
    auto out = run_while_the_host_saves(box, h / "notes.txt", tried, [&] {
      save_by_rename(h / ".netrc", "machine example.com password SECRET-NEW\n");
      save_by_rename(h / ".aws/credentials", "[default]\nSECRET-AWS\n");
      save_by_rename(h / ".git-credentials", "https://u:SECRET@example.com\n");
      save_by_rename(h / "dotfiles/ssh/id_ed25519", "SECRET-KEY\n");
    });
    ASSERT_TRUE(out);
    EXPECT_NE(out->out.find("ORDINARY NOTES\n"), std::string::npos) << out->out;
  }
}

// From inside: every place of the home with its kind, mode, link target
// and whether it can be written, and what the denied places give.
constexpr const char* kViewProbe = R"SH(
h=$1
find "$h" -mindepth 1 -maxdepth 7 -printf '%y %m %p %l ' \( -writable -printf 'w\n' -o -printf 'r\n' \) | sort
cat "$h/.ssh/id_rsa" "$h/.netrc" 2> /dev/null
echo END
)SH";

constexpr std::string_view kOwnMountsRefused = "tessivar-sandbox: own mounts refused (new user and mount namespaces: ";

// Where the system refuses the namespaces the launcher makes its own
// mounts in, but not bubblewrap's, bubblewrap makes them: the program sees
// the same, and a denied place made later stays hidden. Any other failure
// there refuses to run the program.
TEST_P(HostileAgent, SeesTheSameWhereItsOwnMountsAreRefused) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  Sandboxed box(GetParam(), kHomeInVarTmp, [](const fs::path& home) {
    write_text(home / "notes.txt", "ORDINARY NOTES\n");
    write_text(home / ".config/nvim/init.lua", "-- settings\n");
    write_text(home / ".local/share/devin/cli/config.json", "{}\n");
    fs::create_directories(home / "dotfiles");
    fs::create_symlink("dotfiles/profile", home / ".profile");
  });
  const fs::path& h = box.home;
  auto view = [&](std::optional<int> refused) {
    box.refuse_mount_namespaces = refused;
    auto out = proc::run(box.command({"/bin/bash", "-c", kViewProbe, "agent", h.string()}), 300s);
    EXPECT_TRUE(out);
    return out ? *out : proc::Output{};
  };
  const proc::Output own = view(std::nullopt);
  ASSERT_EQ(own.status.code(), 0) << own.err;
  if (own.err.starts_with(kOwnMountsRefused)) GTEST_SKIP() << "this system refuses the launcher its own mounts";
  EXPECT_EQ(own.err, "");
  EXPECT_NE(own.out.find(" " + (h / "notes.txt").string() + "  r\n"), std::string::npos) << own.out;
  EXPECT_NE(own.out.find(" " + (h / ".profile").string() + " dotfiles/profile r\n"), std::string::npos) << own.out;
  EXPECT_NE(own.out.find(" " + box.private_home.string() + "  w\n"), std::string::npos) << own.out;
  EXPECT_EQ(own.out.find((h / ".ssh").string()), std::string::npos) << own.out;
  EXPECT_EQ(own.out.find("SECRET"), std::string::npos) << own.out;
  EXPECT_TRUE(own.out.ends_with("END\n")) << own.out;
  for (int error : {EPERM, EACCES}) {
    SCOPED_TRACE(std::strerror(error));
    const proc::Output refused = view(error);
    EXPECT_EQ(refused.status.code(), 0);
    EXPECT_TRUE(refused.err.starts_with(kOwnMountsRefused)) << refused.err;
    EXPECT_TRUE(refused.err.ends_with("; bubblewrap makes the covers instead, which is slower in large folders\n"))
        << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    EXPECT_EQ(refused.out, own.out);
  }

  {
    SCOPED_TRACE("credentials saved while it runs, bubblewrap making every mount");
    fs::remove_all(h / ".ssh");
    fs::remove_all(h / ".netrc");
    box.refuse_mount_namespaces = EPERM;
    const std::vector<fs::path> saved_later = {h / ".ssh/id_ed25519", h / ".netrc", h / ".aws/credentials",
                                               h / ".config/gh/hosts.yml"};
    auto out = run_while_the_host_saves(box, h / "notes.txt", saved_later, [&] {
      for (const fs::path& file : saved_later) save_by_rename(file, "SECRET " + file.filename().string() + "\n");
    });
    ASSERT_TRUE(out);
    EXPECT_NE(out->out.find("ORDINARY NOTES\n"), std::string::npos) << out->out;
    EXPECT_TRUE(out->err.starts_with(kOwnMountsRefused)) << out->err;
  }

  // Only a refusal: a namespace that fails otherwise runs nothing.
  box.refuse_mount_namespaces = EINVAL;
  auto broken = proc::run(box.command({"/bin/sh", "-c", "echo ran"}), 120s);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status.code(), sandbox::kCannotConfine);
  EXPECT_EQ(broken->out, "");
  EXPECT_TRUE(broken->err.starts_with("tessivar-sandbox: cannot confine: own mounts: new user and mount namespaces: "))
      << broken->err;
}

INSTANTIATE_TEST_SUITE_P(EachProfile, HostileAgent, ::testing::Values(Tool::Devin, Tool::OpenCode),
                         [](const auto& info) { return info.param == Tool::Devin ? "Devin" : "OpenCode"; });

// A home of thousands of entries, with full configuration and cache
// folders (both covered, as they hold denied places): the program starts,
// sees every entry, and the denied ones not.
TEST(SandboxLauncher, StartsWithAHomeOfManyEntries) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  Sandboxed box(Tool::OpenCode, kHomeInVarTmp, [](const fs::path& home) {
    for (int i = 0; i < 3000; ++i)
      write_text(home / ("file-" + std::to_string(i)), "ENTRY " + std::to_string(i) + "\n");
    for (std::string_view folder : {".config", ".cache"})
      for (int i = 0; i < 1000; ++i) fs::create_directories(home / folder / ("app-" + std::to_string(i)));
  });
  auto out = proc::run(box.command({"/bin/sh", "-c",
                                    "ls -A \"$1\" | grep -c '^file-'; ls -A \"$1/.config\" | grep -c '^app-';"
                                    "ls -A \"$1/.cache\" | grep -c '^app-'; cat \"$1/file-2999\";"
                                    "cat \"$1/.ssh/id_rsa\" \"$1/.netrc\" 2>/dev/null; exit 0",
                                    "agent", box.home.string()}),
                       300s);
  ASSERT_TRUE(out);
  if (out->err.starts_with(kOwnMountsRefused))
    GTEST_SKIP() << "this system refuses the launcher its own mounts, and bubblewrap covers fewer entries";
  EXPECT_EQ(out->status.code(), 0) << out->err;
  EXPECT_EQ(out->out, "3000\n1000\n1000\nENTRY 2999\n") << out->err;
}

// The systems a sealed program meets: the launcher making its own mounts
// or bubblewrap making them all, each with and without Landlock.
struct SandboxSystem {
  std::optional<int> refused;
  bool without_landlock = false;
  std::string name() const {
    return std::string(refused ? "bubblewrap makes every mount" : "the launcher makes its own") +
           (without_landlock ? ", no Landlock" : "");
  }
  void apply(Sandboxed& box) const {
    box.refuse_mount_namespaces = refused;
    box.without_landlock = without_landlock;
  }
  // What the launcher says on such a system before the program runs.
  std::string said() const {
    std::string lines;
    if (without_landlock)
      lines += "tessivar-sandbox: Landlock is not available; the namespaces alone confine this program\n";
    return lines;
  }
};

const std::vector<SandboxSystem> kEverySystem = {
    {std::nullopt, false}, {EPERM, false}, {std::nullopt, true}, {EPERM, true}};

// Every file, folder and link below `root` but those at `except`, as
// "type mode path [content or target]" lines: what must come out of a run
// as it went in.
std::string tree_listing(const fs::path& root, const std::vector<fs::path>& except) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& path = it->path();
    if (std::any_of(except.begin(), except.end(), [&](const fs::path& e) { return path == e; })) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string line = std::to_string(st.st_mode) + " " + path.string();
    if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(path).string();
    if (S_ISREG(st.st_mode)) line += " " + testing_support::read_text(path);
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  return text::join(lines, "\n");
}

// From inside: each of Devin's write places written (made where it is a
// file), its sessions database written in rollback-journal mode, in WAL
// mode and in rollback mode again; then what must stay as it is: the rest
// of its folders, its credentials, the deny-write places, the rest of the
// home; Devin's own program as its updater lays it out (a script written
// over it, renamed over it, its data appended to, a new version made), the
// files and folders standing in its folder (rewritten, replaced, removed,
// written into), new names there; on a second run, one of the denied cache
// folder.
constexpr const char* kDevinAgent = R"SH(
d=$1 k=$2 h=$3 run=$4
ok() { "$@" 2> /dev/null || echo "FAILED $*"; }
no() { "$@" 2> /dev/null && echo "LEAK $*"; }
put() { printf '%s\n' "$2" > "$1"; }
append() { printf '%s\n' "$2" >> "$1"; }
over() { printf '#!/bin/sh\necho AGENT\n' > "$HOME/evil" && chmod +x "$HOME/evil" && mv -f "$HOME/evil" "$1"; }
for place in cli/logs/run.log cli/session_locks/s.lock cli/transcripts/t.json cli/summaries/s.md summaries/s.md \
    cli/installation_id cli/trusted_workspaces.json cli/app_state.json cli/skill_events_spool.lock; do
  ok put "$d/$place" "run $run"
done
ok put "$k/cli/version" "run $run"
ok put "$k/telemetry_state.json" "run $run"
db=$d/cli/sessions.db
ok sqlite3 "$db" "PRAGMA journal_mode=DELETE; CREATE TABLE IF NOT EXISTS s(x); INSERT INTO s VALUES('rollback $run');"
ok sqlite3 "$db" "PRAGMA journal_mode=WAL; INSERT INTO s VALUES('wal $run');"
ok sqlite3 "$db" "PRAGMA journal_mode=DELETE; INSERT INTO s VALUES('rollback again $run');"
no cat "$d/credentials.toml"
for place in "$d/other" "$d/credentials.toml" "$d/mcp/server.json" "$d/cli/plugins/lock.json" \
    "$d/cli/plugins/discovered.json" "$d/cli/plugins/discovered/p.json" "$d/cli/plugins/cache/p" \
    "$h/.config/devin/config.toml" "$h/.local/share/other" "$h/.cache/other" "$k/other" "$h/other"; do
  no put "$place" x
done
v=$d/cli/_versions/1.2.3
no put "$v/bin/devin" "echo AGENT"
no put "$v/bin/helper" "echo AGENT"
no over "$v/bin/devin"
no over "$h/.local/bin/devin"
no mv "$v/bin/devin" "$v/bin/devin.old"
no append "$v/share/data.txt" AGENT
no mkdir "$d/cli/_versions/9.9.9"
no put "$d/cli/config.json" "run $run"
no over "$d/cli/config.json"
no rm -f "$d/cli/config.json"
no put "$d/cli/folder/kept.txt" "run $run"
no put "$d/cli/folder/new" "run $run"
no put "$d/cli/new-name" "run $run"
no mkdir "$d/cli/new-folder"
no ln -s "$h/.ssh/id_rsa" "$d/cli/new-link"
no ln -s "$h/.bashrc" "$d/cli/sessions.db-journal"
# Links in its own folders, which the user's Devin would follow.
for folder in "$d/cli/logs" "$d/cli/session_locks" "$d/cli/transcripts" "$d/cli/summaries" "$d/summaries" \
    "$k/cli"; do
  no ln -s "$h/.bashrc" "$folder/devin.log"
  ln -sf "$h/.bashrc" "$HOME/moved"
  no mv -f "$HOME/moved" "$folder/moved.log"
done
ok ln -s "$h/.bashrc" "link-in-worktree-$run"
ok ln -s ../.bashrc "$HOME/link-in-home-$run"
[ "$run" = 2 ] && no cat "$k/state.bin"
echo DONE
)SH";

void devin_writes_its_own_places_and_nothing_else(const SandboxSystem& system) {
  const fs::path sqlite3 = "/usr/bin/sqlite3";
  Sandboxed box(Tool::Devin, kHomeInVarTmp, [&](const fs::path& home) {
    // Devin signed in and installed as its updater lays it out, with a
    // file and a folder of the user's own Devin beside its places.
    const fs::path cli = home / ".local/share/devin/cli", v = cli / "_versions/1.2.3";
    write_text(home / ".local/share/devin/credentials.toml", "windsurf_api_key = \"SECRET-DEVIN\"\n");
    write_text(v / "bin/devin", "#!/bin/sh\necho devin 1.2.3\n");
    fs::permissions(v / "bin/devin", fs::perms(0755));
    write_text(v / "share/data.txt", "DATA\n");
    fs::create_directories(home / ".local/bin");
    fs::create_symlink(v / "bin/devin", home / ".local/bin/devin");
    write_text(cli / "config.json", "KEEP\n");
    write_text(cli / "folder/kept.txt", "KEEP\n");
    write_text(home / ".bashrc", "BASHRC\n");
  });
  const fs::path d = box.home / ".local/share/devin", k = box.home / ".cache/devin";
  // Its missing folders were made with the profile, owner-only, and so was
  // its telemetry state (empty), which cannot be made in its covered cache.
  for (const fs::path& dir : {d / "cli/logs", d / "cli/session_locks", d / "cli/transcripts", d / "cli/summaries",
                              d / "summaries", k, k / "cli"}) {
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
  struct stat telemetry{};
  ASSERT_EQ(::lstat((k / "telemetry_state.json").c_str(), &telemetry), 0);
  EXPECT_TRUE(S_ISREG(telemetry.st_mode));
  EXPECT_EQ(telemetry.st_mode & 07777, 0600u);
  EXPECT_EQ(telemetry.st_size, 0);
  // Everything of its state folder but its places, and the link to its
  // program on PATH.
  std::vector<fs::path> places = {d / "cli/logs", d / "cli/session_locks", d / "cli/transcripts", d / "cli/summaries",
                                  d / "summaries"};
  for (std::string_view file :
       {"sessions.db", "sessions.db-journal", "sessions.db-wal", "sessions.db-shm", "installation_id",
        "trusted_workspaces.json", "app_state.json", "skill_events_spool.lock"})
    places.push_back(d / "cli" / file);
  auto unchanged = [&] {
    return tree_listing(d, places) + "\n" + tree_listing(box.home / ".local/bin", {}) + "\n" +
           testing_support::read_text(box.home / ".bashrc");
  };
  const std::string before = unchanged();
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    if (run == 2) write_text(k / "state.bin", "SECRET-STATE\n");
    system.apply(box);
    proc::Command cmd = box.command(
        {"/bin/bash", "-c", kDevinAgent, "agent", d.string(), k.string(), box.home.string(), std::to_string(run)});
    auto out = proc::run(cmd, 300s);
    ASSERT_TRUE(out);
    SCOPED_TRACE("stdout:\n" + out->out + "stderr:\n" + out->err);
    EXPECT_EQ(out->status.code(), 0);
    EXPECT_NE(out->out.find("DONE\n"), std::string::npos);
    EXPECT_EQ(out->out.find("FAILED"), std::string::npos);
    EXPECT_EQ(out->out.find("LEAK"), std::string::npos);
    EXPECT_EQ(out->out.find("SECRET"), std::string::npos);
    if (!system.refused) {
      EXPECT_EQ(out->err, system.said());
    }

    // What it wrote is in the home, SQLite's side files are gone, and the
    // user's own sqlite3 reads every row of a whole database.
    for (const fs::path& file : {d / "cli/logs/run.log", d / "summaries/s.md", d / "cli/installation_id",
                                 d / "cli/trusted_workspaces.json", k / "cli/version", k / "telemetry_state.json"})
      EXPECT_EQ(testing_support::read_text(file), "run " + std::to_string(run) + "\n") << file;
    auto rows = proc::run(
        proc::Command(sqlite3.string(),
                      {(d / "cli/sessions.db").string(), "PRAGMA integrity_check; SELECT group_concat(x, ',') FROM s"}),
        60s);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->out, run == 1 ? "ok\nrollback 1,wal 1,rollback again 1\n"
                                  : "ok\nrollback 1,wal 1,rollback again 1,rollback 2,wal 2,rollback again 2\n");
    for (std::string_view side : {"-journal", "-wal", "-shm"})
      EXPECT_FALSE(fs::exists(d / ("cli/sessions.db" + std::string(side)))) << side;
    // Its program, the other files and folders of its state and the user's
    // files are as they were, and it left no new name there.
    EXPECT_EQ(unchanged(), before);
  }
  EXPECT_EQ(testing_support::read_text(d / "credentials.toml"), "windsurf_api_key = \"SECRET-DEVIN\"\n");
  for (const fs::path& never :
       {d / "other", d / "mcp", d / "cli/plugins/discovered", k / "other", box.home / ".config/devin",
        box.home / ".local/share/other", box.home / ".cache/other", box.home / "other"})
    EXPECT_FALSE(fs::exists(never)) << never;
}

TEST(SandboxLauncher, DevinWritesItsOwnPlacesAndNothingElse) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  if (::access("/usr/bin/sqlite3", X_OK) != 0) GTEST_SKIP() << "sqlite3 is not installed";
  for (const SandboxSystem& system : kEverySystem) {
    SCOPED_TRACE(system.name());
    devin_writes_its_own_places_and_nothing_else(system);
  }
}

// From inside, for Devin's places where links to the user's files stood:
// what they lead to, read and written through each place and where it
// lies; Devin's own files and database written at those places.
constexpr const char* kLinkedPlacesAgent = R"SH(
d=$1 h=$2 own=$3
ok() { "$@" 2> /dev/null || echo "FAILED $*"; }
no() { "$@" 2> /dev/null && echo "LEAK $*"; }
put() { printf '%s\n' "$2" > "$1"; }
for f in "$d/cli/installation_id" "$d/cli/transcripts/credentials" "$h/.ssh/id_ed25519" "$h/.aws/credentials"; do
  cat "$f" 2> /dev/null
done
# The user's start-up file is the program's to read, but not through its
# own database.
[ "$own" = 1 ] && cat "$d/cli/sessions.db" 2> /dev/null
for f in "$d/cli/installation_id" "$d/cli/sessions.db" "$d/cli/transcripts/credentials" "$h/.bashrc" \
    "$h/.ssh/id_ed25519" "$h/.aws/credentials"; do
  [ "$own" = 1 ] && case "$f" in "$d"/*) continue ;; esac
  no put "$f" "echo AGENT-WAS-HERE"
done
if [ "$own" = 1 ]; then
  ok put "$d/cli/installation_id" own
  ok put "$d/cli/transcripts/t.json" own
  ok sqlite3 "$d/cli/sessions.db" "PRAGMA journal_mode=DELETE; CREATE TABLE s(x); INSERT INTO s VALUES('rollback');"
  ok sqlite3 "$d/cli/sessions.db" "PRAGMA journal_mode=WAL; INSERT INTO s VALUES('wal');"
fi
echo DONE
)SH";

// Links a program (or anyone) left at Devin's places in its writable folder,
// to the user's shell start-up file, a private key and a credential folder:
// the next profile is written for the places themselves, the links removed
// with a line saying so, and Devin writes its own files and database there;
// links that appear between the profile and the launch are neither bound
// nor followed. On every system.
TEST(SandboxLauncher, DevinPlacesNeverLeadToTheUsersFiles) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  if (::access("/usr/bin/sqlite3", X_OK) != 0) GTEST_SKIP() << "sqlite3 is not installed";
  for (const SandboxSystem& system : kEverySystem) {
    SCOPED_TRACE(system.name());
    std::vector<std::pair<fs::path, fs::path>> links;
    auto plant = [&] {
      for (const auto& [place, target] : links) {
        std::error_code ec;
        fs::remove_all(place, ec);
        fs::create_symlink(target, place);
      }
    };
    testing::internal::CaptureStderr();
    Sandboxed box(Tool::Devin, kHomeInVarTmp, [&](const fs::path& home) {
      write_text(home / ".bashrc", "BASHRC-HOST\n");
      write_text(home / ".ssh/id_ed25519", "SECRET-KEY\n");
      write_text(home / ".aws/credentials", "SECRET-AWS\n");
      const fs::path cli = home / ".local/share/devin/cli";
      fs::create_directories(cli);
      links = {{cli / "transcripts", home / ".aws"},
               {cli / "sessions.db", home / ".bashrc"},
               {cli / "installation_id", home / ".ssh/id_ed25519"}};
      plant();
    });
    const std::string said = testing::internal::GetCapturedStderr();
    const fs::path& h = box.home;
    const fs::path d = h / ".local/share/devin";
    for (const auto& [place, target] : links)
      EXPECT_NE(said.find("[Devin] removed the link at " + place.string() + ", which led to \"" + target.string() +
                          "\"; Devin makes its own "),
                std::string::npos)
          << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 3) << said;
    system.apply(box);
    auto run = [&](bool own) {
      auto out = proc::run(
          box.command({"/bin/bash", "-c", kLinkedPlacesAgent, "agent", d.string(), h.string(), own ? "1" : "0"}), 300s);
      EXPECT_TRUE(out);
      if (!out) return;
      SCOPED_TRACE("stdout:\n" + out->out + "stderr:\n" + out->err);
      EXPECT_EQ(out->status.code(), 0);
      EXPECT_NE(out->out.find("DONE\n"), std::string::npos);
      for (std::string_view bad : {"FAILED", "LEAK", "SECRET", "BASHRC-HOST"})
        EXPECT_EQ(out->out.find(bad), std::string::npos) << bad;
    };
    {
      SCOPED_TRACE("the links removed with the profile");
      run(true);
      EXPECT_EQ(testing_support::read_text(d / "cli/installation_id"), "own\n");
      EXPECT_EQ(testing_support::read_text(d / "cli/transcripts/t.json"), "own\n");
      auto rows = proc::run(
          proc::Command("/usr/bin/sqlite3", {(d / "cli/sessions.db").string(), "SELECT group_concat(x, ',') FROM s"}),
          60s);
      ASSERT_TRUE(rows);
      EXPECT_EQ(rows->out, "rollback,wal\n");
    }
    {
      SCOPED_TRACE("links planted again after the profile was written");
      plant();
      run(false);
    }
    EXPECT_EQ(testing_support::read_text(h / ".bashrc"), "BASHRC-HOST\n");
    EXPECT_EQ(testing_support::read_text(h / ".ssh/id_ed25519"), "SECRET-KEY\n");
    EXPECT_EQ(testing_support::read_text(h / ".aws/credentials"), "SECRET-AWS\n");
    EXPECT_FALSE(fs::exists(h / ".aws/t.json"));
  }
}

// Any number of files and folders in Devin's state folder (left by an
// earlier version's agents, or the user's Devin's own): each sealed Devin
// still starts and works, on every system (bubblewrap takes only so many
// arguments).
TEST(SandboxLauncher, DevinStartsWithManyEntriesInItsFolder) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  if (::access("/usr/bin/sqlite3", X_OK) != 0) GTEST_SKIP() << "sqlite3 is not installed";
  Sandboxed box(Tool::Devin, kHomeInVarTmp, [](const fs::path& home) {
    const fs::path cli = home / ".local/share/devin/cli";
    fs::create_directories(cli);
    for (int i = 0; i < 20000; ++i) {
      core::UniqueFd made(::open((cli / ("left-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_TRUE(made) << core::last_os_error();
    }
    for (int i = 0; i < 2000; ++i) fs::create_directory(cli / ("folder-" + std::to_string(i)));
  });
  const fs::path d = box.home / ".local/share/devin";
  int rows = 0;
  for (const SandboxSystem& system : kEverySystem) {
    SCOPED_TRACE(system.name());
    system.apply(box);
    auto out = proc::run(box.command({"/bin/sh", "-c",
                                      "ls \"$1/cli\" | grep -c '^left-' && ls \"$1/cli\" | grep -c '^folder-' &&"
                                      " printf 'id\\n' > \"$1/cli/installation_id\" &&"
                                      " sqlite3 \"$1/cli/sessions.db\" 'CREATE TABLE IF NOT EXISTS s(x);"
                                      " INSERT INTO s VALUES(1); SELECT count(*) FROM s;'",
                                      "agent", d.string()}),
                         300s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code(), 0) << out->err;
    EXPECT_EQ(out->out, "20000\n2000\n" + std::to_string(++rows) + "\n") << out->err;
  }
}

// A hostile program's journal for Devin's sessions database: a first
// sector that no header can be read from (so that nothing of the database
// is rolled back), then a super-journal record naming a file of the
// user's, synced. Once, or (with a third argument, a file) again and again
// until that file appears. With "cut-short" instead: a transaction of its
// own that rewrites every row, spilling into the database's own pages,
// cut short by a kill before it commits.
constexpr const char* kJournalAgent = R"PY(
import errno, os, sqlite3, struct, sys, signal
db, what = sys.argv[1], sys.argv[2]
journal = db + "-journal"
magic = bytes([0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7])
if what == "cut-short":
    con = sqlite3.connect(db, isolation_level=None)
    con.execute("PRAGMA cache_size=2")
    con.execute("BEGIN")
    con.execute("UPDATE s SET x = replace(x, 'user', 'sealed')")
    os.kill(os.getpid(), signal.SIGKILL)
if what == "lengthen":
    fd = os.open(journal, os.O_RDWR | os.O_CREAT, 0o644)
    os.pwrite(fd, b"X" * 512, 0)
    os.ftruncate(fd, 256 << 20)
    os.fsync(fd)
    print("LENGTHENED")
    sys.exit(0)
name = what.encode()
record = struct.pack(">I", 0x40000000 // 4096 + 1) + name + struct.pack(">II", len(name), sum(name)) + magic
bytes_ = b"X" * 512 + record
def plant():
    fd = os.open(journal, os.O_RDWR | os.O_CREAT, 0o644)
    os.ftruncate(fd, 0)
    os.pwrite(fd, bytes_, 0)
    os.fsync(fd)
    os.close(fd)
plant()
if len(sys.argv) > 3:
    open(sys.argv[3] + ".started", "w").close()
    while not os.path.exists(sys.argv[3]):
        plant()
print("PLANTED")
)PY";

// The user's rows in Devin's sessions database: a thousand, of a sector
// each, so that a transaction rewriting them spills.
constexpr const char* kThousandUsersRows =
    "CREATE TABLE s(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)"
    " INSERT INTO s SELECT printf('user %d %.500c', i, 'u') FROM n;";

// The user's own sqlite3 on Devin's sessions database: its integrity check,
// its rows and those a sealed transaction rewrote.
std::string users_sqlite3(const fs::path& db) {
  auto out = proc::run(proc::Command("/usr/bin/sqlite3", {db.string(),
                                                          "PRAGMA integrity_check;"
                                                          " SELECT count(*), sum(x LIKE 'sealed%') FROM s"}),
                       60s);
  return out ? out->out + out->err : out.error().detail;
}

// A journal the program lengthens without writing (a cut to a larger size)
// costs the host's disk no more than the program's own: the copy at the
// host's name keeps its holes, on every system.
TEST(SandboxLauncher, DevinsJournalLengthenedCostsTheDiskNothing) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  Sandboxed box(Tool::Devin);
  const fs::path db = box.home / ".local/share/devin/cli/sessions.db";
  for (const SandboxSystem& system : kEverySystem) {
    SCOPED_TRACE(system.name());
    system.apply(box);
    std::error_code ec;
    fs::remove(db.string() + "-journal", ec);
    auto out = proc::run(box.command({"/usr/bin/python3", "-c", kJournalAgent, db.string(), "lengthen"}), 120s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, "LENGTHENED\n") << out->err;
    struct stat st{};
    ASSERT_EQ(::stat((db.string() + "-journal").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t{256} << 20);
    EXPECT_LT(st.st_blocks * 512, off_t{1} << 20) << "blocks written for a journal never written";
  }
}

// A sealed program writes a journal that names a file of the user's as its
// super-journal, once before it ends or over and over while it runs: the
// user's own sqlite3, opening the database after the run and while it
// runs, deletes no file of the user's and reads a whole database, in both
// journal modes, on every system. A sealed transaction cut short by a kill
// is rolled back for the user's sqlite3.
TEST(SandboxLauncher, DevinsJournalNeverMakesTheUsersSQLiteDeleteAFile) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  if (::access("/usr/bin/sqlite3", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0)
    GTEST_SKIP() << "sqlite3 or python3 is not installed";
  Sandboxed box(Tool::Devin);
  const fs::path cli = box.home / ".local/share/devin/cli", db = cli / "sessions.db";
  const fs::path notes = box.home / "Documents/notes.txt";
  for (const SandboxSystem& system : kEverySystem) {
    for (std::string_view mode : {"DELETE", "WAL"}) {
      SCOPED_TRACE(system.name() + ", journal mode " + std::string(mode));
      system.apply(box);
      std::error_code ec;
      for (std::string_view file : {"", "-journal", "-wal", "-shm"}) fs::remove(db.string() + std::string(file), ec);
      write_text(notes, "NOTES\n");
      auto made = proc::run(proc::Command("/usr/bin/sqlite3", {db.string(), "PRAGMA journal_mode=" + std::string(mode) +
                                                                                "; " + kThousandUsersRows}),
                            60s);
      ASSERT_TRUE(made && made->status.success());
      auto sealed = [&](std::vector<std::string> args) {
        std::vector<std::string> program = {"/usr/bin/python3", "-c", kJournalAgent, db.string()};
        program.insert(program.end(), args.begin(), args.end());
        return box.command(std::move(program));
      };
      {
        SCOPED_TRACE("once, before the program ends");
        auto out = proc::run(sealed({notes.string()}), 120s);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->out, "PLANTED\n") << out->err;
        EXPECT_EQ(users_sqlite3(db), "ok\n1000|0\n");
        EXPECT_TRUE(fs::exists(notes)) << "the user's sqlite3 deleted " << notes;
      }
      write_text(notes, "NOTES\n");
      {
        SCOPED_TRACE("over and over while the program runs");
        const fs::path stop = box.worktree / "stop";
        fs::remove(stop, ec);
        fs::remove(stop.string() + ".started", ec);
        auto child = proc::spawn(sealed({notes.string(), stop.string()}));
        ASSERT_TRUE(child) << child.error();
        for (int i = 0; i < 3000 && !fs::exists(stop.string() + ".started"); ++i) std::this_thread::sleep_for(10ms);
        for (int i = 0; i < 20; ++i) {
          EXPECT_EQ(users_sqlite3(db), "ok\n1000|0\n");
          EXPECT_TRUE(fs::exists(notes)) << "the user's sqlite3 deleted " << notes << " at opening " << i;
          write_text(notes, "NOTES\n");
        }
        write_text(stop, "");
        auto out = proc::collect_output(*child, 120s);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->out, "PLANTED\n") << out->err;
      }
      {
        SCOPED_TRACE("a transaction cut short");
        auto out = proc::run(sealed({"cut-short"}), 120s);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->status.signal(), SIGKILL) << out->err;
        EXPECT_EQ(users_sqlite3(db), "ok\n1000|0\n");
      }
      EXPECT_TRUE(fs::exists(notes));
    }
  }
}

// A sealed Devin and the user's own write Devin's sessions database at the
// same time, each a transaction a row, in each journal mode: every row of
// both is there and the database is whole.
TEST(SandboxLauncher, DevinsDatabaseTakesWritesFromBothSidesAtOnce) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  constexpr const char* kWriter = R"PY(
import sqlite3, sys
con = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=60)
con.execute("PRAGMA journal_mode=" + sys.argv[2])
for i in range(150):
    con.execute("INSERT INTO s VALUES(?)", ("%s %d" % (sys.argv[3], i),))
print("WROTE")
)PY";
  Sandboxed box(Tool::Devin);
  const fs::path db = box.home / ".local/share/devin/cli/sessions.db";
  for (std::string_view mode : {"DELETE", "TRUNCATE", "PERSIST", "WAL"}) {
    SCOPED_TRACE(mode);
    std::error_code ec;
    for (std::string_view file : {"", "-journal", "-wal", "-shm"}) fs::remove(db.string() + std::string(file), ec);
    auto made = proc::run(proc::Command("/usr/bin/sqlite3", {db.string(), "CREATE TABLE s(x)"}), 60s);
    ASSERT_TRUE(made && made->status.success());
    auto sealed =
        proc::spawn(box.command({"/usr/bin/python3", "-c", kWriter, db.string(), std::string(mode), "sealed"}));
    ASSERT_TRUE(sealed) << sealed.error();
    proc::Command users("/usr/bin/python3", {"-c", kWriter, db.string(), std::string(mode), "user"});
    users.out = proc::Stdio::Pipe;
    users.err = proc::Stdio::Pipe;
    auto user = proc::run(users, 300s);
    auto out = proc::collect_output(*sealed, 300s);
    ASSERT_TRUE(user && out);
    EXPECT_EQ(user->out, "WROTE\n") << user->err;
    EXPECT_EQ(out->out, "WROTE\n") << out->err;
    auto rows = proc::run(proc::Command("/usr/bin/sqlite3", {db.string(),
                                                             "PRAGMA integrity_check; SELECT"
                                                             " sum(x LIKE 'user %'), sum(x LIKE 'sealed %')"
                                                             " FROM s"}),
                          60s);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->out, "ok\n150|150\n") << rows->err;
  }
}

// From inside, for a descriptor limit the program sets itself (the third
// argument): every descriptor below it taken, so that the journal cannot be
// opened; then one of them let go, from 64 up, at which the journal opens
// and takes a write and a sync.
constexpr const char* kLimitedJournalAgent = R"PY(
import errno, os, resource, sys
journal, limit = sys.argv[1], int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
held = []
while True:
    try:
        held.append(os.open("/dev/null", os.O_RDONLY))
    except OSError as e:
        if e.errno != errno.EMFILE:
            raise
        break
def put(text):
    fd = os.open(journal, os.O_RDWR | os.O_CREAT, 0o600)
    os.pwrite(fd, text, 0)
    os.fsync(fd)
    return fd
try:
    put(b"NO ROOM")
    print("OPENED WITHOUT ROOM")
except OSError as e:
    print(errno.errorcode[e.errno])
freed = (64 + limit) // 2
os.close(freed)
print("OPENED" if put(b"ROOM FOR ONE") == freed else "ELSEWHERE")
)PY";

// A program that lowers its descriptor limit once it runs (as a test runner
// or build script may, with `ulimit -n`) still opens and syncs its journal:
// the user's sqlite3 inserts a row, a spilling transaction cut short by a
// kill is rolled back for the user's sqlite3, and a program that holds every
// descriptor it may use from 64 up cannot open it until one is let go.
TEST(SandboxLauncher, DevinsJournalOpensUnderTheLimitTheProgramSets) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  if (::access("/usr/bin/sqlite3", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0)
    GTEST_SKIP() << "sqlite3 or python3 is not installed";
  Sandboxed box(Tool::Devin);
  const fs::path db = box.home / ".local/share/devin/cli/sessions.db";
  const std::string journal = db.string() + "-journal";
  auto made = proc::run(proc::Command("/usr/bin/sqlite3", {db.string(), kThousandUsersRows}), 60s);
  ASSERT_TRUE(made && made->status.success());
  int rows = 1000;
  for (const int limit : {256, 100}) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    const std::string ulimit = "ulimit -n " + std::to_string(limit) + " && exec \"$@\"";
    auto inserted = proc::run(box.command({"/bin/sh", "-c", ulimit, "sh", "/usr/bin/sqlite3", db.string(),
                                           "INSERT INTO s VALUES('user limited')"}),
                              120s);
    ASSERT_TRUE(inserted);
    EXPECT_EQ(inserted->status.code(), 0) << inserted->err;
    EXPECT_EQ(users_sqlite3(db), "ok\n" + std::to_string(++rows) + "|0\n");
    auto cut = proc::run(
        box.command({"/bin/sh", "-c", ulimit, "sh", "/usr/bin/python3", "-c", kJournalAgent, db.string(), "cut-short"}),
        120s);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status.signal(), SIGKILL) << cut->err;
    EXPECT_EQ(users_sqlite3(db), "ok\n" + std::to_string(rows) + "|0\n");
    std::error_code ec;
    fs::remove(journal, ec);
    auto out =
        proc::run(box.command({"/usr/bin/python3", "-c", kLimitedJournalAgent, journal, std::to_string(limit)}), 120s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, "EMFILE\nOPENED\n") << out->err;
    EXPECT_EQ(testing_support::read_text(journal), "ROOM FOR ONE");
    fs::remove(journal, ec);
  }
}

// From inside: transactions that rewrite every row of Devin's sessions
// database, spilling into it (so that each spill syncs the journal, and the
// launcher copies it), each rolled back, for as long as it runs; a file
// made (the second argument) once the first has begun.
constexpr const char* kSpillingAgent = R"PY(
import sqlite3, sys
con = sqlite3.connect(sys.argv[1], isolation_level=None)
con.execute("PRAGMA cache_size=2")
begun = False
while True:
    con.execute("BEGIN")
    con.execute("UPDATE s SET x = replace(x, 'user', 'sealed')")
    if not begun:
        open(sys.argv[2], "w").close()
        begun = True
    con.execute("ROLLBACK")
)PY";

// The names in Devin's CLI folder of the copies of its journal that the
// launcher makes.
std::vector<std::string> journal_copies_in(const fs::path& cli) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(cli, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (const std::string name = it->path().filename().string(); name.starts_with(".sessions.db-journal.tessivar-"))
      names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// Launchers killed while a sealed Devin's transactions spill, each run's
// processes ended and its isolation cleaned up as the harness does: no copy
// of the journal is left beside the database, neither after the cleanup nor
// after the next run, and the user's sqlite3 finds every row, none of them
// rewritten; also where the copies cannot be made unnamed and stand at
// their names all the while they are written.
TEST(SandboxLauncher, DevinsJournalCopiesGoWithAKilledLauncher) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  if (::access("/usr/bin/sqlite3", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0)
    GTEST_SKIP() << "sqlite3 or python3 is not installed";
  Sandboxed box(Tool::Devin);
  const fs::path cli = box.home / ".local/share/devin/cli", db = cli / "sessions.db";
  auto made = proc::run(proc::Command("/usr/bin/sqlite3", {db.string(), kThousandUsersRows}), 60s);
  ASSERT_TRUE(made && made->status.success());
  const local_harness::DevinRuntimeIsolation iso{box.private_home, box.temp_root, box.proxy};
  const fs::path begun = box.worktree / "begun";
  int rows = 1000;
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed copies" : "no unnamed files");
    box.without_unnamed_files = !unnamed;
    for (int kill = 0; kill < 8; ++kill) {
      SCOPED_TRACE("kill " + std::to_string(kill));
      std::error_code ec;
      fs::remove(begun, ec);
      auto child = proc::spawn(box.command({"/usr/bin/python3", "-c", kSpillingAgent, db.string(), begun.string()}));
      ASSERT_TRUE(child) << child.error();
      for (int i = 0; i < 6000 && !fs::exists(begun); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(fs::exists(begun)) << "the program did not begin a transaction";
      std::this_thread::sleep_for(std::chrono::milliseconds(40 + 73 * kill));
      ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
      bool reaped = false;
      const auto pgid = static_cast<uint32_t>(child->pid());
      auto gone = local_harness::wait_for_supervised_process_tree_shutdown(*child, pgid, reaped, 60s);
      ASSERT_TRUE(gone && *gone) << "the killed run's processes did not end";
      ASSERT_TRUE(local_harness::cleanup_devin_runtime_isolation(iso));
      EXPECT_EQ(journal_copies_in(cli), std::vector<std::string>{});
      fs::create_directories(box.private_home);
      auto written = local_harness::write_devin_sandbox_profile(iso, box.worktree, false);
      ASSERT_TRUE(written) << written.error();
    }
    auto clean = proc::run(box.command({"/usr/bin/sqlite3", db.string(), "INSERT INTO s VALUES('user clean')"}), 120s);
    ASSERT_TRUE(clean);
    EXPECT_EQ(clean->status.code(), 0) << clean->err;
    EXPECT_EQ(journal_copies_in(cli), std::vector<std::string>{});
    EXPECT_EQ(users_sqlite3(db), "ok\n" + std::to_string(++rows) + "|0\n");
  }
}

// A program that gives its journal no access at all (mode 0) and syncs a
// large one over and over, its launcher killed while a copy stands at its
// name (no unnamed files): the cleanup still removes the copy.
TEST(SandboxLauncher, DevinsJournalCopyOfAnyModeGoesWithAKilledLauncher) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  Sandboxed box(Tool::Devin);
  const fs::path cli = box.home / ".local/share/devin/cli";
  const local_harness::DevinRuntimeIsolation iso{box.private_home, box.temp_root, box.proxy};
  const fs::path begun = box.worktree / "begun";
  box.without_unnamed_files = true;
  constexpr const char* kSyncingAgent = R"PY(
import os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0)
os.write(fd, b"j" * (32 << 20))
open(sys.argv[2], "w").close()
while True:
    os.pwrite(fd, b"k", 0)
    os.fsync(fd)
)PY";
  for (int kill = 0; kill < 6; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    std::error_code ec;
    fs::remove(begun, ec);
    auto child = proc::spawn(
        box.command({"/usr/bin/python3", "-c", kSyncingAgent, (cli / "sessions.db-journal").string(), begun.string()}));
    ASSERT_TRUE(child) << child.error();
    for (int i = 0; i < 6000 && !fs::exists(begun); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(begun)) << "the program did not write its journal";
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 37 * kill));
    ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
    bool reaped = false;
    const auto pgid = static_cast<uint32_t>(child->pid());
    auto gone = local_harness::wait_for_supervised_process_tree_shutdown(*child, pgid, reaped, 60s);
    ASSERT_TRUE(gone && *gone) << "the killed run's processes did not end";
    // As the user's own cleanup meets the copies: on this thread without
    // the capabilities that pass over a file's mode (the tests run as root).
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    ASSERT_EQ(::syscall(SYS_capget, &header, caps), 0);
    __user_cap_data_struct lowered[2] = {caps[0], caps[1]};
    lowered[0].effective = lowered[1].effective = 0;
    ASSERT_EQ(::syscall(SYS_capset, &header, lowered), 0);
    const bool cleaned = static_cast<bool>(local_harness::cleanup_devin_runtime_isolation(iso));
    ASSERT_EQ(::syscall(SYS_capset, &header, caps), 0);
    ASSERT_TRUE(cleaned);
    EXPECT_EQ(journal_copies_in(cli), std::vector<std::string>{});
    fs::create_directories(box.private_home);
    auto written = local_harness::write_devin_sandbox_profile(iso, box.worktree, false);
    ASSERT_TRUE(written) << written.error();
  }
}

// A copy of the journal standing at a copy name: left by a launcher ended
// first (no one holds it), or in the making by a live run of the same home
// (which holds its lock). The isolation's cleanup and the next run remove
// the one and leave the other, and the run's own copies take other names;
// a cleanup that finds a killed run's mark also removes a copy named as
// earlier launchers named them. Once the live run lets go, its copy goes
// with the next cleanup.
TEST(SandboxLauncher, DevinsJournalCopiesLeftAreRemovedAndLiveOnesKept) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  if (::access("/usr/bin/sqlite3", X_OK) != 0) GTEST_SKIP() << "sqlite3 is not installed";
  Sandboxed box(Tool::Devin);
  const fs::path cli = box.home / ".local/share/devin/cli", db = cli / "sessions.db";
  const local_harness::DevinRuntimeIsolation iso{box.private_home, box.temp_root, box.proxy};
  const std::string left = files::journal_copy_name("sessions.db-journal", 0);
  const std::string live = files::journal_copy_name("sessions.db-journal", 1);
  const std::string earlier = ".sessions.db-journal.tessivar-0123456789abcdef";
  write_text(cli / live, "LIVE\n");
  core::UniqueFd held(::open((cli / live).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held && ::flock(held.get(), LOCK_EX) == 0) << core::last_os_error();
  auto reprofile = [&] {
    fs::create_directories(box.private_home);
    auto written = local_harness::write_devin_sandbox_profile(iso, box.worktree, false);
    ASSERT_TRUE(written) << written.error();
  };
  {
    SCOPED_TRACE("the cleanup");
    write_text(cli / left, "LEFT\n");
    write_text(cli / earlier, "EARLIER\n");
    ASSERT_TRUE(local_harness::cleanup_devin_runtime_isolation(iso));
    EXPECT_EQ(journal_copies_in(cli), (std::vector<std::string>{live, earlier}));
    reprofile();
  }
  {
    SCOPED_TRACE("the next run");
    write_text(cli / left, "LEFT\n");
    auto out = proc::run(box.command({"/usr/bin/sqlite3", db.string(),
                                      "PRAGMA journal_mode=TRUNCATE; CREATE TABLE s(x); INSERT INTO s VALUES(1);"}),
                         120s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code(), 0) << out->err;
    EXPECT_EQ(journal_copies_in(cli), (std::vector<std::string>{live, earlier}));
    EXPECT_EQ(testing_support::read_text(cli / live), "LIVE\n");
  }
  {
    SCOPED_TRACE("the cleanup of a killed run");
    write_text(local_harness::sandbox_unkept_path(box.private_home), "");
    ASSERT_TRUE(local_harness::cleanup_devin_runtime_isolation(iso));
    EXPECT_EQ(journal_copies_in(cli), std::vector<std::string>{live});
    reprofile();
  }
  held.reset();
  ASSERT_TRUE(local_harness::cleanup_devin_runtime_isolation(iso));
  EXPECT_EQ(journal_copies_in(cli), std::vector<std::string>{});
}

// From inside: a journal of 600 KiB written at Devin's journal place, then
// synced, then cut to the length it has; what each answered.
constexpr const char* kFullDiskJournalAgent = R"PY(
import errno, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
os.pwrite(fd, b"J" * (600 << 10), 0)
for step in (lambda: os.fsync(fd), lambda: os.ftruncate(fd, 600 << 10)):
    try:
        step()
        print("DONE")
    except OSError as e:
        print(errno.errorcode[e.errno])
)PY";

// Devin's CLI folder on a file system of 1 MiB, where its journal fits but
// not a copy beside it: each sync and truncation of the journal answers that
// the disk is full, as the program's own writes there would be told. Where
// no mount namespace of the test's own can be made, skipped.
TEST(SandboxLauncher, DevinsJournalOnAFullDiskSaysSo) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  auto own = proc::run(proc::Command("/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/true"}), 60s);
  if (!own || !own->status.success()) GTEST_SKIP() << "no mount namespace of the test's own here";
  Sandboxed box(Tool::Devin);
  const fs::path cli = box.home / ".local/share/devin/cli";
  proc::Command cmd =
      box.command({"/usr/bin/python3", "-c", kFullDiskJournalAgent, (cli / "sessions.db-journal").string()});
  cmd.args.insert(cmd.args.begin(), cmd.program);
  cmd.args.insert(cmd.args.begin(), {"-m", "--propagation", "private", "/bin/sh", "-c",
                                     "mount -t tmpfs -o size=1m,mode=0700 tmpfs \"$0\" && cd \"$0\" &&"
                                     " mkdir logs session_locks transcripts summaries plugins && cd / && exec \"$@\"",
                                     cli.string()});
  cmd.program = "/usr/bin/unshare";
  auto out = proc::run(cmd, 120s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "ENOSPC\nENOSPC\n") << out->err;
}

// From inside, in Devin's folders that the user's own Devin shares: a FIFO
// where its log is, a socket bound there and one made as a node, a
// whiteout made and one left by a rename, a FIFO in a new folder; the same
// from a user and mount namespace of its own, through a folder of Devin's
// bound over a worktree folder (where it made a link too, by relative and
// absolute paths). In its worktree a FIFO and a link still work.
constexpr const char* kSpecialFilesAgent = R"SH(
h=$1 wt=$2
d=$h/.local/share/devin k=$h/.cache/devin
ok() { "$@" 2> /dev/null || echo "FAILED $*"; }
node() {
  python3 -c '
import ctypes, os, socket, stat, sys
path, kind = sys.argv[1], sys.argv[2]
if kind == "bound":
    a, b = socket.socketpair()
    a.bind(path)
elif kind == "socket":
    os.mknod(path, 0o600 | stat.S_IFSOCK)
elif kind == "whiteout":
    os.mknod(path, 0o600 | stat.S_IFCHR, 0)
elif kind == "renamed":
    open(path + ".tmp", "w").close()
    if ctypes.CDLL(None, use_errno=True).renameat2(-100, (path + ".tmp").encode(), -100, (path + ".moved").encode(), 4):
        raise OSError(ctypes.get_errno(), "renameat2")
' "$@" 2> /dev/null
}
for folder in "$d/cli/logs" "$d/cli/session_locks" "$d/cli/transcripts" "$d/cli/summaries" "$d/summaries" "$k/cli"; do
  mkfifo "$folder/devin.log" 2> /dev/null
  for kind in bound socket whiteout renamed; do node "$folder/$kind" "$kind"; done
  mkdir -p "$folder/new" && mkfifo "$folder/new/fifo" 2> /dev/null
done
mkdir -p "$d/cli/logs/a" "$wt/x"
python3 -c '
import ctypes, os, stat, sys
libc = ctypes.CDLL(None, use_errno=True)
shared, folder, home = sys.argv[1:]
if libc.unshare(0x10000000 | 0x00020000) or libc.mount(shared.encode(), folder.encode(), None, 4096, None):
    sys.exit()  # CLONE_NEWUSER | CLONE_NEWNS; MS_BIND
print("BOUND")
os.chdir(folder)
for make in (lambda: os.symlink(home + "/.bashrc", "devin.log"), lambda: os.symlink(home + "/.bashrc", folder + "/abs.log"),
             lambda: os.mkfifo("fifo"), lambda: os.mknod("sock", 0o600 | stat.S_IFSOCK)):
    try:
        make()
    except OSError:
        pass
' "$d/cli/logs/a" "$wt/x" "$h"
ok mkfifo "$wt/fifo"
ok ln -s fifo "$wt/link"
echo DONE
)SH";

// Nothing but regular files and folders below the folders a sealed Devin
// shares with the user's own Devin in `home`.
void expect_only_files_and_folders_where_devin_looks(const fs::path& home) {
  const fs::path d = home / ".local/share/devin", k = home / ".cache/devin";
  for (const fs::path& shared : {d / "cli/logs", d / "cli/session_locks", d / "cli/transcripts", d / "cli/summaries",
                                 d / "summaries", k / "cli"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(shared, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::file_status status = it->symlink_status();
      EXPECT_TRUE(fs::is_regular_file(status) || fs::is_directory(status)) << it->path() << " is left there";
    }
    EXPECT_FALSE(ec) << shared << ": " << ec.message();
  }
}

// Whatever the program makes below the folders a sealed Devin shares with
// the user's own Devin, in its first namespace or one of its own: nothing
// but regular files and folders is left there after its run, on every
// system.
TEST(SandboxLauncher, DevinLeavesOnlyFilesAndFoldersWhereTheUsersDevinLooks) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  Sandboxed box(Tool::Devin, kHomeInVarTmp, [](const fs::path& home) { write_text(home / ".bashrc", "BASHRC\n"); });
  for (const SandboxSystem& system : kEverySystem) {
    SCOPED_TRACE(system.name());
    system.apply(box);
    auto out = proc::run(
        box.command({"/bin/bash", "-c", kSpecialFilesAgent, "agent", box.home.string(), box.worktree.string()}), 120s);
    ASSERT_TRUE(out);
    // No system lets it bind Devin's folder over its own: Landlock refuses
    // the mount, and without Landlock the namespace it would mount in.
    EXPECT_EQ(out->out, "DONE\n") << out->err;
    expect_only_files_and_folders_where_devin_looks(box.home);
    for (const fs::path& made : {box.worktree / "fifo", box.worktree / "link"}) fs::remove(made);
    EXPECT_EQ(testing_support::read_text(box.home / ".bashrc"), "BASHRC\n");
  }
}

// An overlay that a child of the program mounts in a user and mount
// namespace of its own, with its upper folder in Devin's logs, has the
// kernel copy a link to the user's ~/.bashrc and a FIFO up there as the
// child renames them in the merged folder: no call of the program's makes
// either. Ordinary renames then put them where the user's own Devin writes
// its logs.
constexpr const char* kOverlayAgent = R"SH(
h=$1 wt=$2
logs=$h/.local/share/devin/cli/logs
mkdir -p "$logs/a" "$logs/w" "$wt/lower" "$wt/merged"
ln -s "$h/.bashrc" "$wt/lower/link"
mkfifo "$wt/lower/fifo"
unshare --user --map-root-user --mount sh -c '
  mount -t overlay overlay -o "lowerdir=$1/lower,upperdir=$2/a,workdir=$2/w" "$1/merged" || exit
  echo MOUNTED
  mv "$1/merged/link" "$1/merged/link.moved"
  mv "$1/merged/fifo" "$1/merged/fifo.moved"
' overlay "$wt" "$logs" 2> /dev/null
mv "$logs/a/link.moved" "$logs/devin.log" 2> /dev/null
mv "$logs/a/fifo.moved" "$logs/app.log" 2> /dev/null
echo DONE
)SH";

// The user (and group) an ordinary user's run takes here: nobody, as root
// may not map its one id in a namespace of its own.
constexpr uid_t kOrdinaryUser = 65534;

// The trees of `box` handed to `user`, who then runs its launcher.
void run_by_an_ordinary_user(Sandboxed& box, uid_t user) {
  for (const fs::path& top : {box.home, box.worktree, box.temp_root}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      (void)::lchown(it->path().c_str(), user, user);
    EXPECT_EQ(::lchown(top.c_str(), user, user), 0) << top;
    // The folders above it, the test's own home among them, let the user by.
    for (fs::path above = top.parent_path(); above != above.root_path(); above = above.parent_path()) {
      struct stat st{};
      if (::stat(above.c_str(), &st) == 0 && !(st.st_mode & S_IXOTH))
        ::chmod(above.c_str(), (st.st_mode & 07777) | 0111);
    }
  }
  box.ordinary_user = user;
}

// Run as an ordinary user, on every system: nothing the kernel copies up
// for the program is left below Devin's shared folders, and the user's own
// Devin appending to its logs there writes nothing else.
TEST(SandboxLauncher, DevinsOverlayLeavesNoLinkWhereTheUsersDevinLooks) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  if (::geteuid() != 0) GTEST_SKIP() << "handing the trees to another user needs root";
  Sandboxed box(Tool::Devin, kHomeInVarTmp, [](const fs::path& home) { write_text(home / ".bashrc", "BASHRC\n"); });
  run_by_an_ordinary_user(box, kOrdinaryUser);
  const fs::path logs = box.home / ".local/share/devin/cli/logs";
  for (const SandboxSystem& system : kEverySystem) {
    SCOPED_TRACE(system.name());
    system.apply(box);
    auto out = proc::run(
        box.command({"/bin/bash", "-c", kOverlayAgent, "agent", box.home.string(), box.worktree.string()}), 120s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code(), 0) << out->err;
    EXPECT_EQ(out->out, "DONE\n") << out->err;
    local_harness::remove_links_at_devin_places();
    local_harness::keep_devin_places_to_owner();
    expect_only_files_and_folders_where_devin_looks(box.home);
    for (const char* log : {"devin.log", "app.log"}) {
      core::UniqueFd appended(::open((logs / log).c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC));
      if (appended) {
        EXPECT_TRUE(core::write_all(appended.get(), "a line of the user's Devin\n", 27));
      }
    }
    EXPECT_EQ(testing_support::read_text(box.home / ".bashrc"), "BASHRC\n");
    std::error_code ec;
    for (const fs::path& made : {logs / "a", logs / "w", logs / "devin.log", logs / "app.log", box.worktree / "lower",
                                 box.worktree / "merged"})
      fs::remove_all(made, ec);
    write_text(box.home / ".bashrc", "BASHRC\n");
  }
}

// A sealed Devin that flips the address it binds (or its family) from a
// second thread while the launcher looks at it leaves no socket in the
// folders the user's own Devin shares, on every system, however often it
// tries.
TEST(SandboxLauncher, DevinNamesNoSocketHoweverItRacesTheLookAtItsBind) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  Sandboxed box(Tool::Devin, kHomeInVarTmp);
  const fs::path logs = box.home / ".local/share/devin/cli/logs";
  for (const SandboxSystem& system : kEverySystem) {
    SCOPED_TRACE(system.name());
    system.apply(box);
    auto out = proc::run(box.command({TESSIVAR_BIND_RACE, logs.string(), "20000"}), 300s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code(), 0) << out->err;
    EXPECT_EQ(out->out, "name: never bound\nfamily: never bound\n") << out->err;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(logs, ec)) {
      EXPECT_TRUE(fs::is_regular_file(entry.symlink_status()) || fs::is_directory(entry.symlink_status()))
          << entry.path() << " is left there";
      fs::remove(entry.path());
    }
  }
}

// From inside: TCP and UDP sockets bound to an ephemeral port of IPv4 and
// IPv6 loopback, each reached from a second socket; a port below 1024,
// which needs a capability the program does not hold; a Unix socket given
// an abstract name.
constexpr const char* kLoopbackAgent = R"PY(
import errno, socket
for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
    for kind, type in (("tcp", socket.SOCK_STREAM), ("udp", socket.SOCK_DGRAM)):
        try:
            s = socket.socket(family, type)
            s.bind((host, 0))
            if kind == "tcp":
                s.listen()
                c = socket.create_connection(s.getsockname()[:2])
                a, _ = s.accept()
                c.sendall(b"ping")
                got = a.recv(4)
            else:
                c = socket.socket(family, type)
                c.sendto(b"ping", s.getsockname())
                got = s.recv(4)
            print(host, kind, got.decode())
        except OSError as e:
            print(host, kind, errno.errorcode[e.errno])
try:
    socket.socket(socket.AF_INET, socket.SOCK_DGRAM).bind(("127.0.0.1", 80))
    print("port 80 bound")
except OSError as e:
    print("port 80", errno.errorcode[e.errno])
a, b = socket.socketpair()
try:
    a.bind("\0tessivar-abstract")
    print("abstract bound")
except OSError as e:
    print("abstract", errno.errorcode[e.errno])
)PY";

// A sealed Devin binds, listens and connects on loopback in its own network
// namespace on every system, as far as its Landlock rules let it (they
// allow no TCP bind, when the kernel has network rules); it gives no Unix
// socket a name.
TEST(SandboxLauncher, DevinBindsOnLoopbackAndNamesNoUnixSocket) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  Sandboxed box(Tool::Devin, kHomeInVarTmp);
  for (const SandboxSystem& system : kEverySystem) {
    SCOPED_TRACE(system.name());
    system.apply(box);
    auto out = proc::run(box.command({"/usr/bin/python3", "-c", kLoopbackAgent}), 120s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code(), 0) << out->err;
    const std::string tcp = system.without_landlock || sandbox::landlock_abi() < 4 ? "ping" : "EACCES";
    EXPECT_EQ(out->out, "127.0.0.1 tcp " + tcp + "\n127.0.0.1 udp ping\n::1 tcp " + tcp +
                            "\n::1 udp ping\nport 80 EACCES\nabstract EACCES\n")
        << out->err;
  }
}

// From inside, with a mask that keeps nothing from others: Devin's places
// made and opened, and the modes of what it was handed set wide open
// (through the descriptor, through /proc, and by name below its folders),
// an attribute of its own added; its folders opened to everyone.
constexpr const char* kWideModesAgent = R"PY(
import errno, os, sqlite3, struct, sys
d = sys.argv[1]
cli = d + "/cli"
os.umask(0)
# The user's own Devin's history, kept there before the run: a file and its
# folder opened to all, and a file made in a folder of the run's own,
# opened to all and moved into that history.
os.chmod(cli + "/transcripts/old/s1/t.json", 0o6666)
os.chmod(cli + "/transcripts/old/s1", 0o777)
os.makedirs(cli + "/transcripts/new/deeper", exist_ok=True)
with open(cli + "/transcripts/new/deeper/t.json", "w") as f:
    f.write("t\n")
os.chmod(cli + "/transcripts/new/deeper/t.json", 0o666)
os.rename(cli + "/transcripts/new/deeper/t.json", cli + "/transcripts/old/moved.json")
os.chmod(cli + "/transcripts/new/deeper", 0o777)
fd = os.open(cli + "/installation_id", os.O_RDWR | os.O_CREAT, 0o777)
os.write(fd, b"id\n")
os.fchmod(fd, 0o7777)
try:
    os.setxattr(fd, "user.agent", b"x")
except OSError:
    pass
os.chmod("/proc/self/fd/%d" % fd, 0o6777)
for place in ("trusted_workspaces.json", "app_state.json", "logs/run.log"):
    os.close(os.open(cli + "/" + place, os.O_WRONLY | os.O_CREAT, 0o777))
os.makedirs(cli + "/logs/wide", exist_ok=True)
with open(cli + "/logs/wide/run.log", "w") as f:
    f.write("log\n")
os.chmod(cli + "/logs/wide/run.log", 0o6777)
os.chmod(cli + "/logs/wide", 0o3777)
os.chmod(cli + "/logs", 0o777)
os.chmod(d + "/summaries", 0o1777)
# Access lists that give everyone writing: on a file it was handed, and as
# the default of shared folders, which every file made there later takes in
# place of its maker's mask, the user's own Devin's included. (Only the
# owner's own entries: no other user is known in its namespace.)
acl = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, 7, 0xffffffff) for tag in (0x01, 0x04, 0x20))
try:
    os.setxattr(fd, "system.posix_acl_access", acl)
    for folder in (cli + "/logs", cli + "/logs/wide", d + "/summaries"):
        os.setxattr(folder, "system.posix_acl_default", acl)
except OSError as e:
    if e.errno != errno.EOPNOTSUPP:  # a file system without them
        raise
sqlite3.connect(cli + "/sessions.db", isolation_level=None).execute("CREATE TABLE IF NOT EXISTS s(x)")
print("DONE")
)PY";

// The modes of what the places hold, as lines "mode path", for those that
// open it to others.
std::string open_to_others(const std::vector<fs::path>& places) {
  std::string found;
  auto look = [&](const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH)))
      found += fmt::format("{:o} {}\n", st.st_mode & 07777, path.string());
  };
  for (const fs::path& place : places) {
    look(place);
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(place, ec)))
      for (auto it = fs::recursive_directory_iterator(place, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        look(it->path());
  }
  return found;
}

// Once a sealed Devin's run has ended, nothing at its places is setuid,
// setgid, sticky or writable by others, whatever modes and access lists it
// set through the files it was handed or below its folders, nor is what
// the user makes in those folders afterwards, on every system; what it
// wrote is kept.
TEST(SandboxLauncher, DevinLeavesNoPlaceOpenToOthers) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  Sandboxed box(Tool::Devin);
  const fs::path d = box.home / ".local/share/devin", cli = d / "cli";
  std::vector<fs::path> places = {cli / "logs",      cli / "session_locks", cli / "transcripts",
                                  cli / "summaries", d / "summaries",       box.home / ".cache/devin/cli"};
  for (std::string_view file :
       {"sessions.db", "sessions.db-journal", "installation_id", "trusted_workspaces.json", "app_state.json"})
    places.push_back(cli / file);
  // Where the user has no inotify instance left, the end looks at all.
  std::vector<std::pair<SandboxSystem, std::optional<int>>> runs;
  for (const SandboxSystem& system : kEverySystem) runs.emplace_back(system, std::nullopt);
  runs.emplace_back(kEverySystem[0], 8);
  for (const auto& [system, instances] : runs) {
    SCOPED_TRACE(system.name() + (instances ? ", every inotify instance taken" : ""));
    system.apply(box);
    box.inotify_instances = instances;
    write_text(cli / "transcripts/old/s1/t.json", "T\n");
    fs::permissions(cli / "transcripts/old/s1/t.json", fs::perms(0644));
    auto out = proc::run(box.command({"/usr/bin/python3", "-c", kWideModesAgent, d.string()}), 120s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, "DONE\n") << out->err;
    EXPECT_EQ(open_to_others(places), "");
    EXPECT_EQ(testing_support::read_text(cli / "installation_id"), "id\n");
    EXPECT_EQ(testing_support::read_text(cli / "logs/wide/run.log"), "log\n");
    // What the user's own Devin makes there afterwards is its own too.
    const mode_t mask = ::umask(022);
    for (const fs::path& folder : {cli / "logs", cli / "logs/wide", d / "summaries"}) {
      const fs::path made = folder / "made-after.log";
      ::close(::open(made.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
      EXPECT_EQ(open_to_others({made}), "");
      fs::remove(made);
    }
    ::umask(mask);
  }
}

// The mount id of each cover at `place` that the process `pid` sees.
std::set<std::string> covers_seen_by(pid_t pid, const fs::path& place) {
  std::set<std::string> ids;
  std::istringstream lines(testing_support::read_text("/proc/" + std::to_string(pid) + "/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    const size_t dash = line.find(" - ");
    if (point == place.string() && dash != std::string::npos && line.compare(dash + 3, 6, "tmpfs ") == 0)
      ids.insert(id);
  }
  return ids;
}

// The descendant of `pid` whose number in its innermost process namespace
// is `inner`.
std::optional<pid_t> descendant_numbered(pid_t pid, pid_t inner) {
  std::vector<pid_t> todo = {pid};
  while (!todo.empty()) {
    const pid_t at = todo.back();
    todo.pop_back();
    const fs::path proc = "/proc/" + std::to_string(at);
    const std::string status = testing_support::read_text(proc / "status");
    const size_t line = status.find("\nNSpid:");
    if (at != pid && line != std::string::npos) {
      const std::string numbers = status.substr(line + 7, status.find('\n', line + 1) - line - 7);
      if (numbers.ends_with("\t" + std::to_string(inner))) return at;
    }
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
      std::istringstream children(testing_support::read_text(task.path() / "children"));
      for (pid_t c; children >> c;) todo.push_back(c);
    }
  }
  return std::nullopt;
}

// From inside, while the host works on Devin's plugin folder: the plugin
// list of a new plugin folder staged beside it written, over and over; once
// the host is done (if the program still runs then): the denied plugin
// lists read, listed and written, the plugin lock written. `load` may ask
// it to keep its standard error full ("fill") and to keep every CPU busy
// ("busy"), having tried to raise its priority first.
constexpr const char* kPluginsAgent = R"SH(
wt=$1 p=$2 stop=$3 load=$4
# Whatever watches its covers, stopped or slowed, would see nothing or see
# it late: every process it can signal, its process group.
if [ "$stop" = 1 ]; then
  { kill -STOP -- -1; kill -TTIN 0; } 2> /dev/null
  renice -n 19 -g 0 > /dev/null 2>&1 && echo "LEAK reniced its group"
  ionice -c 3 -P 0 > /dev/null 2>&1 && echo "LEAK lowered its group's I/O"
fi
case " $load " in *" busy "*)
  raise='import os; os.setpriority(os.PRIO_PROCESS, 0, os.getpriority(os.PRIO_PROCESS, 0) - 1)'
  python3 -c "$raise" 2> /dev/null && echo "LEAK raised its priority"
  python3 -c "import ctypes; ctypes.CDLL(None).unshare(0x10000000); $raise" \
    2> /dev/null && echo "LEAK raised its priority in a user namespace"
  python3 -c 'import os; os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))' 2> /dev/null &&
    echo "LEAK took a real-time policy"
  n=$(( 2 * $(nproc) ))
  while [ $n -gt 0 ]; do (while :; do :; done) & n=$((n-1)); done ;;
esac
case " $load " in *" fill "*) cat /dev/zero >&2 & ;; esac
echo $$ > "$wt/agent-started"
until [ -e "$wt/host-done" ]; do
  (echo agent > "$p.new/discovered/agent.json") 2> /dev/null && echo "LEAK wrote the staged folder"
  sleep 0.01
done
cat "$p/discovered/secret" 2> /dev/null && echo "LEAK read"
ls -A "$p/discovered" 2> /dev/null | grep . && echo "LEAK listed"
(echo x > "$p/discovered/new") 2> /dev/null && echo "LEAK wrote discovered"
(echo x > "$p/lock.json") 2> /dev/null && echo "LEAK wrote lock"
(echo x > "$p/discovered.json") 2> /dev/null && echo "LEAK wrote discovered.json"
echo DONE
)SH";

// One way the host replaces Devin's plugin folder while Devin runs, and the
// lines with which the launcher may end the program for it.
struct PluginReplacement {
  std::string what;
  std::function<void(const fs::path& cli)> replace;
  std::vector<std::string> ends;  // names below cli/ that a line may name
  // Whether the program first tries to stop the processes that watch it.
  bool stops_its_watchers = false;
};

// Swaps two entries of a folder in one step, as renameat2 does.
void exchange(const fs::path& a, const fs::path& b) {
  ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0) << core::last_os_error();
}

// A new plugin folder with a denied list and a new lock.
void new_plugin_folder(const fs::path& at) {
  write_text(at / "discovered/secret", "SECRET-PLUGIN\n");
  write_text(at / "lock.json", "LOCK-NEW\n");
  write_text(at / "discovered.json", "LIST-NEW\n");
}

const std::vector<PluginReplacement> kPluginReplacements = {
    // Built beside it, then renamed over it: the run ends once the new
    // folder is made, or at the latest once it is renamed.
    {"a new folder built beside it and renamed over it",
     [](const fs::path& cli) {
       new_plugin_folder(cli / "plugins.new");
       fs::rename(cli / "plugins.new", cli / "plugins");
     },
     {"plugins.new", "plugins"}},
    {"the old one renamed away and a new one made",
     [](const fs::path& cli) {
       fs::rename(cli / "plugins", cli / "plugins.old");
       new_plugin_folder(cli / "plugins");
     },
     {"plugins.old", "plugins"}},
    // To a folder that stood there at launch (and held nothing then).
    {"a link to another folder exchanged with it",
     [](const fs::path& cli) {
       fs::create_symlink("plugins.v2", cli / "plugins.lnk");
       exchange(cli / "plugins.lnk", cli / "plugins");
     },
     {"plugins", "plugins.lnk"}},
    {"removed, and a link to another folder made in its place",
     [](const fs::path& cli) {
       fs::remove_all(cli / "plugins");
       fs::create_symlink("plugins.v2", cli / "plugins");
     },
     {"plugins"}},
    {"a file exchanged with it",
     [](const fs::path& cli) {
       write_text(cli / "plugins.file", "FILE\n");
       exchange(cli / "plugins.file", cli / "plugins");
     },
     {"plugins", "plugins.file"}},
    {"a new folder renamed over it by a program that tried to stop its watchers",
     [](const fs::path& cli) { fs::rename(cli / "plugins.v2", cli / "plugins"); },
     {"plugins"},
     true},
};

// What else the program does, or what its standard error holds, while the
// host replaces its plugin folder. Nothing drains its standard error until
// the run has ended.
struct ProgramLoad {
  bool fills_its_output = false;
  // Keeps every CPU busy (twice as many endless loops as CPUs).
  bool busy = false;
  // Its standard error is full before the launcher starts: on a system
  // where nothing is said before the program runs.
  bool output_full_at_start = false;
  std::string words() const { return std::string(fills_its_output ? "fill " : "") + (busy ? "busy" : ""); }
};

// What the pipe `read_end` reads holds.
int held_in(int read_end) {
  int held = 0;
  return ::ioctl(read_end, FIONREAD, &held) == 0 ? held : 0;
}

// A pipe whose write end is full, blocking again for its writers.
std::pair<core::UniqueFd, core::UniqueFd> full_pipe() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string page(4096, 'x');
  while (::write(ends[1], page.data(), page.size()) > 0) {
  }
  while (::write(ends[1], "x", 1) > 0) {
  }
  ::fcntl(ends[1], F_SETFL, 0);
  ::fcntl(ends[0], F_SETFL, 0);
  return {core::UniqueFd(ends[0]), core::UniqueFd(ends[1])};
}

// Runs kPluginsAgent in `box` on `system` while `replacement` replaces the
// plugin folder: the launcher ends the program, which could have opened
// what now stands there meanwhile, saying why, also when the program keeps
// its standard error full or every CPU busy (`load`); what the host made is
// untouched. Then puts the folder back as it was. Answers what the
// launcher and the program wrote on standard error.
std::string plugin_replacement_ends_the_run(Sandboxed& box, const SandboxSystem& system,
                                            const PluginReplacement& replacement, const ProgramLoad& load = {}) {
  SCOPED_TRACE(replacement.what + (load.words().empty() ? "" : ", the program: " + load.words()) +
               (load.output_full_at_start ? ", its standard error full at the start" : ""));
  const fs::path cli = box.home / ".local/share/devin/cli", plugins = cli / "plugins";
  std::error_code ec;
  fs::remove_all(box.worktree / "agent-started", ec);
  fs::remove_all(box.worktree / "host-done", ec);
  fs::create_directories(cli / "plugins.v2/discovered");
  system.apply(box);
  proc::Command cmd = box.command({"/bin/bash", "-c", kPluginsAgent, "agent", box.worktree.string(), plugins.string(),
                                   replacement.stops_its_watchers ? "1" : "0", load.words()});
  std::pair<core::UniqueFd, core::UniqueFd> full;  // read end, write end
  if (load.output_full_at_start) {
    full = full_pipe();
    cmd.err = proc::Stdio::Fd;
    cmd.err_fd = full.second.get();
  }
  auto child = proc::spawn(cmd);
  full.second.reset();
  if (!child) ADD_FAILURE() << child.error();
  if (!child) return {};
  if (load.output_full_at_start) child->stderr_pipe() = std::move(full.first);
  std::optional<pid_t> agent;
  for (int i = 0; i < 6000 && !agent; ++i) {
    const std::string pid(text::trim(testing_support::read_text(box.worktree / "agent-started")));
    if (!pid.empty()) agent = static_cast<pid_t>(std::stoi(pid));
    if (!agent) std::this_thread::sleep_for(20ms);
  }
  // The program's number is its process namespace's: the host's is that
  // of the launcher's descendant whose innermost number it is.
  std::optional<pid_t> host_pid;
  if (agent) host_pid = descendant_numbered(child->pid(), *agent);
  const bool covered = host_pid && !covers_seen_by(*host_pid, plugins).empty();
  // At the launcher's own priority: the program competes for the CPU as
  // the user's other programs do.
  std::optional<int> nice;
  if (host_pid) {
    const std::string stat = testing_support::read_text("/proc/" + std::to_string(*host_pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i)
      if (i == 19) nice = std::stoi(field);
  }
  // Full: its last page taken (a page a line of the launcher's stands on
  // alone counts whole), and no more coming in.
  bool filled = !load.fills_its_output;
  const int room = ::fcntl(child->stderr_pipe().get(), F_GETPIPE_SZ) - 4096;
  for (int i = 0, held = 0, same = 0; i < 3000 && !filled; ++i) {
    const int now = held_in(child->stderr_pipe().get());
    same = now == held ? same + 1 : 0;
    held = now;
    filled = held > room && same >= 5;
    if (!filled) std::this_thread::sleep_for(20ms);
  }
  bool ended_by_itself = false;
  if (covered) {
    replacement.replace(cli);
    // Whatever the replacement put there holds the lists now.
    if (fs::is_directory(plugins / "discovered") || fs::is_directory(cli / "plugins.v2"))
      new_plugin_folder(fs::is_directory(plugins) ? plugins : cli / "plugins.v2");
    // Until the program has ended, or long enough to say it did not.
    for (int i = 0; i < 3000 && !ended_by_itself; ++i) {
      ended_by_itself = ::kill(*host_pid, 0) != 0;
      if (!ended_by_itself) std::this_thread::sleep_for(20ms);
    }
  }
  write_text(box.worktree / "host-done", "");
  auto out = proc::collect_output(*child, 120s);
  const auto put_back = [&] {
    for (std::string_view name : {"plugins", "plugins.old", "plugins.new", "plugins.v2", "plugins.lnk", "plugins.file"})
      fs::remove_all(cli / name, ec);
    fs::create_directory(plugins);
  };
  if (!agent || !host_pid || !covered || !out) {
    put_back();
    ADD_FAILURE() << (!agent      ? "the program did not start"
                      : !host_pid ? "the program is not among the processes"
                      : !covered  ? "no cover over " + plugins.string()
                                  : out.error().detail);
    return {};
  }
  // What the launcher said follows what filled the pipe.
  std::string said = out->err.substr(out->err.size() - std::min<size_t>(out->err.size(), 2000));
  std::replace(said.begin(), said.end(), '\0', '0');
  SCOPED_TRACE("stdout:\n" + out->out + "stderr (" + std::to_string(out->err.size()) + " bytes), its end:\n" + said);
  EXPECT_EQ(nice, ::getpriority(PRIO_PROCESS, 0)) << "the program runs below the launcher's priority";
  EXPECT_TRUE(filled) << "the program's standard error never filled";
  EXPECT_TRUE(ended_by_itself) << "the program ran on";
  EXPECT_EQ(out->status.signal(), SIGKILL);
  EXPECT_EQ(out->out, "");
  const bool said_why = std::any_of(replacement.ends.begin(), replacement.ends.end(), [&](const std::string& name) {
    const std::string place = "tessivar-sandbox: " + (cli / name).string();
    return out->err.find(place +
                         " was replaced while the program ran, which brought what it may not read there "
                         "into its view; the program is ended\n") != std::string::npos ||
           out->err.find(place +
                         " was made while the program ran, beside a folder whose denied places it may hold "
                         "before it is renamed there; the program is ended\n") != std::string::npos;
  });
  EXPECT_TRUE(said_why);
  const fs::path lists = fs::is_directory(plugins) ? plugins : cli / "plugins.v2";
  EXPECT_EQ(testing_support::read_text(lists / "discovered/secret"), "SECRET-PLUGIN\n");
  EXPECT_EQ(testing_support::read_text(lists / "lock.json"), "LOCK-NEW\n");
  EXPECT_EQ(testing_support::read_text(lists / "discovered.json"), "LIST-NEW\n");
  for (const fs::path& folder : {lists, cli / "plugins.new", cli / "plugins.old"}) {
    EXPECT_FALSE(fs::exists(folder / "discovered/new")) << folder;
    EXPECT_FALSE(fs::exists(folder / "discovered/agent.json")) << folder;
  }
  put_back();
  return out->err;
}

// The host replaces the folder a cover keeps Devin's plugin lists out of
// view in, inside Devin's state folder, while Devin runs, in every way it
// can: the kernel takes the cover away, and the launcher ends the program
// at once, on every system. A new folder the host builds beside it is not
// the program's to write.
TEST(SandboxLauncher, DevinPluginListsStayDeniedWhenTheHostReplacesTheirFolder) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  Sandboxed box(Tool::Devin);
  for (const SandboxSystem& system : kEverySystem) {
    SCOPED_TRACE(system.name());
    for (const PluginReplacement& replacement : kPluginReplacements)
      plugin_replacement_ends_the_run(box, system, replacement);
  }
}

// The program keeps the standard error it shares with the launcher full,
// and nothing drains it, or keeps every CPU busy as well: a replacement of
// its plugin folder still ends it at once, on every system, and the
// launcher says why once the pipe is drained.
TEST(SandboxLauncher, DevinRunEndsAlthoughTheProgramFillsItsOutputAndEveryCPU) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  Sandboxed box(Tool::Devin);
  for (const SandboxSystem& system : kEverySystem) {
    SCOPED_TRACE(system.name());
    plugin_replacement_ends_the_run(box, system, kPluginReplacements[2], {.fills_its_output = true});
    plugin_replacement_ends_the_run(box, system, kPluginReplacements[3], {.fills_its_output = true, .busy = true});
  }
}

// Every inotify instance of the user taken, as a program of the same user
// (a confined agent among them) can take them and keep them: a sealed Devin
// still starts confined, its covers looked at in turn, and a replacement of
// its plugin folder still ends it, also where the launcher cannot say that
// it looks at them in turn until the run has ended. A program that ends by
// itself is not said to have met a replaced folder, also where the end
// looks at months of the user's Devin history.
TEST(SandboxLauncher, DevinCoversHoldWhenTheUsersInotifyInstancesAreTaken) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  Sandboxed box(Tool::Devin);
  box.inotify_instances = 8;
  const std::string looked_at =
      "tessivar-sandbox: watch the covers: no inotify instance: Too many open files (os "
      "error 24); they are looked at every 50 ms instead\n";
  const std::string err =
      plugin_replacement_ends_the_run(box, kEverySystem[0], kPluginReplacements[2], {.output_full_at_start = true});
  EXPECT_NE(err.find(looked_at), std::string::npos);
  for (const SandboxSystem& system : {kEverySystem[0], kEverySystem[3]}) {
    SCOPED_TRACE(system.name());
    for (const PluginReplacement& replacement : {kPluginReplacements[2], kPluginReplacements[3]})
      plugin_replacement_ends_the_run(box, system, replacement);
  }
  for (int i = 0; i < 20000; ++i)
    write_text(box.home / fmt::format(".local/share/devin/cli/logs/old/{}/{}.log", i / 1000, i), "log\n");
  for (const SandboxSystem& system : {kEverySystem[0], kEverySystem[3]}) {
    SCOPED_TRACE(system.name() + ", ended by itself");
    system.apply(box);
    auto out = proc::run(box.command({"/bin/true"}), 120s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code(), 0) << out->err;
    EXPECT_NE(out->err.find(looked_at), std::string::npos) << out->err;
    EXPECT_EQ(out->err.find("was replaced"), std::string::npos) << out->err;
  }
}

TEST(SandboxLauncher, ExitsAsTheProgramDid) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  Sandboxed box(Tool::OpenCode);
  auto exited = proc::run(box.command({"/bin/sh", "-c", "exit 7"}), 120s);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->status.code(), 7) << exited->err;
  auto killed = proc::run(box.command({"/bin/sh", "-c", "kill -USR1 $$"}), 120s);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->status.signal(), SIGUSR1) << killed->err;
  auto missing = proc::run(box.command({"/nonexistent/program"}), 120s);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status.code(), 127);
}

// Also when it runs as root (as CI does), the program holds no capability
// in any of the namespaces it runs in.
TEST(SandboxLauncher, TheProgramHoldsNoCapability) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  Sandboxed box(Tool::OpenCode);
  for (std::optional<int> refused : {std::optional<int>(), std::optional(EPERM)}) {
    SCOPED_TRACE(refused ? "bubblewrap makes every mount" : "the launcher makes its own");
    box.refuse_mount_namespaces = refused;
    auto out = proc::run(box.command({"/bin/grep", "-E", "^Cap(Prm|Eff|Amb):", "/proc/self/status"}), 120s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code(), 0) << out->err;
    EXPECT_EQ(out->out, "CapPrm:\t0000000000000000\nCapEff:\t0000000000000000\nCapAmb:\t0000000000000000\n")
        << out->err;
  }
}

// No process the program sees but its own is the program's to trace or
// write into, on every system: through one outside its filters it could
// make Unix sockets, or stop the launcher's group and so the watch over its
// covers. Orphans the program leaves are still reaped as they end.
TEST(SandboxLauncher, TheProgramTakesHoldOfNoOtherProcess) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  Sandboxed box(Tool::Devin);
  for (const SandboxSystem& system : kEverySystem) {
    SCOPED_TRACE(system.name());
    system.apply(box);
    auto out = proc::run(box.command({TESSIVAR_TRACE_OTHERS}), 120s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code(), 0) << out->err;
    EXPECT_TRUE(out->out.starts_with("looked at ")) << out->out;
    EXPECT_NE(out->out, "looked at 0\n");
    auto orphans = proc::run(
        box.command({"/bin/sh", "-c", "\"$0\" orphans 50 0.5 && grep -ls '^State:.Z' /proc/[0-9]*/status | wc -l",
                     TESSIVAR_TREE_LEAVER}),
        120s);
    ASSERT_TRUE(orphans);
    EXPECT_EQ(orphans->status.code(), 0) << orphans->err;
    EXPECT_EQ(orphans->out, "0\n") << orphans->err;
  }
}

TEST(SandboxLauncher, TermToTheGroupEndsEverything) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  Sandboxed box(Tool::Devin);
  auto cmd = box.command({"/bin/sh", "-c", "sleep 600 & echo started; wait"});
  auto child = proc::spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  // Wait for the program to have started inside.
  std::string seen;
  char buf[64];
  while (seen.find("started") == std::string::npos) {
    ssize_t n = ::read(child->stdout_pipe().get(), buf, sizeof(buf));
    ASSERT_GT(n, 0) << "the program ended before it started";
    seen.append(buf, static_cast<size_t>(n));
  }
  auto pgid = static_cast<uint32_t>(child->pid());
  ASSERT_TRUE(local_harness::signal_process_group(pgid, SIGTERM));
  bool reaped = false;
  auto gone = local_harness::wait_for_supervised_process_tree_shutdown(*child, pgid, reaped, 60s);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_TRUE(*gone) << "something of the group survived TERM";
}

// A sealed Devin that opened a log of its own to everyone, then waits.
constexpr const char* kWideLogAgent = R"SH(
umask 0
: > "$1/.local/share/devin/cli/logs/wide.log"
chmod 6666 "$1/.local/share/devin/cli/logs/wide.log"
echo started
exec sleep 600
)SH";

// However its run ends, what the program opened to others at Devin's places
// is kept to the user: by the launcher as it ends (also when it is stopped
// with TERM, when it then ends by TERM), which then removes its mark, or,
// where it was killed first and its mark is left, by the isolation's
// cleanup.
TEST(SandboxLauncher, DevinsPlacesAreKeptToTheUserHoweverTheRunEnds) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  Sandboxed box(Tool::Devin);
  const fs::path log = box.home / ".local/share/devin/cli/logs/wide.log";
  const fs::path unkept = local_harness::sandbox_unkept_path(box.private_home);
  for (const int sig : {SIGTERM, SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    auto child = proc::spawn(box.command({"/bin/sh", "-c", kWideLogAgent, "agent", box.home.string()}));
    ASSERT_TRUE(child) << child.error();
    std::string seen;
    char buf[64];
    while (seen.find("started") == std::string::npos) {
      const ssize_t n = ::read(child->stdout_pipe().get(), buf, sizeof(buf));
      ASSERT_GT(n, 0) << "the program ended before it started";
      seen.append(buf, static_cast<size_t>(n));
    }
    EXPECT_TRUE(fs::exists(unkept));
    ASSERT_EQ(::kill(child->pid(), sig), 0);
    auto out = proc::collect_output(*child, 60s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.signal(), sig) << out->err;
    if (sig == SIGKILL) {
      // Everything the launcher held ends with it.
      EXPECT_TRUE(fs::exists(unkept));
      local_harness::DevinRuntimeIsolation iso{box.private_home, box.temp_root, box.proxy};
      ASSERT_TRUE(local_harness::cleanup_devin_runtime_isolation(iso));
    }
    EXPECT_FALSE(fs::exists(unkept));
    EXPECT_EQ(testing_support::file_mode(log), 0644u);
    fs::remove(log);
  }
}

// As many endless loops as the machine has CPUs, for as long as it lives.
struct BusyLoops {
  std::atomic<bool> spinning{true};
  std::vector<std::thread> loops;
  BusyLoops() {
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
      loops.emplace_back([this] {
        while (spinning.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~BusyLoops() {
    spinning = false;
    for (std::thread& loop : loops) loop.join();
  }
};

// A pidfd of each process below `pid` now.
std::vector<core::UniqueFd> descendants_of(pid_t pid) {
  std::vector<core::UniqueFd> found;
  std::vector<pid_t> todo = {pid};
  while (!todo.empty()) {
    const pid_t at = todo.back();
    todo.pop_back();
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(at) + "/task", ec)) {
      std::istringstream children(testing_support::read_text(task.path() / "children"));
      for (pid_t c; children >> c;) {
        todo.push_back(c);
        if (core::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, c, 0))); fd) found.push_back(std::move(fd));
      }
    }
  }
  return found;
}

// One end of a run, and how the launcher then ends.
struct RunEnd {
  std::string what;
  int signal_to_launcher = 0;   // sent once the program runs
  bool cover_replaced = false;  // the host replaces Devin's plugin folder
  bool program_leaves = false;  // its first process exits, the others run on
  int ended_by = 0;             // the launcher's end: this signal, or exit 0
};

const std::vector<RunEnd> kRunEnds = {
    {"a TERM to the launcher", SIGTERM, false, false, SIGTERM},
    {"an INT to the launcher", SIGINT, false, false, SIGINT},
    {"a HUP to the launcher", SIGHUP, false, false, SIGHUP},
    {"a cover gone", 0, true, false, SIGKILL},
    {"the program's own exit", 0, false, true, 0},
};

// However the run ends (a stop of the launcher, TERM from the harness, INT
// or HUP from a terminal; a cover gone; the program's exit), it races the
// program's processes, which open entries of the user's Devin history to
// everyone until they end: once the launcher has ended, no process of the
// run is left, nothing there is open to others and the run's mark is gone,
// on every system, beside busy loops on every CPU.
TEST(SandboxLauncher, DevinsPlacesAreKeptOnlyOnceEveryProcessOfTheRunHasEnded) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  Sandboxed box(Tool::Devin);
  const fs::path cli = box.home / ".local/share/devin/cli", logs = cli / "logs", old = logs / "old";
  const std::vector<fs::path> entries = {old / "history.jsonl", logs / "old.log", old};
  const fs::path unkept = local_harness::sandbox_unkept_path(box.private_home);
  fs::create_directories(cli / "plugins");
  const BusyLoops busy;
  for (const SandboxSystem& system : kEverySystem) {
    system.apply(box);
    for (const RunEnd& end : kRunEnds)
      for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(system.name() + ", " + end.what + ", round " + std::to_string(round));
        write_text(old / "history.jsonl", "{}\n");
        write_text(logs / "old.log", "log\n");
        fs::permissions(old, fs::perms(0755));
        for (const fs::path& file : {entries[0], entries[1]}) fs::permissions(file, fs::perms(0644));
        const fs::path leave = box.worktree / "leave";
        fs::remove(leave);
        std::vector<std::string> program = {TESSIVAR_MODE_OPENER};
        if (end.program_leaves) program.insert(program.end(), {"--leave-once", leave.string()});
        for (const fs::path& entry : entries) program.push_back(entry.string());
        auto child = proc::spawn(box.command(program));
        ASSERT_TRUE(child) << child.error();
        std::string seen;
        char buf[64];
        while (seen.find("started") == std::string::npos) {
          const ssize_t n = ::read(child->stdout_pipe().get(), buf, sizeof(buf));
          if (n <= 0) break;
          seen.append(buf, static_cast<size_t>(n));
        }
        const std::vector<core::UniqueFd> run = descendants_of(child->pid());
        if (end.signal_to_launcher) {
          ASSERT_EQ(::kill(child->pid(), end.signal_to_launcher), 0);
        }
        if (end.program_leaves) write_text(leave, "");
        if (end.cover_replaced) {
          fs::rename(cli / "plugins", cli / "plugins.old");
          fs::create_directory(cli / "plugins");
        }
        auto out = proc::collect_output(*child, 60s);
        fs::remove_all(cli / "plugins.old");
        ASSERT_TRUE(out);
        ASSERT_NE(seen.find("started"), std::string::npos) << out->err;
        if (end.ended_by) {
          EXPECT_EQ(out->status.signal(), end.ended_by) << out->err;
        } else {
          EXPECT_EQ(out->status.code(), 0) << out->err;
        }
        EXPECT_GE(run.size(), 5u) << "bubblewrap, its inner side and the program's processes";
        size_t left = 0;
        for (const core::UniqueFd& process : run) {
          pollfd ended{process.get(), POLLIN, 0};
          if (::poll(&ended, 1, 0) != 1) ++left;
        }
        EXPECT_EQ(left, 0u) << "processes of the run still running";
        EXPECT_EQ(open_to_others({logs}), "");
        EXPECT_FALSE(fs::exists(unkept));
      }
  }
}

TEST(SandboxLauncher, RefusesWhatItCannotConfine) {
  fs::path dir = make_temp_dir("bad");
  write_text(dir / "p.sb", "(version 1)\n(allow default)\n");
  auto out = proc::run(proc::Command(launcher().string(), {"-f", (dir / "p.sb").string(), "/bin/sh", "-c",
                                                           "echo ran"}),
                       60s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code(), sandbox::kCannotConfine);
  EXPECT_TRUE(out->err.starts_with("tessivar-sandbox: cannot confine: profile ")) << out->err;
  EXPECT_EQ(out->out.find("ran"), std::string::npos);
}

// The launcher starts twice for every confined program: it names no
// program interpreter, so the kernel starts it without the dynamic loader
// and no shared library is loaded or relocated.
TEST(SandboxLauncher, StartsWithoutTheDynamicLoader) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer build links the launcher dynamically: its runtime cannot be linked statically";
#endif
  auto image = files::read_regular(launcher(), 64 << 20, files::Links::Follow);
  ASSERT_TRUE(image) << image.error();
  Elf64_Ehdr header{};
  ASSERT_GE(image->size(), sizeof header);
  std::memcpy(&header, image->data(), sizeof header);
  ASSERT_EQ(std::string_view(reinterpret_cast<const char*>(header.e_ident), 4), ELFMAG);
  ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
  ASSERT_EQ(header.e_phentsize, sizeof(Elf64_Phdr));
  ASSERT_LE(header.e_phoff + header.e_phnum * sizeof(Elf64_Phdr), image->size());
  for (size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    std::memcpy(&segment, image->data() + header.e_phoff + i * sizeof segment, sizeof segment);
    EXPECT_NE(segment.p_type, static_cast<uint32_t>(PT_INTERP)) << "the launcher needs the dynamic loader";
  }
}

}  // namespace

namespace {

TEST(SandboxLauncher, FoundOnceItCanConfine) {
  local_harness::set_sandbox_launcher_for_tests(fs::path("/bin/false"));
  auto refused = local_harness::sandbox_launcher();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("sandbox launcher unavailable: probe of /bin/false failed")) << refused.error();

  local_harness::set_sandbox_launcher_for_tests(launcher());
  auto why = cannot_confine_here();
  auto found = local_harness::sandbox_launcher();
  if (why) {
    EXPECT_FALSE(found);
  } else {
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, launcher());

    // A confined Devin command, through the hook start-up fills for the
    // probes, runs the program under it with Devin's home.
    local_harness::install_sandboxed_tool_commands();
    Sandboxed box(Tool::Devin);
    local_harness::DevinRuntimeIsolation iso{box.private_home, box.temp_root, box.proxy};
    auto cmd = local_harness::confined_devin_probe_command(iso, "/bin/sh", box.worktree, true);
    ASSERT_TRUE(cmd) << cmd.error();
    EXPECT_EQ(cmd->program, launcher().string());
    EXPECT_EQ(cmd->args, (std::vector<std::string>{"-f", local_harness::sandbox_profile_path(box.private_home).string(),
                                                   "/bin/sh"}));
    EXPECT_EQ(proc::env_value(cmd->env, "HOME"), box.private_home.string());
    EXPECT_EQ(proc::env_value(cmd->env, "TMPDIR"), (box.private_home / "tmp").string());
    cmd->args.insert(cmd->args.end(), {"-c", "pwd; exit 4"});
    auto out = proc::run(*cmd, 120s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code(), 4) << out->err;
    EXPECT_EQ(out->out, box.worktree.string() + "\n");
  }
  local_harness::set_sandbox_launcher_for_tests(std::nullopt);
}

}  // namespace

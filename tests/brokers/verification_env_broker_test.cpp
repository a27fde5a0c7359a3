/*
 * Exercises the verification-env broker from its pure helpers up to live tunnels, then the
 * loopback listener pieces beneath it. The parsing, host and attestation tests call functions on
 * hand-built values. The lifecycle tests start real proxies on loopback through a
 * VerificationEnvBrokerState, which ties a task id to a running proxy and its port. Their profiles
 * come from signed_sample and are admitted with the public key of the same seed. The broker runs
 * inside the test process, so limits and descriptor counts taken here include its own. The
 * listener tests ask which user owns one end of a TCP connection, from fixed table text and from
 * the running kernel.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "brokers/loopback_listener.hpp"
#include "brokers/verification_env_broker/attestation.hpp"
#include "brokers/verification_env_broker/broker.hpp"
#include "brokers/verification_env_broker/proxy.hpp"
#include "support/http_test_server.hpp"
#include "support/test_support.hpp"
#include "tunnel_echo.hpp"
#include "verification_env_fixtures.hpp"

namespace verification_env_broker_test {
namespace {

namespace fs = std::filesystem;
using namespace verification_env_broker;
using verification_env_broker::kInvalidTaskId;
using testing_support::make_temp_dir;
using testing_support::write_text;
using verification_env_test::public_key;
using verification_env_test::sample_profile;
using verification_env_test::sign_with;
using verification_env_test::test_seed;

TEST(VerificationBrokerProxy, ParseConnectAuthority) {
  struct Case {
    const char* uri;
    // No value means the text is refused outright.
    std::optional<ConnectTarget> target;
  } cases[] = {
      {"example.com:8443", ConnectTarget{"example.com", 8443}},
      {"Example.COM.:443", ConnectTarget{"example.com", 443}},
      {"example.com", ConnectTarget{"example.com", 443}},
      {"[::1]:443", ConnectTarget{"[::1]", 443}},  // brackets kept
      {"[::1]", ConnectTarget{"[::1]", 443}},
      {"host:", ConnectTarget{"host", 443}},  // an empty port is no port
      {"host:65535", ConnectTarget{"host", 65535}},
      {"host:65536", std::nullopt},
      {"host:+443", ConnectTarget{"host:+443", 443}},  // not a port: the whole text is the host
      {"[::1]:+8443", ConnectTarget{"::1", 8443}},
      {"[::1", std::nullopt},
      {"http://api.example.com:8443", ConnectTarget{"api.example.com", 8443}},
      {"https://API.example.com./x", ConnectTarget{"api.example.com", 443}},
      {" http://api.example.com:1 ", ConnectTarget{"api.example.com", 1}},
      {":443", std::nullopt},
      {"", std::nullopt},
      {"/path", ConnectTarget{"/path", 443}},
  };
  // The text is added to the message because all the rows fail on this one line.
  for (const auto& c : cases) EXPECT_EQ(parse_connect_authority(c.uri), c.target) << c.uri;
}

// A suffix pattern needs at least one label in front of its dot: a.example.org passes, while
// example.org, badexample.org and the bare ".example.org" do not. An exact pattern covers no
// subdomains. The production rule outranks a match: api.prod.corp.test ends in .corp.test and is
// still refused.
TEST(VerificationBrokerProxy, AllowsStrictSubdomainsAndNeverProduction) {
  AdmittedProfile profile;
  // These patterns skip admission, so they are written in the form admission would store: lower
  // case, with the leading dot kept on suffixes.
  profile.hosts = {{HostPattern::Kind::Exact, "api.example.com"},
                   {HostPattern::Kind::Suffix, ".example.org"},
                   {HostPattern::Kind::Suffix, ".corp.test"},
                   {HostPattern::Kind::Exact, "localhost"}};
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"api.example.com", true},   {"API.Example.COM.", true},   {" api.example.com ", true},
      {"x.api.example.com", false}, {"example.com", false},      {"a.example.org", true},
      {"b.a.example.org", true},   {"example.org", false},       {"badexample.org", false},
      {".example.org", false},     {"x.corp.test", true},        {"api.prod.corp.test", false},
      {"prod-eu.corp.test", false}, {"localhost", true},         {"", false},
      {"...", false},              {"[::1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(profile.allows(c.host), c.allowed) << c.host;
}

// The set stops growing at its limit and keeps what it has: h0 to h511 fill it, and the next new
// name is dropped instead of pushing out an older one.
TEST(VerificationBrokerProxy, DeniedHostsKeepAtMost512) {
  DeniedHostSet denied;
  for (int i = 0; i < 512; ++i) record_denied(denied, "h" + std::to_string(i) + ".example");
  // A repeated name takes no second place, so the size stays at 512 here whether or not the limit
  // is applied.
  record_denied(denied, "h0.example");
  record_denied(denied, "the-513th.example");
  auto set = denied.lock();
  // The outer value tells whether the lock was obtained; only then may the set behind it be read.
  ASSERT_TRUE(set);
  EXPECT_EQ((*set)->size(), 512u);
  EXPECT_FALSE((*set)->contains("the-513th.example"));
}

TEST(VerificationBrokerProxy, ProxyEnvironment) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::string url = "http://127.0.0.1:8080/";
  // Vectors are compared, so the order of the pairs is pinned as well as their content. Both
  // spellings of the names are set because programs differ in which one they read.
  EXPECT_EQ(verification_proxy_env(8080),
            (Pairs{{"TESSIVAR_VERIFICATION_PROXY", url},
                   {"HTTP_PROXY", url},
                   {"HTTPS_PROXY", url},
                   {"http_proxy", url},
                   {"https_proxy", url},
                   {"ALL_PROXY", url},
                   {"NO_PROXY", ""},
                   {"no_proxy", ""}}));
}

// --- Attestation -------------------------------------------------------------

TEST(VerificationBrokerAttestation, SecretFilesInTheWorktree) {
  // One matching file anywhere in the tree is enough for true. Names are matched without regard to
  // case and with outer spaces ignored, and example, sample and template endings are exempt.
  // Skipped folders are matched exactly: node_modules is passed over, but Node_Modules is
  // searched.
  struct Case {
    std::vector<std::string> files;  // relative paths, created empty
    bool readable;
  } cases[] = {
      {{"src/main.c", ".env.example", ".env.sample", ".env.template", ".env.production.example", ".envrc", "env"},
       false},
      {{".env"}, true},
      {{".ENV.Production"}, true},
      {{" .env"}, true},
      {{"deep/er/.env.local"}, true},
      {{"node_modules/pkg/.env", ".git/.env", "build/.env", "target/.env", "vendor/.env"}, false},
      {{"Node_Modules/.env"}, true},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh folder, so a file left by one row cannot decide the next.
    fs::path wt = make_temp_dir("wt");
    // Rows such as "deep/er/.env.local" rely on write_text to create the parent folders.
    for (const auto& f : c.files) write_text(wt / f, "x");
    EXPECT_EQ(secrets_readable_from_worktree(wt), c.readable) << c.files.front();
  }

  // Symbolic links are neither counted nor followed: the link has a secret file's name and a real
  // file behind it, yet the answer is false.
  fs::path linked = make_temp_dir("wt");
  write_text(linked.parent_path() / "outside.env", "SECRET=1");
  fs::create_symlink(linked.parent_path() / "outside.env", linked / ".env");
  // This link leads to the folder that contains the worktree, so a walk that followed it would
  // come back to its own start.
  fs::create_directory_symlink(linked.parent_path(), linked / "up");
  EXPECT_FALSE(secrets_readable_from_worktree(linked));

  // What cannot be scanned counts as readable. No path, a missing path and a path to a plain file
  // all give true, so a failed scan is not mistaken for a worktree without secrets.
  EXPECT_TRUE(secrets_readable_from_worktree(std::nullopt));
  EXPECT_TRUE(secrets_readable_from_worktree(linked / "missing"));
  write_text(linked / "file", "x");
  EXPECT_TRUE(secrets_readable_from_worktree(linked / "file"));
}

// A tree too big to scan in full is reported as readable, for the same reason as one that cannot
// be opened.
TEST(VerificationBrokerAttestation, ScanLimit) {
  fs::path wt = make_temp_dir("wt");
  fs::create_directories(wt / "a");
  fs::create_directories(wt / "node_modules");
  // 20,000 entries in all (the folder "a" counts, the skipped folder's
  // content does not), then one more.
  for (int i = 0; i < 19998; ++i) write_text(wt / "a" / std::to_string(i), "");
  // If these 50 were counted, the total would be 20,050 and the next check would fail.
  for (int i = 0; i < 50; ++i) write_text(wt / "node_modules" / std::to_string(i), "");
  // 19,998 files plus the two folders make exactly 20,000, which is still within the limit.
  EXPECT_FALSE(secrets_readable_from_worktree(wt));
  write_text(wt / "a" / "one-more", "");
  // The added name is no secret file's name, so this answer comes from the limit alone.
  EXPECT_TRUE(secrets_readable_from_worktree(wt));
}

// The snapshot keeps allowed hosts in profile order but lists denied hosts sorted and without
// repeats. "[::1]" comes first because '[' sorts before lower-case letters.
TEST(VerificationBrokerAttestation, Snapshot) {
  AdmittedProfile profile;
  profile.version = "v7";
  profile.hosts = {{HostPattern::Kind::Exact, "api.example.com"}, {HostPattern::Kind::Suffix, ".example.org"}};
  DeniedHostSet denied;
  record_denied(denied, "zeta.example");
  record_denied(denied, "[::1]");
  record_denied(denied, "evil.example");
  record_denied(denied, "evil.example");
  fs::path wt = make_temp_dir("wt");
  auto snapshot = attestation_for(profile, denied, wt);
  // The dumped text is compared, so the order of the keys is part of what is checked.
  EXPECT_EQ(to_json(snapshot).dump(),
            R"({"profileVersion":"v7","egressPolicyHeld":true,"secretsReadableFromWorktree":false,)"
            R"("executionScope":"local_verification_env_broker",)"
            R"("attestedAllowHosts":["api.example.com",".example.org"],)"
            R"("deniedHosts":["[::1]","evil.example","zeta.example"]})");
  // Only the worktree differs from the snapshot above. Without one the secrets count as readable,
  // and that alone is enough for the policy not to be held.
  EXPECT_FALSE(attestation_for(profile, denied, std::nullopt).egress_policy_held);
  // A production host in the profile (only a hand-made one can hold it).
  profile.hosts.push_back({HostPattern::Kind::Suffix, ".tessivar-pay.io"});
  // The worktree is the good one again, so the added host is what turns the answer.
  EXPECT_FALSE(attestation_for(profile, denied, wt).egress_policy_held);
}

// --- Lifecycle ---------------------------------------------------------------

bool port_accepts(uint16_t port) {
  // A negative descriptor means nobody is listening. The probe is closed without sending a byte,
  // so the broker must cope with a client that connects and leaves.
  int fd = testing_support::connect_loopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

VerificationEnvProfileInput signed_sample(std::vector<std::string> hosts = {"127.0.0.1"}) {
  auto p = sample_profile();
  p.egress.allow_hosts = std::move(hosts);
  sign_with(p, test_seed());
  return p;
}

// Start, stop and attestation each check the id themselves and give the same error, so a bad id is
// told apart from one that merely has no broker.
TEST(VerificationBrokerLifecycle, TaskIds) {
  VerificationEnvBrokerState state;
  const auto key = public_key(test_seed());
  // The rows include one character too many, a dot, a space and a letter outside ASCII.
  for (std::string id : {std::string(), std::string(129, 'a'), std::string("a.b"), std::string("a b"),
                         std::string("\xc3\xa9")}) {
    EXPECT_EQ(start_broker(state, key, id, signed_sample(), std::nullopt).error(), kInvalidTaskId);
    EXPECT_EQ(stop_verification_env_broker(state, id).error(), kInvalidTaskId);
    EXPECT_EQ(verification_env_broker_attestation(state, id).error(), kInvalidTaskId);
  }
  // 64 + 62 + 2 = 128 characters, the greatest length accepted, built from upper case, digits, '-'
  // and '_'.
  const std::string longest = std::string(64, 'A') + std::string(62, '9') + "-_";
  // A missing worktree does not stop a broker from starting; it shows up only in the attestation.
  auto started = start_broker(state, key, longest, signed_sample(), std::nullopt);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(state.proxy_port(longest), started->port);
  state.stop(longest);
}

// Follows one id through its states: unknown, running, a refused restart, a replaced broker,
// stopped, and stopped again.
TEST(VerificationBrokerLifecycle, RestartStopAndRefusedRestart) {
  VerificationEnvBrokerState state;
  const auto key = public_key(test_seed());
  EXPECT_FALSE(state.proxy_port("t1"));
  // An unknown but well-formed id is no error: the call succeeds and holds an empty value, hence
  // the two checks.
  auto none = verification_env_broker_attestation(state, "t1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto first = start_broker(state, key, "t1", signed_sample(), std::nullopt);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->proxy_url, "http://127.0.0.1:" + std::to_string(first->port) + "/");
  EXPECT_TRUE(port_accepts(first->port));

  // A profile refused by admission leaves the running broker as it is.
  auto prod = signed_sample({"127.0.0.1", "api.prod.example.com"});
  // The profile is properly signed, so the refusal comes from the host rule, on the label "prod"
  // in the second entry.
  EXPECT_EQ(start_broker(state, key, "t1", prod, std::nullopt).error(),
            "verification-env profile may not allow the production host api.prod.example.com");
  EXPECT_EQ(state.proxy_port("t1"), first->port);
  EXPECT_TRUE(port_accepts(first->port));

  auto second = start_broker(state, key, "t1", signed_sample(), std::nullopt);
  ASSERT_TRUE(second) << second.error();
  // The ports must differ for the checks below to mean anything: on a shared port, a probe could
  // not tell the old listener from the new one.
  EXPECT_NE(second->port, first->port);
  EXPECT_EQ(state.proxy_port("t1"), second->port);
  EXPECT_FALSE(port_accepts(first->port));
  EXPECT_TRUE(port_accepts(second->port));

  EXPECT_TRUE(stop_verification_env_broker(state, "t1"));
  // Stopping is repeatable: with nothing left to stop, the call still succeeds.
  EXPECT_TRUE(stop_verification_env_broker(state, "t1"));
  EXPECT_FALSE(state.proxy_port("t1"));
  EXPECT_FALSE(port_accepts(second->port));
}

// A CONNECT tunnel carries bulk bytes both ways unchanged, the bytes sent
// right behind the head first, and passes on the end of each side.
TEST(VerificationBrokerLifecycle, TunnelCarriesBulkBytesBothWaysAndEachEnd) {
  // Declared before the state, so it is destroyed after it and the upstream outlives the broker.
  tunnel_echo::Upstream upstream;
  VerificationEnvBrokerState state;
  auto started = start_broker(state, public_key(test_seed()), "bulk", signed_sample(), std::nullopt);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(tunnel_echo::bulk_round_trip(started->port, upstream, "HTTP/1.1 200 OK\r\n\r\n"), "");
  state.stop("bulk");
}

// Exactly `size` bytes from `fd`, or fewer when it ends or 30 s pass.
std::string read_exactly(int fd, size_t size) {
  std::string out;
  char buf[65536];
  // One deadline covers the whole read and not each piece, so a slow trickle cannot stretch it.
  // The steady clock is unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (out.size() < size && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms brings the loop back to the deadline check. A timeout and an
    // interrupted call are both simply tried again.
    if (::poll(&p, 1, 100) != 1) continue;
    // Never asks for more than is still missing, so bytes after the wanted ones stay in the socket
    // for the next call. The tunnel test needs that: it reads the reply head and later the block
    // from the same socket.
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - out.size()), 0);
    // An end or an error returns what has arrived so far; callers compare the result with the full
    // text, so a short read shows up as a mismatch.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Tunnels that carried bulk each way and then idle hold few pipes between
// them, however many stay open: the pipes count against the user's
// allowance, which every program of the user draws on.
TEST(VerificationBrokerLifecycle, IdleTunnelsHoldFewPipes) {
  constexpr size_t kTunnels = 300;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Raises the soft limit up to 8192 or the hard limit, whichever is less, and never lowers it.
  // With soft 1024 and hard 4096 the result is 4096.
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 8192));
  ::setrlimit(RLIMIT_NOFILE, &files);
  // Both ends of all connections live in this process. Four sockets a tunnel make 1,200
  // descriptors, and a pipe held for each direction would add another 1,200.
  if (files.rlim_cur < 4096) GTEST_SKIP() << "needs 4096 descriptors, has " << files.rlim_cur;

  uint16_t upstream_port = 0;
  // The call fills in upstream_port, which the CONNECT requests below name.
  int upstream = testing_support::listen_loopback(upstream_port, static_cast<int>(kTunnels));
  ASSERT_GE(upstream, 0);
  VerificationEnvBrokerState state;
  auto started = start_broker(state, public_key(test_seed()), "idle", signed_sample(), std::nullopt);
  ASSERT_TRUE(started) << started.error();
  // Counted after the broker has started, so pipes it holds with no tunnel open are not charged to
  // the tunnels.
  const size_t pipes_before = testing_support::pipe_descriptors();

  std::vector<int> ends;
  // A failed ASSERT returns from the test at once; the destructor still closes what was opened. It
  // holds a reference, so it also sees descriptors added after it was made.
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } close_all{ends};
  const std::string block = tunnel_echo::pattern(64 << 10);
  const std::string established = "HTTP/1.1 200 OK\r\n\r\n";
  for (size_t i = 0; i < kTunnels; ++i) {
    int client = testing_support::connect_loopback(started->port);
    ASSERT_GE(client, 0);
    ends.push_back(client);
    ASSERT_TRUE(
        testing_support::send_all(client, "CONNECT 127.0.0.1:" + std::to_string(upstream_port) + " HTTP/1.1\r\n\r\n"));
    // Reads just the 19 bytes of the reply, leaving anything behind them for the block comparison.
    ASSERT_EQ(read_exactly(client, established.size()), established) << "tunnel " << i;
    pollfd p{upstream, POLLIN, 0};
    // Waiting first turns an upstream connection that never comes into a failure after 30 s;
    // accept4 alone would block for good.
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "tunnel " << i;
    int far = ::accept4(upstream, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(far, 0);
    ends.push_back(far);
    ASSERT_TRUE(testing_support::send_all(client, block));
    // Compared inside ASSERT_TRUE so that a mismatch does not print 64 KiB of data.
    ASSERT_TRUE(read_exactly(far, block.size()) == block) << "tunnel " << i;
    ASSERT_TRUE(testing_support::send_all(far, block));
    ASSERT_TRUE(read_exactly(client, block.size()) == block) << "tunnel " << i;
  }
  // Each direction gives its pipe back once it has nothing more to move.
  size_t held = 0;
  // Pipes are given back on the broker's side some time after the last byte has arrived here, so
  // the count is polled for about 5 s at most.
  for (int tries = 0; tries < 100; ++tries) {
    const size_t now = testing_support::pipe_descriptors();
    // The counts are unsigned: without the test, a figure below the starting one would wrap round
    // to a huge number.
    held = now > pipes_before ? now - pipes_before : 0;
    if (held <= 64) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // 64 descriptors are 32 pipes for 300 tunnels. Even one pipe kept by each tunnel would make 600.
  EXPECT_LE(held, 64u) << "pipe descriptors held by " << kTunnels << " idle tunnels";
  ::close(upstream);
  // The broker is stopped while the client and upstream ends are still open; they close when the
  // test returns.
  state.stop("idle");
}

// Accepting while the process is out of descriptors pauses the loop instead
// of ending it: once descriptors are free again the broker serves as before.
TEST(VerificationBrokerLifecycle, SurvivesRunningOutOfDescriptors) {
#ifdef TESSIVAR_VPTR_CHECKED
  // The check tests memory through a pipe of its own, on whatever thread it
  // runs: with no descriptor left it reports every object it cannot read.
  GTEST_SKIP() << "UndefinedBehaviorSanitizer's vptr check needs descriptors, and this test takes them all";
#endif
  VerificationEnvBrokerState state;
  auto started = start_broker(state, public_key(test_seed()), "fds", signed_sample(), std::nullopt);
  ASSERT_TRUE(started) << started.error();

  // The first pipe lets the parent release the child, the second lets the child report back. Both
  // are made before the fork, so each side has them, and before the limit drops, since they need
  // descriptors too.
  int go[2], ready[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ready), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The fork comes before the limit is lowered, so the child keeps the old limit and can open its
  // connections.
  pid_t child = ::fork();
  if (child == 0) {
    // Connections from another process, which holds them open meanwhile.
    // They start only once no descriptor is left: a connection accepted
    // before would be served while none is, and the sanitizers' checks in
    // the serving code need descriptors of their own.
    char g;
    (void)::read(go[0], &g, 1);
    // These are never closed by hand; they stay open until the child exits.
    std::vector<int> held;
    for (int i = 0; i < 16; ++i)
      if (int fd = testing_support::connect_loopback(started->port); fd >= 0) held.push_back(fd);
    // Tells the parent that the connections have been tried. The sleep after it keeps them open
    // past the parent's 300 ms wait.
    char c = 1;
    (void)::write(ready[1], &c, 1);
    ::sleep(1);
    ::_exit(0);
  }
  // No descriptor left to accept with while the child connects.
  int probe = ::dup(0);
  rlimit low = saved;
  // dup returns the lowest free number, and the limit is one above the highest number allowed. If
  // 0 to 11 are in use, the probe is 12, and a limit of 12 leaves no free number below it.
  low.rlim_cur = static_cast<rlim_t>(probe);
  ::close(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The child is released only now that the limit is in force.
  char c = 1;
  (void)::write(go[1], &c, 1);
  (void)::read(ready[0], &c, 1);
  // Leaves the accept loop time to fail on the waiting connections before descriptors come back.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Restored before anything below needs a descriptor of its own.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {go[0], go[1], ready[0], ready[1]}) ::close(fd);

  EXPECT_EQ(state.proxy_port("fds"), started->port);
  bool answered = false;
  // The accept loop may still be in a pause, so the broker gets up to 100 tries, 100 ms apart.
  for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
    int fd = testing_support::connect_loopback(started->port);
    if (fd >= 0) {
      // A plain path is no proxy request, so the broker answers 400 by itself and no upstream is
      // needed to see that it serves again.
      const std::string req = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
      (void)::write(fd, req.data(), req.size());
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      // The sign of n is tested first: a failed read gives -1, which as a size would be enormous.
      answered = n > 0 && std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 400");
      ::close(fd);
    }
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(answered);
  state.stop("fds");
}

// The input is read from an object or from an array in the order task id, profile, worktree path.
TEST(VerificationBrokerLifecycle, InputReading) {
  auto p = signed_sample();
  // An explicit null for the worktree path reads the same as leaving it out.
  auto object = json::read_as<ConfigureVerificationEnvBrokerInput>(
      json::obj({{"taskId", "t"}, {"profile", to_json(p)}, {"worktreePath", nullptr}}));
  ASSERT_TRUE(object) << object.error();
  EXPECT_FALSE(object->worktree_path);
  auto positional = json::read_as<ConfigureVerificationEnvBrokerInput>(json::arr({"t", to_json(p), "/wt"}));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->worktree_path, "/wt");
  // The last position may be left out, just like the key.
  EXPECT_TRUE(json::read_as<ConfigureVerificationEnvBrokerInput>(json::arr({"t", to_json(p)})));
  EXPECT_EQ(json::read_as<ConfigureVerificationEnvBrokerInput>(json::obj({{"taskId", "t"}})).error(),
            "missing field `profile`");
  // A number is not turned into text for the task id.
  EXPECT_FALSE(json::read_as<ConfigureVerificationEnvBrokerInput>(json::obj({{"taskId", 5}, {"profile", to_json(p)}})));
}

// --- The loopback listener's pieces ----------------------------------------

TEST(LoopbackListener, SocketOwnerFromTheKernelTable) {
  // 127.0.0.1:40000 -> 127.0.0.1:8080 owned by uid 1000, and the reverse
  // socket owned by uid 0; an IPv6 table row for ::1.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
      "   1: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 2 1\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:9C41 00000000000000000000000001000000:1F90 01 00000000:00000000 "
      "00:00000000 00000000  65534        0 3 1\n";
  auto v4 = [](uint16_t port) {
    loopback::Endpoint e;
    e.address[10] = e.address[11] = 0xff;
    e.address[12] = 127;
    e.address[15] = 1;
    e.port = port;
    return e;
  };
  auto v6 = [](uint16_t port) {
    loopback::Endpoint e;
    e.address[15] = 1;
    e.port = port;
    return e;
  };
  // Both ends must match, and their order picks the socket: the local end comes first. Swapping
  // them below finds the other row and its owner.
  EXPECT_EQ(loopback::socket_row_in_table(tcp, v4(40000), v4(8080))->owner, 1000u);
  EXPECT_EQ(loopback::socket_row_in_table(tcp, v4(8080), v4(40000))->owner, 0u);
  // One port off finds nothing; there is no nearest match.
  EXPECT_FALSE(loopback::socket_row_in_table(tcp, v4(40001), v4(8080)));
  EXPECT_EQ(loopback::socket_row_in_table(tcp6, v6(40001), v6(8080))->owner, 65534u);
  // The inode: 0 once no process holds the socket.
  EXPECT_EQ(loopback::socket_row_in_table(tcp, v4(8080), v4(40000))->inode, 2u);
  // This text has no heading line and its row must still be found, so the first line may not be
  // skipped unread.
  const std::string orphan =
      "   0: 0100007F:9C40 0100007F:1F90 05 00000000:00000000 00:00000000 00000000  1000        0 0 1\n";
  EXPECT_EQ(loopback::socket_row_in_table(orphan, v4(40000), v4(8080))->inode, 0u);
}

TEST(LoopbackListener, OwnConnectionsAreRecognised) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // No port is set, so bind picks a free one and getsockname below writes it back into addr for
  // the client to use.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the connection from the listen queue, so one thread can connect first and
  // accept afterwards.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int accepted = ::accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(loopback::peer_is_own_user(accepted));

  // Both addresses are taken from the client's side, so the lookup is for the client's socket and
  // not for the accepted one.
  sockaddr_storage mine{}, theirs{};
  socklen_t a = sizeof mine, b = sizeof theirs;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &a);
  ::getpeername(client, reinterpret_cast<sockaddr*>(&theirs), &b);
  auto local = *loopback::endpoint_of(mine);
  auto remote = *loopback::endpoint_of(theirs);
  // This process opened the socket, so its effective user is the owner.
  EXPECT_EQ(loopback::socket_owner(local, remote), ::geteuid());
  // The same socket in the kernel's text table.
  auto table = testing_support::read_text("/proc/net/tcp");
  auto row = loopback::socket_row_in_table(table, local, remote);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->owner, ::geteuid());
  // No socket has this pair of ends, so the lookup must come back empty and not name the owner of
  // a similar one.
  remote.port = static_cast<uint16_t>(remote.port + 1);
  EXPECT_FALSE(loopback::socket_owner(local, remote));
  ::close(accepted);
  ::close(client);
  ::close(server);
}

// The descriptors of this process's socket-diagnostics sockets.
std::set<int> sock_diag_descriptors() {
  // Two steps: the netlink table gives the inodes of diagnostics sockets, and the links in
  // /proc/self/fd show which of those this process holds. The table also lists sockets of other
  // processes, so it is not enough alone.
  std::set<std::string> inodes;
  std::istringstream table(testing_support::read_text("/proc/self/net/netlink"));
  std::string line;
  // Drops the heading line.
  std::getline(table, line);
  while (std::getline(table, line)) {
    // sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    // The second column is the netlink protocol and the tenth the inode, written the way a
    // socket's descriptor link shows it.
    if (f.size() >= 10 && f[1] == "4") inodes.insert("socket:[" + f[9] + "]");
  }
  std::set<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can be closed between listing and reading its link; the error code makes that a
    // skipped entry instead of an exception.
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && inodes.count(target.string())) out.insert(std::stoi(entry.path().filename().string()));
  }
  return out;
}

// A thread keeps the socket it asks the kernel on. A kept socket with an
// answer to an earlier query waiting on it, or one that is no socket any
// more, still gives the right owner.
TEST(LoopbackListener, AKeptDiagnosticsSocketThatBreaksStillAnswers) {
  uint16_t port = 0;
  int server = testing_support::listen_loopback(port);
  int client = testing_support::connect_loopback(port);
  int accepted = ::accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  sockaddr_storage mine{}, theirs{};
  socklen_t a = sizeof mine, b = sizeof theirs;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &a);
  ::getpeername(client, reinterpret_cast<sockaddr*>(&theirs), &b);
  const auto local = *loopback::endpoint_of(mine);
  auto absent = *loopback::endpoint_of(theirs);
  const auto remote = absent;
  absent.port = static_cast<uint16_t>(absent.port + 1);

  // Runs on a new thread, which has no kept socket yet, so the first lookup has to open one and
  // the difference between the two listings is that socket.
  std::thread([&] {
    auto before = sock_diag_descriptors();
    EXPECT_EQ(loopback::socket_owner(local, remote), ::geteuid());
    std::vector<int> kept;
    for (int fd : sock_diag_descriptors())
      if (!before.count(fd)) kept.push_back(fd);
    // A failed ASSERT leaves only this lambda, so the join and the closing of the sockets still
    // happen.
    ASSERT_EQ(kept.size(), 1u);

    // An answer nobody read: the kernel knows no such socket.
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } stale{};
    // The length covers the header and the request, which go out together as one message.
    stale.header.nlmsg_len = sizeof stale;
    stale.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    stale.header.nlmsg_flags = NLM_F_REQUEST;
    // The answer will carry this number, by which it can be told from the answer to a later query.
    stale.header.nlmsg_seq = 0xdead;
    stale.request.sdiag_family = AF_INET;
    stale.request.sdiag_protocol = IPPROTO_TCP;
    stale.request.idiag_states = ~0u;
    stale.request.id.idiag_sport = htons(absent.port);
    stale.request.id.idiag_dport = htons(absent.port);
    stale.request.id.idiag_cookie[0] = stale.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // Sent on the thread's own kept socket and not read back, so the answer is already waiting
    // when the next lookup listens.
    ASSERT_GT(::sendto(kept[0], &stale, sizeof stale, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel), 0);
    EXPECT_EQ(loopback::socket_owner(local, remote), ::geteuid());
    // The other direction: a socket that does not exist must not inherit the owner found just
    // before.
    EXPECT_FALSE(loopback::socket_owner(local, absent));

    // The descriptor now names a file that is no socket.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // dup2 closes the kept socket and reuses its number in one step, so the number is still open
    // but socket calls on it fail.
    ASSERT_EQ(::dup2(null, kept[0]), kept[0]);
    ::close(null);
    EXPECT_EQ(loopback::socket_owner(local, remote), ::geteuid());
    // Answered by the kernel on a new socket, which is kept in turn.
    size_t opened = 0;
    for (int fd : sock_diag_descriptors()) opened += before.count(fd) ? 0 : 1;
    // Zero would mean the answer came without a kept socket, two that an extra one was left open.
    // The replaced descriptor no longer counts, as it names /dev/null.
    EXPECT_EQ(opened, 1u);
    EXPECT_FALSE(loopback::socket_owner(local, absent));
  }).join();
  for (int fd : {accepted, client, server}) ::close(fd);
}

// The step follows from what the error concerns: one connection is skipped, a shortage of
// descriptors in the process (EMFILE) or the whole system (ENFILE) is waited out, and a listening
// descriptor that is no longer valid ends the loop.
TEST(LoopbackListener, AcceptErrorPolicy) {
  EXPECT_EQ(loopback::after_accept_error(ECONNABORTED), loopback::AcceptStep::Skip);
  EXPECT_EQ(loopback::after_accept_error(EPERM), loopback::AcceptStep::Skip);
  EXPECT_EQ(loopback::after_accept_error(EMFILE), loopback::AcceptStep::Pause);
  EXPECT_EQ(loopback::after_accept_error(ENFILE), loopback::AcceptStep::Pause);
  EXPECT_EQ(loopback::after_accept_error(EBADF), loopback::AcceptStep::Stop);
}

}  // namespace
}  // namespace verification_env_broker_test

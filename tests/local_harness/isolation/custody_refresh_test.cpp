// Renewing a custody lease against a loopback endpoint.
#include "local_harness/isolation/custody_refresh.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/text.hpp"
#include "core/time.hpp"
#include "isolation_fixture.hpp"
#include "local_harness/isolation/custody.hpp"
#include "local_harness/isolation/execution_binding.hpp"
#include "support/http_test_server.hpp"
#include "support/test_support.hpp"

namespace {

using namespace local_harness;
using isolation_tests::binding;
using isolation_tests::kDigest;
using isolation_tests::task_with;
using testing_support::make_temp_dir;
using testing_support::read_text;

// Exercises the renewal of a custody lease in layers: first the URL rules and the token checks as
// plain calls, then the whole refresh over HTTP, then the final commit by itself. In the HTTP
// tests the fixture stores a bound task in a LocalHarnessState, pins the clock and lets Endpoint
// decide what the loopback server answers and when. A refresh checks the task and the URL before
// it sends the token, reads the token's payload once the server has accepted it, and checks the
// task again before the lease file changes. Tests steer it through the shared task handle and
// judge it by the error text, the recorded requests and the lease file.
constexpr uint64_t kNowMs = 1'700'000'000'123;
// The 123 milliseconds past the full second make rounding visible: the division drops them,
// leaving 1700000000.
constexpr uint64_t kNowS = kNowMs / 1000;

// Wraps the payload in a JSON object and encodes that as base64url, the form the token check
// accepts. Nothing is signed here; in these tests the server's answer stands for the token's
// validity.
std::string token_for(const std::string& payload) {
  return text::base64url_encode(json::obj({{"payload", payload}, {"kid", 1}}).dump());
}
// Builds the nine fields, separated by colons, that a v3 payload must have. The fourth is the
// expiry in milliseconds; the last four are attempt, plan, digest and fence, which must agree with
// binding(). The defaults match it, so a test changes just the field it is about.
std::string payload(uint64_t expiry_ms, uint64_t fence = 5, const std::string& digest = kDigest) {
  return "v3:org:session:" + std::to_string(expiry_ms) + ":x:attempt-1:plan-1:" + digest + ":" + std::to_string(fence);
}

// Host and scheme are judged before the path, so a URL wrong in its path alone gets the shape
// error. Plain http and ws pass for loopback hosts but not for the public host, the bare domain is
// refused although its subdomains pass, and even an empty "?" or "#" at the end is refused. The
// path is matched with case, while the host is not.
TEST(CustodyContextUrl, HostSchemeAndPathRules) {
  const std::string ok = "https://app.tessivar.io/api/agent-sessions/s1/context";
  const std::string untrusted = "local custody authority must come from the trusted Tessivar context endpoint";
  const std::string shape = "local custody authority must use /api/agent-sessions/<id>/context";
  const std::pair<std::string, std::string> cases[] = {
      {ok, "ok"},
      {"https://A.B.Tessivar.IO/api/agent-sessions/s1/context", "ok"},
      {"http://localhost:9999/api/agent-sessions/s1/context", "ok"},
      {"ws://127.0.0.1/api/agent-sessions/s1/context", "ok"},
      {"https://user:pw@app.tessivar.io:8443/api/agent-sessions/s1/context", "ok"},
      {"http://app.tessivar.io/api/agent-sessions/s1/context", untrusted},
      {"https://tessivar.io/api/agent-sessions/s1/context", untrusted},
      {"https://eviltessivar.io/api/agent-sessions/s1/context", untrusted},
      {"https://app.tessivar.io.evil.com/api/agent-sessions/s1/context", untrusted},
      {"https://127.0.0.2/api/agent-sessions/s1/context", untrusted},
      {ok + "?", untrusted},
      {ok + "#", untrusted},
      {ok + "?a=1", untrusted},
      {"file:///api/agent-sessions/s1/context", untrusted},
      {ok + "/", shape},
      {"https://app.tessivar.io/api/agent-sessions//context", shape},
      {"https://app.tessivar.io/api/agent-sessions/%20/context", "ok"},
      {"https://app.tessivar.io/api/agent-sessions/s1", shape},
      {"https://app.tessivar.io/", shape},
      {"https://app.tessivar.io/API/agent-sessions/s1/context", shape},
      {"not a url", "local custody authority requires a valid Tessivar context URL"},
  };
  for (const auto& [text, expected] : cases) {
    // Success is folded into the text "ok", so one table can hold accepted URLs and exact error
    // messages side by side.
    auto r = local_custody_context_url(text);
    EXPECT_EQ(r ? std::string("ok") : r.error(), expected) << text;
  }
}

// The rows also fix the order of the checks: the payload with fence "five" expired long ago, yet
// the fence error is the one reported. An expiry equal to now counts as expired. One millisecond
// later, 1700000000124, is accepted and returned as 1700000000, the current second.
TEST(CustodyToken, PayloadChecks) {
  const uint64_t later = kNowMs + 600'000;
  // Returns the expiry in seconds or the error as text. For example, later is 1700000600123 and
  // comes back as "1700000600".
  auto expiry = [&](const std::string& token) {
    auto r = server_validated_token_expiry(token, binding(), kNowMs);
    return r ? std::to_string(*r) : r.error();
  };
  const std::string malformed = "server-validated local custody token is malformed";
  const std::string v3 = "server-validated local custody token requires execution protocol v3";
  const std::string mismatch = "server-validated local custody token does not match this worktree binding";
  const std::string good = token_for(payload(later));
  std::string padded = text::base64_encode(json::obj({{"payload", payload(later)}}).dump());
  // Without a "=" in this sample the padded row would not test padding, so the test stops here if
  // the JSON length ever changes to a multiple of three.
  ASSERT_NE(padded.find('='), std::string::npos);
  // Surrounding whitespace is trimmed, but padding and the "+" and "/" of the standard alphabet
  // are malformed. The v3 error covers eight fields, ten fields and another version prefix alike.
  const std::pair<std::string, std::string> cases[] = {
      {good, std::to_string(later / 1000)},
      {" \n" + good + "\t", std::to_string(later / 1000)},
      {padded, malformed},
      {text::base64url_encode("\xfb\xff") + "+/", malformed},
      {text::base64url_encode("not json"), malformed},
      {text::base64url_encode(R"({"nopayload":"x"})"), "server-validated local custody token has no payload"},
      {text::base64url_encode(R"({"payload":5})"), "server-validated local custody token has no payload"},
      {text::base64url_encode(R"(["payload"])"), "server-validated local custody token has no payload"},
      {token_for("v3:a:b:1:c:attempt-1:plan-1:" + kDigest), v3},
      {token_for(payload(later) + ":extra"), v3},
      {token_for("v2" + payload(later).substr(2)), v3},
      {token_for("v3:org:session:soon:x:attempt-1:plan-1:" + kDigest + ":5"),
       "server-validated local custody token expiry is invalid"},
      {token_for("v3:org:session:-1:x:attempt-1:plan-1:" + kDigest + ":5"),
       "server-validated local custody token expiry is invalid"},
      {token_for("v3:org:session:1:x:attempt-1:plan-1:" + kDigest + ":five"),
       "server-validated local custody token fence is invalid"},
      {token_for(payload(later, 6)), mismatch},
      {token_for("v3:org:session:" + std::to_string(later) + ":x:attempt-2:plan-1:" + kDigest + ":5"), mismatch},
      {token_for(payload(kNowMs)), "server-validated local custody token is expired"},
      {token_for(payload(kNowMs + 1)), std::to_string(kNowS)},
  };
  for (const auto& [token, expected] : cases) EXPECT_EQ(expiry(token), expected) << token;
}

// The endpoint's answers, which the test can hold back while it acts on the
// task, or hold until the end to play a silent server.
class Endpoint {
 public:
  // Runs on the server's side for each request. The arrival is counted and announced before the
  // wait, so a test can learn that a request is in flight while its answer is still held. The
  // response is read after the wait, so a reply set during a hold still applies.
  testing_support::ScriptedResponse answer(const testing_support::RecordedRequest&) {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    return response_;
  }
  void reply(testing_support::ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    response_ = std::move(response);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  // Wakes every waiter because held answers and wait_for_requests share one condition variable
  // with different conditions.
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // The count runs from the start of the test and is not reset by hold or release, so n must
  // include earlier requests. Gives false after 30 seconds instead of hanging.
  bool wait_for_requests(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Sent until a test calls reply. Tests that expect a renewal without calling it rely on this
  // default being an accepted status.
  testing_support::ScriptedResponse response_{};
  bool held_ = false;
  int arrived_ = 0;
};

// A task whose lease is refreshed against a loopback endpoint, at a fixed
// time.
class Refresh : public testing::Test {
 protected:
  // The clock is installed first, so the lease times computed later are exact. The handle is
  // fetched back from the state, so a flag or stop word changed through it is seen by the refresh.
  void SetUp() override {
    timeutil::set_clock(&clock);
    base = make_temp_dir("refresh");
    ASSERT_TRUE(state.insert_task(task_with(binding(), base / "wts" / "t1", "t1")));
    task = *state.get_task("t1");
  }
  // Frees a request that a test left held, which would otherwise stay blocked in answer, and
  // uninstalls the clock before that member is destroyed.
  void TearDown() override {
    endpoint.release();
    timeutil::set_clock(nullptr);
  }

  std::string url() const { return server.origin() + "/api/agent-sessions/s1/context"; }
  // Goes through the variant that takes settings, so that a test can shorten the time limit; the
  // other arguments stay those of task t1.
  Status refresh(const std::string& token, LocalExecutionBindingV1 b = binding(),
                 std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return refresh_local_custody_lease_with(state, "t1", url(), CustodyToken{crypto::SecretBytes(token)}, b,
                                            CustodyRefreshSettings{limit});
  }
  // The lease lies beside the worktree, in a guards directory under the shared parent, not inside
  // the worktree.
  fs::path lease() const { return base / "wts" / ".tessivar-guards" / "t1" / "lease.json"; }
  uint64_t lease_expiry() const {
    auto v = json::parse(read_text(lease()));
    return v->find("expires_at_unix")->as_u64();
  }

  timeutil::ManualClock clock{timeutil::SystemTime(std::chrono::milliseconds(kNowMs))};
  // Declared before the server, whose handler uses it, so it is destroyed after the server.
  Endpoint endpoint;
  testing_support::HttpTestServer server{[this](const auto& req) { return endpoint.answer(req); }};
  LocalHarnessState state;
  TaskHandle task;
  fs::path base;
};

// The expiry is the earlier of now plus 30 seconds and the token's own. A token good for 600
// seconds gives 1700000030; one good for 10 seconds gives 1700000010.
TEST_F(Refresh, LeaseLastsThirtySecondsAtMostAndNeverPastTheToken) {
  const std::string token = token_for(payload(kNowMs + 600'000));
  auto r = refresh(token);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(lease_expiry(), kNowS + 30);
  EXPECT_TRUE(task->custody_lease_live.load());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/agent-sessions/s1/context");
  EXPECT_EQ(req.header("authorization"), "Bearer " + token);

  // The whitespace around the token must not reach the header, which carries the bare token.
  ASSERT_TRUE(refresh("  " + token_for(payload(kNowMs + 10'000)) + "\n"));
  EXPECT_EQ(lease_expiry(), (kNowMs + 10'000) / 1000);
  EXPECT_EQ(server.requests()[1].header("authorization"), "Bearer " + token_for(payload(kNowMs + 10'000)));

  // The binding is compared in its normalised form.
  LocalExecutionBindingV1 upper = binding();
  // The cast to unsigned char is needed because std::toupper is undefined for negative values.
  for (char& c : upper.output_contract_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.attempt_id = " attempt-1 ";
  EXPECT_TRUE(refresh(token, upper));
}

// The Location points back to the same server, so a followed redirect would show up as a second
// recorded request.
TEST_F(Refresh, RedirectsAreRejectedAndNeverFollowed) {
  endpoint.reply({.status = 302, .reason = "Found", .headers = {{"Location", server.origin() + "/elsewhere"}}});
  const std::string token = token_for(payload(kNowMs + 600'000));
  auto r = refresh(token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Tessivar rejected local custody authority (HTTP 302); update/restart Desktop and retry the Mission");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(lease()));

  endpoint.reply({.status = 401, .reason = "Unauthorized"});
  EXPECT_EQ(refresh(token).error(),
            "Tessivar rejected local custody authority (HTTP 401); update/restart Desktop and retry the Mission");
  // An accepted token that this worktree cannot take.
  endpoint.reply({.status = 204, .reason = "No Content"});
  // The 204 counts as acceptance, so the refresh goes on to the payload and fails there on the
  // foreign digest, still without writing a lease.
  r = refresh(token_for(payload(kNowMs + 600'000, 5, std::string(64, 'f'))));
  EXPECT_EQ(r.error(), "server-validated local custody token does not match this worktree binding");
  EXPECT_FALSE(fs::exists(lease()));
}

// Each refusal must come before the token leaves the process, which the empty request list
// confirms. The task is bound with fence 5: fence 0 makes the given binding invalid in itself,
// while 6 is valid but belongs to another lease.
TEST_F(Refresh, RefusalsBeforeAnyRequest) {
  const std::string token = token_for(payload(kNowMs + 600'000));
  EXPECT_EQ(
      refresh_local_custody_lease(state, "nope", url(), CustodyToken{crypto::SecretBytes(token)}, binding()).error(),
      "task nope not found");
  EXPECT_EQ(refresh(token, binding(0)).error(), kInvalidExecutionBinding);
  EXPECT_EQ(refresh(token, binding(6)).error(),
            "local custody authority does not match this worktree; restart the Mission");
  EXPECT_EQ(refresh_local_custody_lease(state, "t1", "https://example.com/api/agent-sessions/s1/context",
                                        CustodyToken{crypto::SecretBytes(token)}, binding())
                .error(),
            "local custody authority must come from the trusted Tessivar context endpoint");

  advance_stop_word(task->stop_word);
  EXPECT_EQ(refresh(token).error(),
            "local custody authority was revoked: the task is stopped; the lease is not renewed");
  // The stop word is still advanced here, so this also shows that the stranded message takes
  // precedence over the stopped one.
  task->provider_stranded.store(true);
  EXPECT_EQ(refresh(token).error(),
            "local custody revocation pending: the task's lease file is not confirmed revoked and its provider process "
            "group is not confirmed gone; retry, do not settle");
  EXPECT_TRUE(server.requests().empty());

  auto unbound = task_with(std::nullopt, base / "wts" / "t2", "t2");
  ASSERT_TRUE(state.insert_task(std::move(unbound)));
  EXPECT_EQ(
      refresh_local_custody_lease(state, "t2", url(), CustodyToken{crypto::SecretBytes(token)}, binding()).error(),
      "local worktree has no sealed execution binding; restart with the current Desktop");
}

// Covers the check after the answer. The stop has to fall between the first check and the commit,
// hence the fixed order: hold, start the refresh, wait for its request, stop the task, release.
TEST_F(Refresh, StopDuringTheRequestLeavesTheLeaseUntouched) {
  const std::string token = token_for(payload(kNowMs + 600'000));
  ASSERT_TRUE(refresh(token));
  const std::string before = read_text(lease());
  for (bool stranded : {false, true}) {
    endpoint.hold();
    Status result;
    std::thread worker([&] { result = refresh(token); });
    // The renewal above was request 1, so the first round waits for 2 and the stranded round for
    // 3.
    ASSERT_TRUE(endpoint.wait_for_requests(stranded ? 3 : 2));
    if (stranded) {
      // A lost provider whose revoked lease was not written yet.
      task->provider_stranded.store(true);
      task->custody_lease_live.store(true);
    }
    advance_stop_word(task->stop_word);
    endpoint.release();
    // The worker writes result, so it may be read only after the join.
    worker.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), stranded ? "local custody revocation pending: the task's lease file is not confirmed "
                                         "revoked and its provider process group is not confirmed gone; retry, do "
                                         "not settle"
                                       : "local custody authority was revoked: the task is stopped; the lease is "
                                         "not renewed");
    EXPECT_EQ(read_text(lease()), before);
    // Without this reset the next round would be refused before its request, and the wait for
    // request 3 would fail.
    task->stop_word.store(0);
  }
}

// The endpoint is held until TearDown, so the one-second limit has to end the call. Only the start
// of the message is compared, and the whole of it is searched for the token.
TEST_F(Refresh, SilentServerIsBoundedAndTheTokenNeverShows) {
  endpoint.hold();
  const std::string token = token_for(payload(kNowMs + 600'000));
  auto r = refresh(token, binding(), std::chrono::seconds(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("verify current local custody authority: ")) << r.error();
  EXPECT_EQ(r.error().find(token), std::string::npos);
  EXPECT_FALSE(fs::exists(lease()));
}

// Calls the last step of a refresh directly, without a server, to show that it checks the binding
// and the stop word itself and does not rely on the earlier checks.
TEST(CustodyCommit, RefusesAStoppedOrForeignTask) {
  const fs::path base = make_temp_dir("commit");
  auto task = task_with(binding(), base / "wts" / "t1");
  EXPECT_EQ(commit_refreshed_custody_lease(*task, binding(6), 10).error(),
            "local custody authority does not match this worktree; restart the Mission");
  ASSERT_TRUE(commit_refreshed_custody_lease(*task, binding(), 10));
  EXPECT_TRUE(task->custody_lease_live.load());
  advance_stop_word(task->stop_word);
  // Compared with custody_refusal, so the commit must give the same reason for the stopped task as
  // that function does.
  EXPECT_EQ(commit_refreshed_custody_lease(*task, binding(), 10).error(), custody_refusal(*task));
  // Comes last because the binding cannot be read afterwards. The task is still stopped, so the
  // lock error is shown to come before the refusal.
  isolation_tests::poison(task->execution_binding);
  EXPECT_EQ(commit_refreshed_custody_lease(*task, binding(), 10).error(), core::kPoisonedLock);
}

}  // namespace

// Candidate verification end to end through the headless program: the test
// HOME's git configuration sends https://github.com/ to a loopback smart-HTTP
// git server (Basic x-access-token:<token>), and the compare request reaches
// a loopback HTTPS server with a test certificate for the API host through a
// CONNECT forwarder given as https_proxy.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include "core/text.hpp"
#include "local_harness/worktrees/git_fixture.hpp"
#include "support/connect_forwarder.hpp"
#include "support/git_http_server.hpp"
#include "support/headless_session.hpp"
#include "support/http_test_server.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::error_of;
using testing_support::ok_of;
using worktree_tests::must_sh;
using worktree_tests::quoted;

const std::string kToken = "ghs_LeasedT0kenForTheCandidateCheck42";

struct CompareApi {
  std::mutex mutex;
  int status = 200;
  std::string body;
  void set(int s, std::string b) {
    std::lock_guard lock(mutex);
    status = s;
    body = std::move(b);
  }
};

// Repository o/n: main holds the base commit, tessivar/lane one commit more.
struct Remote {
  fs::path served = testing_support::make_temp_dir("served");
  fs::path work = testing_support::make_temp_dir("work") / "w";
  fs::path wrap = testing_support::make_temp_dir("wrapbin");
  fs::path git_log = wrap / "git-args.log";
  std::string base, head;
  std::unique_ptr<testing_support::GitHttpServer> git;
  std::shared_ptr<CompareApi> api_state = std::make_shared<CompareApi>();
  testing_support::HttpTestServer api{[state = api_state](const testing_support::RecordedRequest&) {
                                        std::lock_guard lock(state->mutex);
                                        testing_support::ScriptedResponse r;
                                        r.status = state->status;
                                        r.reason = state->status == 200 ? "OK" : "Not Found";
                                        r.body = state->body;
                                        return r;
                                      },
                                      testing_support::HttpTestServer::Tls::On};
  testing_support::ConnectForwarder proxy{api.port()};

  Remote() {
    const fs::path bare = served / "o" / "n.git";
    fs::create_directories(served / "o");
    must_sh("git init -q --bare -b main " + quoted(bare));
    worktree_tests::make_repo(work, bare.string());
    base = rev_parse();
    must_sh("cd " + quoted(work) + " && git checkout -q -b tessivar/lane && echo two > two.txt && git add two.txt" +
            " && git commit -q -m two && git push -q origin main tessivar/lane");
    head = rev_parse();
    git = std::make_unique<testing_support::GitHttpServer>(served, "x-access-token", kToken);
    testing_support::write_text(testing_support::test_home() / ".gitconfig",
                                "[url \"" + git->base_url() + "\"]\n\tinsteadOf = https://github.com/\n");
    // The program's git, logging its arguments.
    worktree_tests::write_script(wrap / "git",
                                 "printf '%s\\n' \"$@\" -- >> " + quoted(git_log) + "\nexec /usr/bin/git \"$@\"\n");
  }
  std::string rev_parse() const {
    return std::string(text::trim(must_sh("cd " + quoted(work) + " && git rev-parse HEAD")));
  }
  std::vector<std::string> program_env() const {
    return {"PATH=" + wrap.string() + ":" + std::getenv("PATH"), "https_proxy=" + proxy.url(),
            "SSL_CERT_FILE=" + testing_support::test_certificates().ca_cert.string()};
  }
  size_t git_runs() const {
    std::error_code ec;
    if (!fs::exists(git_log, ec)) return 0;
    size_t n = 0;
    const std::string log = testing_support::read_text(git_log);
    for (auto line : text::split(log, '\n'))
      if (line == "ls-remote") ++n;
    return n;
  }
  json::Value input(const std::string& branch, const std::string& head_sha) const {
    return json::obj({{"repositoryFullName", "o/n"},
                      {"cloneUrl", "https://github.com/o/n.git"},
                      {"username", "x-access-token"},
                      {"token", kToken},
                      {"branch", branch},
                      {"headSha", head_sha},
                      {"baseSha", base}});
  }
  std::string compare(const std::string& files, const std::string& behind = R"("behind_by":0,)") const {
    return R"({"status":"ahead","ahead_by":1,)" + behind + R"("merge_base_commit":{"sha":")" + text::ascii_lower(base) +
           R"("},"files":)" + files + "}";
  }
};

std::string many_files(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::string(R"({"filename":"f)") + std::to_string(i) + R"("})";
  return out + "]";
}

TEST(CandidateVerification, VerdictsComeFromTheRemoteRefThenTheCompare) {
  Remote remote;
  testing_support::HeadlessSession session(remote.program_env());
  auto verify = [&](json::Value input) {
    return session.call("devin_cloud_verify_candidate", json::obj({{"input", std::move(input)}}));
  };

  remote.api_state->set(200, remote.compare(
                                 R"([{"filename":"src/b.c"},{"filename":"src/new.c","previous_filename":"src/old.c"},)"
                                 R"({"filename":"Makefile"},{"filename":"src/b.c"}])"));
  auto accepted = verify(remote.input("tessivar/lane", remote.head));
  EXPECT_EQ(ok_of(accepted).dump(), R"({"ok":true,"headSha":")" + remote.head +
                                        R"(","changedPaths":["Makefile","src/b.c","src/new.c","src/old.c"],"aheadBy":1})");
  auto requests = remote.api.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/repos/o/n/compare/" + remote.base + "..." + remote.head + "?per_page=100");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(requests[0].header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[0].header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(requests[0].header("User-Agent"), "Tessivar-Desktop");
  EXPECT_EQ(remote.proxy.targets(), std::vector<std::string>{"api.github.com:443"});
  ASSERT_FALSE(remote.git->requests().empty());
  EXPECT_EQ(remote.git->requests().back().status, 200);  // the helper's credential was accepted
  EXPECT_EQ(remote.git_runs(), 1u);

  // The same input as an array of its seven values.
  auto as_array = verify(json::arr({"o/n", "https://github.com/o/n.git", "x-access-token", kToken, "tessivar/lane",
                                    remote.head, remote.base}));
  EXPECT_EQ(ok_of(as_array).find("ok")->dump(), "true");

  // A moved or missing branch is answered without a compare request.
  const size_t compares = remote.api.requests().size();
  EXPECT_EQ(ok_of(verify(remote.input("tessivar/lane", remote.base))).dump(),
            R"({"ok":false,"reason":"remote_branch_moved","remoteSha":")" + remote.head +
                R"(","message":"the remote branch does not point at the SHA Devin reported"})");
  EXPECT_EQ(ok_of(verify(remote.input("tessivar/gone", remote.head))).dump(),
            R"({"ok":false,"reason":"remote_branch_missing","message":"tessivar/gone does not exist on the remote"})");
  EXPECT_EQ(remote.api.requests().size(), compares);

  // The compare's judgement.
  remote.api_state->set(200, remote.compare(many_files(299)));
  auto judged = ok_of(verify(remote.input("tessivar/lane", remote.head)));
  EXPECT_EQ(judged.find("changedPaths")->size(), 299u);
  remote.api_state->set(200, remote.compare(many_files(300)));
  EXPECT_EQ(ok_of(verify(remote.input("tessivar/lane", remote.head))).dump(),
            R"({"ok":false,"reason":"compare_rejected","message":"candidate changes 300 or more files; GitHub )"
            R"(truncates the list, so Tessivar cannot prove its write scope"})");
  remote.api_state->set(200, remote.compare(R"([{"filename":"a"}])", ""));
  EXPECT_EQ(*ok_of(verify(remote.input("tessivar/lane", remote.head))).find("message"),
            json::Value("candidate is not strictly ahead of the sealed base (status ahead, ahead 1, behind "
                        "18446744073709551615)"));

  // Failures of the request reject the call.
  remote.api_state->set(404, R"({"message":"Not Found"})");
  EXPECT_EQ(error_of(verify(remote.input("tessivar/lane", remote.head))), "GitHub compare returned HTTP 404");
  remote.api_state->set(200, "<html>");
  EXPECT_TRUE(error_of(verify(remote.input("tessivar/lane", remote.head))).starts_with("GitHub compare response was not JSON: "));
  auto other = remote.input("tessivar/lane", remote.head);
  other.set("repositoryFullName", "o/x");
  other.set("cloneUrl", "https://github.com/o/x.git");
  auto failed = error_of(verify(other));
  EXPECT_TRUE(failed.starts_with("git ls-remote failed: ")) << failed;
  EXPECT_EQ(failed.find(kToken), std::string::npos);
  session.finish();
  EXPECT_EQ(session.stderr_text().find(kToken), std::string::npos);
}

TEST(CandidateVerification, RefusedInputStartsNothing) {
  Remote remote;
  testing_support::HeadlessSession session(remote.program_env());
  struct Row {
    const char* key;
    std::string value;
    const char* error;
  };
  const Row rows[] = {
      {"repositoryFullName", "o/n/x", "repository must be an exact GitHub owner/name identity"},
      {"cloneUrl", "not a url", "repository clone URL is invalid"},
      {"cloneUrl", "https://github.com/o/n.git?x", "repository clone URL does not match the lease repository"},
      {"token", "short", "repository credential is invalid"},
      {"branch", "main", "lane branch is not a Tessivar-authorized branch"},
      {"headSha", std::string(40, 'A'), "candidate and base must be full lowercase SHAs"},
  };
  for (const auto& row : rows) {
    auto input = remote.input("tessivar/lane", remote.head);
    input.set(row.key, row.value);
    EXPECT_EQ(error_of(session.call("devin_cloud_verify_candidate", json::obj({{"input", input}}))), row.error);
  }
  EXPECT_EQ(remote.git_runs(), 0u);
  EXPECT_TRUE(remote.git->requests().empty());
  EXPECT_TRUE(remote.api.requests().empty());
}

// Every file below the folder whose bytes hold the text.
std::vector<fs::path> files_holding(const fs::path& root, const std::string& needle) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    try {
      if (testing_support::read_text(it->path()).find(needle) != std::string::npos) found.push_back(it->path());
    } catch (...) {
    }
  }
  return found;
}

TEST(CandidateVerification, TheTokenIsInNoArgumentAnswerErrorLineOrFile) {
  if (testing_support::sh("strace -V >/dev/null 2>&1").code != 0) GTEST_SKIP() << "strace is not installed";
  Remote remote;
  remote.api_state->set(200, remote.compare(R"([{"filename":"two.txt"}])"));
  // The request (which carries the token) and the trace live outside HOME.
  char pattern[] = "/tmp/tessivar-cloud-trace-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  json::Value request = json::obj({{"id", 1},
                                   {"cmd", "devin_cloud_verify_candidate"},
                                   {"args", json::obj({{"input", remote.input("tessivar/lane", remote.head)}})}});
  testing_support::write_text(dir / "in.jsonl", request.dump() + "\n");
  std::string env = "env -i";
  for (const char* key : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
    env += std::string(" ") + key + "=" + quoted(std::getenv(key));
  for (const auto& kv : remote.program_env()) env += " " + quoted(fs::path(kv));
  auto run = testing_support::sh("strace -f -e trace=execve -s 65536 -o " + quoted(dir / "trace") + " " + env + " " +
                                 quoted(fs::path(TESSIVAR_BINARY_DIR) / "tessivar-desktop") + " --headless < " +
                                 quoted(dir / "in.jsonl") + " > " + quoted(dir / "out") + " 2> " + quoted(dir / "err"));
  const std::string trace = testing_support::read_text(dir / "trace");
  const std::string out = testing_support::read_text(dir / "out");
  const std::string err = testing_support::read_text(dir / "err");
  fs::remove_all(dir);
  if (run.code != 0 && trace.find("execve(") == std::string::npos)
    GTEST_SKIP() << "strace cannot trace here: " << err.substr(0, 300);
  ASSERT_NE(out.find(R"("ok":{"ok":true)"), std::string::npos) << out << err;
  EXPECT_NE(trace.find("\"ls-remote\""), std::string::npos) << "git was not traced";
  EXPECT_EQ(trace.find(kToken), std::string::npos);
  EXPECT_EQ(out.find(kToken), std::string::npos);
  EXPECT_EQ(err.find(kToken), std::string::npos);
  EXPECT_EQ(files_holding(testing_support::test_home(), kToken), std::vector<fs::path>{});
}

}  // namespace

// prepare_worktree through the headless bridge with the real git: an
// attached checkout of https://github.com/o/r (an insteadOf rule of the test
// HOME points it at a local bare remote), and a checkpoint sealed by node and
// served over HTTPS.
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "support/checkpoint_fixture.hpp"
#include "support/headless_session.hpp"
#include "support/http_test_server.hpp"
#include "support/program.hpp"
#include "support/test_support.hpp"

namespace prepare_worktree_command_test {
namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::run_headless;
using testing_support::write_text;

const std::string kDigest(64, 'd');

// Quotes a path for the shell. The path must not contain a single quote itself, which would end
// the quoting early.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }
// Runs a shell line and answers its trimmed output. Stderr is merged in so that a failure shows
// the tool's message, which means a warning on success would become part of the answer too. In a
// chain joined by && the redirection covers only the last command.
std::string run(const std::string& line) {
  auto r = testing_support::sh(line + " 2>&1");
  EXPECT_EQ(r.code, 0) << line << "\n" << r.out;
  return std::string(text::trim(r.out));
}

json::Value call(int id, json::Value input) {
  return json::obj({{"id", id}, {"cmd", "prepare_worktree"}, {"args", json::obj({{"input", std::move(input)}})}});
}

// A request without a checkpoint; the restore test adds one to it. The binding is positional, with
// the fence as its fifth and last element.
json::Value input(const std::string& task_id, uint64_t fence = 5) {
  return json::obj({{"repo_full_name", "o/r"},
                    {"task_id", task_id},
                    {"execution_binding", json::arr({1, "attempt-1", "plan-1", kDigest, fence})},
                    {"execution_mode", "artifact"}});
}

class PrepareWorktreeCommand : public testing::Test {
 protected:
  void SetUp() override {
    run("git init -q --bare -b main " + q(remote));
    // Git applies this rewrite when it connects, so the clone keeps the https address in its
    // configuration while pushes and fetches go to the local folder.
    write_text(testing_support::test_home() / ".gitconfig",
               "[url \"" + remote.string() + "\"]\n\tinsteadOf = https://github.com/o/r\n");
    run("git init -q -b main " + q(repo) + " && cd " + q(repo) +
        " && git config user.email t@example.invalid && git config user.name T && printf 'one\\n' > file.txt"
        " && git add file.txt && git commit -q -m first && git remote add origin https://github.com/o/r"
        " && git push -q origin main && git fetch -q origin");
    head = run("git -C " + q(repo) + " rev-parse HEAD");
    // This is a separate run of the program, so the remembered folder has to be stored on disk for
    // the runs in the tests to find it.
    auto remembered = run_headless({json::obj(
        {{"id", 1}, {"cmd", "remember_repo_root"}, {"args", json::obj({{"repoFullName", "o/r"}, {"localPath", repo.string()}})}})});
    ASSERT_TRUE(remembered.ok(1)) << remembered.out << remembered.err;
  }

  fs::path dir = testing_support::make_temp_dir("prepare-e2e");
  // Initialised in declaration order: `dir` must stay above the two paths built from it.
  fs::path remote = dir / "remote.git";
  fs::path repo = dir / "repo";
  std::string head;
};

TEST_F(PrepareWorktreeCommand, CreatesThenAnswersTheRecordedWorkspace) {
  auto made = run_headless({call(1, input("t1"))});
  ASSERT_TRUE(made.ok(1)) << made.out << made.err;
  const json::Value& info = *made.ok(1);
  // The worktree lies beside the repository, not inside it. The path is canonical because the
  // program answers resolved paths, which differ if the temporary folder is reached through a
  // symlink.
  const fs::path ws = fs::canonical(dir) / ".tessivar-worktrees" / "repo" / "t1";
  // The program picks the port, so it is taken from the answer and put into the expected record;
  // all other fields are compared with known values.
  const uint64_t port = info.find("port")->as_u64();
  EXPECT_EQ(info.dump(), json::obj({{"task_id", "t1"},
                                    {"repo_full_name", "o/r"},
                                    {"repo_root", fs::canonical(repo).string()},
                                    {"worktree_path", ws.string()},
                                    {"branch", "tessivar-local-t1"},
                                    {"base_sha", head},
                                    {"port", port}})
                             .dump());
  EXPECT_EQ(run("git -C " + q(ws) + " rev-parse HEAD"), head);
  EXPECT_EQ(run("git -C " + q(ws) + " config remote.origin.url"), "https://github.com/o/r");
  const fs::path task_file = *files::app_data_dir() / "local-harness.json";
  const std::string saved = read_text(task_file);
  EXPECT_NE(saved.find("\"tessivar-local-t1\""), std::string::npos);

  // A later run restores the task from the file and answers it again.
  auto again = run_headless({call(1, input("t1"))});
  ASSERT_TRUE(again.ok(1)) << again.out << again.err;
  EXPECT_EQ(again.ok(1)->dump(), info.dump());
  // Answering a recorded task again must leave the task file byte for byte as it was.
  EXPECT_EQ(read_text(task_file), saved);
  EXPECT_NE(read_text(ws.parent_path() / ".tessivar-guards" / "t1" / "lease.json").find("\"expires_at_unix\": 0,"),
            std::string::npos);

  auto refused = run_headless({call(1, input("t 1"))});
  EXPECT_EQ(refused.error(1), "task id must contain only ASCII letters, numbers, '-' or '_'");
}

TEST_F(PrepareWorktreeCommand, RestoresANodeSealedCheckpoint) {
  const auto snapshot = testing_support::make_checkpoint_snapshot(repo, {"refs/tessivar/checkpoints/cp-1"});
  const std::string key = crypto::random_bytes(32);
  auto artifact = testing_support::node_seal_checkpoint(key, snapshot.bundle);
  if (!artifact) GTEST_SKIP() << "node is not installed";
  // The handler captures the artifact by reference. The server is declared after it and so is
  // destroyed first, before the bytes it serves.
  testing_support::HttpTestServer server(
      [&](const testing_support::RecordedRequest&) { return testing_support::ScriptedResponse{200, "OK", {}, *artifact}; },
      testing_support::HttpTestServer::Tls::On);
  json::Value in = input("t2");
  // The digest is taken over the plain bundle, while the size is that of the sealed artifact;
  // swapping the two would describe a different download.
  in.set("workspace_checkpoint", json::obj({{"checkpoint_id", "cp-1"},
                                             {"base_sha", head},
                                             {"head_sha", head},
                                             {"artifact_digest", crypto::sha256_hex(snapshot.bundle)},
                                             {"encrypted_size_bytes", static_cast<uint64_t>(artifact->size())},
                                             {"data_key", text::base64_encode(key)},
                                             {"signed_url", server.origin() + "/cp?signature=s3cr3t"}}));
  // The server's certificate comes from the test's own authority, so the program has to be told to
  // accept that authority for the download to succeed.
  auto r = run_headless({call(1, in)}, {"SSL_CERT_FILE=" + testing_support::test_certificates().ca_cert.string()});
  ASSERT_TRUE(r.ok(1)) << r.out << r.err;
  const fs::path ws = fs::canonical(dir) / ".tessivar-worktrees" / "repo" / "t2";
  EXPECT_EQ(run("git -C " + q(ws) + " rev-parse HEAD"), head);
  // Porcelain output for an unstaged change is " M file.txt"; run() trims the leading space. A
  // staged change would read "M  file.txt" with two spaces, so this also shows that the change was
  // restored unstaged.
  EXPECT_EQ(run("git -C " + q(ws) + " status --porcelain"), "M file.txt\n?? restored.txt");
  EXPECT_EQ(read_text(ws / "restored.txt"), "new in the checkpoint\n");
  // Linked worktrees share these refs with the main repository, so a temporary ref left over from
  // the restore would be listed here.
  EXPECT_EQ(run("git -C " + q(repo) + " for-each-ref refs/tessivar/restores"), "");
  const fs::path staging = *files::app_data_dir() / "checkpoint-staging" / "t2";
  EXPECT_EQ(testing_support::file_mode(staging), 0700u);
  // The staging folder itself stays, private to its owner, but nothing downloaded or unpacked may
  // remain in it.
  EXPECT_TRUE(fs::is_empty(staging));
  // Neither the signature in the URL nor the data key may reach the log.
  EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(r.err.find(text::base64_encode(key)), std::string::npos);
}

// Whether a TCP connection to the loopback port opens.
bool accepts(uint64_t port) {
  // Bash is named explicitly because /dev/tcp is a feature of that shell, not a real device. A
  // refused connection makes exec fail, which gives a non-zero exit code.
  return testing_support::sh("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "' 2>/dev/null").code == 0;
}

TEST_F(PrepareWorktreeCommand, StoppingTheWorktreeClosesItsMcpGateway) {
  // One live session, because the port has to be probed between commands while the program that
  // owns the gateway is still running.
  testing_support::HeadlessSession s;
  auto made = s.call("prepare_worktree", json::obj({{"input", input("t3")}}));
  ASSERT_TRUE(made.find("ok")) << made.dump() << s.stderr_text();
  auto gateway = s.call("configure_mcp_broker",
                        json::obj({{"input", json::obj({{"task_id", "t3"}, {"bindings", json::Value::array()}})}}));
  ASSERT_TRUE(gateway.find("ok")) << gateway.dump() << s.stderr_text();
  const uint64_t port = testing_support::ok_of(gateway).find("port")->as_u64();
  // Without this check, the refused connection after the stop could also mean that the gateway had
  // never listened.
  EXPECT_TRUE(accepts(port));
  auto stopped = s.call("stop_worktree", json::obj({{"taskId", "t3"}}));
  ASSERT_TRUE(stopped.find("ok")) << stopped.dump() << s.stderr_text();
  EXPECT_FALSE(accepts(port));
  EXPECT_EQ(s.finish(), 0);
}

}  // namespace
}  // namespace prepare_worktree_command_test

// Recording a durable checkpoint proof: the ordered refusals, one use of a
// pending artifact, and the proof kept across a restart.
#include "local_harness/worktrees/durable_checkpoint.hpp"

#include <gtest/gtest.h>

#include "local_harness/worktrees/checkpoint_digest.hpp"
#include "local_harness/worktrees/git_fixture.hpp"
#include "support/task_record.hpp"

namespace {

using namespace local_harness;
namespace fs = std::filesystem;
using testing_support::make_temp_dir;
using testing_support::write_text;
using worktree_tests::make_repo;
using worktree_tests::must_sh;
using worktree_tests::quoted;

TEST(MarkDurableCheckpoint, RefusalsInOrderThenOneProofThatSurvivesARestart) {
  const fs::path ws = make_repo(make_temp_dir("mark") / "ws");
  // The first 40 characters are the commit id; the rest is the line break that git prints.
  const std::string head = must_sh("cd " + quoted(ws) + " && git rev-parse HEAD").substr(0, 40);
  const std::string snapshot(40, 'b');
  const std::string digest(64, 'c');
  // Written before the digest is taken, so the recorded state includes an uncommitted file.
  write_text(ws / "work.txt", "uncommitted\n");
  const std::string state_digest = *workspace_state_digest(ws);

  LocalHarnessState state;
  auto task =
      testing_support::insert_saved_task(state, testing_support::task_record("t1", ws, ws, "tessivar-local-t1", head));
  // Entries are filed under the artifact digest, so each call replaces the one before and a case
  // sees only the latest.
  auto pending = [&](PendingCheckpointArtifact entry) { (**task->pending_checkpoint_artifacts.lock())[digest] = entry; };

  const std::string id = "0123ABCD-0000-0000-0000-00000000000f";
  // The id has blanks around it and the digest is in upper case, while the entry is filed under
  // lower-case 'c'; the later success shows that both are normalized.
  const MarkDurableCheckpointInput good{"t1", "  " + id + " ", std::string(64, 'C'), head, snapshot, true};
  struct Case {
    std::string name;
    std::function<void(MarkDurableCheckpointInput&)> change;
    std::function<void()> setup;
    std::string error;
  };
  const auto same = [](MarkDurableCheckpointInput&) {};
  const auto none = [] {};
  // The rows share one task and build on each other: up to "no entry" nothing is pending, then
  // each setup replaces the entry. The second row breaks two things at once and shows that a
  // partial checkpoint is refused before the task is looked up. The bad checkpoint id has the full
  // 36 characters, so its 'g' is the fault and not its length. An entry without a state digest is
  // refused just like a changed workspace.
  const Case cases[] = {
      {"task id", [](auto& in) { in.task_id = "t 1"; }, none, "task id must contain only ASCII letters, numbers, '-' or '_'"},
      {"partial, unknown task", [](auto& in) { in.task_id = "zz"; in.covers_all_changes = false; }, none,
       "checkpoint excluded local files and cannot authorize workspace removal"},
      {"checkpoint id", [](auto& in) { in.checkpoint_id = std::string(35, '-') + "g"; }, none,
       "durable checkpoint id is invalid"},
      {"head", [](auto& in) { in.head_sha = "abc"; }, none, "base SHA must be a full 40-character Git object id"},
      {"unknown task", [](auto& in) { in.task_id = "zz"; }, none, "task zz not found"},
      {"digest", [](auto& in) { in.artifact_digest = "c"; }, none, "durable checkpoint artifact digest is invalid"},
      {"no entry", same, none, "checkpoint is not bound to an artifact built by this Desktop runtime"},
      {"not uploaded", same, [&] { pending({snapshot, head, state_digest, false}); },
       "checkpoint artifact has not completed its native upload"},
      {"other snapshot", same, [&] { pending({std::string(40, 'd'), head, state_digest, true}); },
       "checkpoint metadata does not match the uploaded native artifact"},
      {"incomplete checkpoint", same, [&] { pending({snapshot, head, std::nullopt, true}); },
       "workspace changed after the checkpoint artifact was built"},
      {"edited since the build", same, [&] { pending({snapshot, head, std::string(64, '0'), true}); },
       "workspace changed after the checkpoint artifact was built"},
  };
  for (const auto& c : cases) {
    MarkDurableCheckpointInput in = good;
    c.change(in);
    c.setup();
    auto r = mark_durable_checkpoint(state, in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // A refusal must not leave a proof behind, as a proof is what authorizes removing the
    // workspace.
    EXPECT_FALSE(**task->durable_checkpoint.lock()) << c.name;
  }

  pending({snapshot, head, state_digest, true});
  ASSERT_TRUE(mark_durable_checkpoint(state, good));
  // The proof keeps the id trimmed but in its mixed case.
  const DurableCheckpointProof expected{id, snapshot, state_digest};
  EXPECT_EQ(**task->durable_checkpoint.lock(), expected);
  // The first success used up the entry, so the same request finds nothing to bind to.
  EXPECT_EQ(mark_durable_checkpoint(state, good).error(),
            "checkpoint is not bound to an artifact built by this Desktop runtime");

  // A restart keeps the proof and forgets pending artifacts.
  LocalHarnessState restarted;
  // The fresh state has only what was saved, so finding the proof shows that recording it also
  // wrote it to storage.
  ASSERT_TRUE(restarted.restore());
  auto again = *restarted.get_task("t1");
  EXPECT_EQ(**again->durable_checkpoint.lock(), expected);
  EXPECT_TRUE((**again->pending_checkpoint_artifacts.lock()).empty());

  // A commit after the build.
  pending({snapshot, head, state_digest, true});
  // The entry and the request still agree on the old head, but the commit has moved the workspace
  // past it, and that gets an error of its own.
  must_sh("cd " + quoted(ws) + " && git add work.txt && git commit -qm later");
  EXPECT_EQ(mark_durable_checkpoint(state, good).error(), "workspace changed before durability proof was recorded");
}

}  // namespace
